#!/usr/bin/python3
# The fingerprints of the keys in an OpenPGP key file, read by this module
# itself: a minimal host has no gpg to ask, and the role must know whose
# key it fetched before it puts it where apt trusts it.
DOCUMENTATION = r"""
module: idlespin_key_info
short_description: The primary keys' fingerprints of a binary OpenPGP key file
description: Reads the file and changes nothing; version 4 keys only.
options:
  path:
    description: The key file (binary, as apt's keyrings hold it).
    type: path
    required: true
author: idlespin
"""
import hashlib

from ansible.module_utils.basic import AnsibleModule

PUBLIC_KEY = 6


def packets(data):
    """(tag, body) of each packet, in order."""
    i = 0
    while i < len(data):
        head = data[i]
        if not head & 0x80:
            raise ValueError(f"no packet at byte {i}")
        if head & 0x40:
            tag, i = head & 0x3F, i + 1
            first = data[i]
            if first < 192:
                size, i = first, i + 1
            elif first < 224:
                size, i = ((first - 192) << 8) + data[i + 1] + 192, i + 2
            elif first == 255:
                size, i = int.from_bytes(data[i + 1:i + 5], "big"), i + 5
            else:
                raise ValueError("a partial length, which a key never has")
        else:
            tag, kind, i = (head >> 2) & 0x0F, head & 3, i + 1
            if kind == 3:
                raise ValueError("an open-ended length, which a key never has")
            n = (1, 2, 4)[kind]
            size, i = int.from_bytes(data[i:i + n], "big"), i + n
        if i + size > len(data):
            raise ValueError("cut short")
        yield tag, data[i:i + size]
        i += size


def fingerprints(data):
    found = []
    for tag, body in packets(data):
        if tag != PUBLIC_KEY:
            continue
        if not body or body[0] != 4:
            raise ValueError(f"a version {body[0] if body else '?'} key; "
                             "only version 4 keys are known")
        found.append(hashlib.sha1(b"\x99" + len(body).to_bytes(2, "big") + body)
                     .hexdigest().upper())
    return found


def main():
    module = AnsibleModule(argument_spec={"path": {"type": "path", "required": True}},
                           supports_check_mode=True)
    path = module.params["path"]
    try:
        with open(path, "rb") as f:
            found = fingerprints(f.read())
    except (OSError, ValueError, IndexError) as e:
        module.fail_json(msg=f"{path}: not a binary OpenPGP key file: {e}")
    module.exit_json(changed=False, fingerprints=found)


if __name__ == "__main__":
    main()
