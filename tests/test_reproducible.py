"""Two clean builds of the same source, in different places at different
times, give the same bytes as the build under test; and the same packages,
with SOURCE_DATE_EPOCH set and with it unset.

usage: test_reproducible.py SOURCE BUILT [CMAKE-ARG...]
"""
import filecmp
import os
import shutil
import subprocess
import sys
import tempfile
import time


def build(source, where, name, cmake_args):
    """Copy the source to where, build idlespin there; the build tree and
    the binary's path."""
    src = os.path.join(where, "src")
    shutil.copytree(source, src, ignore=shutil.ignore_patterns("build", ".git"))
    out = os.path.join(where, "out")
    subprocess.run(["cmake", "-S", src, "-B", out, "-DBUILD_TESTING=OFF",
                    *cmake_args], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", out], check=True,
                   stdout=subprocess.DEVNULL)
    return out, os.path.join(out, name)


def packages(tree, epoch):
    """cpack's packages from the tree, by name, SOURCE_DATE_EPOCH set to
    epoch or unset."""
    out = os.path.join(tree, f"packages-{epoch}")
    env = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}
    if epoch is not None:
        env["SOURCE_DATE_EPOCH"] = str(epoch)
    subprocess.run(["cpack", "-B", out, "--config",
                    os.path.join(tree, "CPackConfig.cmake")],
                   check=True, stdout=subprocess.DEVNULL, env=env)
    return {f: os.path.join(out, f) for f in sorted(os.listdir(out))
            if os.path.isfile(os.path.join(out, f))}


def main():
    source, built, *cmake_args = sys.argv[1:]
    name = os.path.basename(built)
    with tempfile.TemporaryDirectory() as a, \
            tempfile.TemporaryDirectory() as b:
        first, first_bin = build(source, a, name, cmake_args)
        time.sleep(2)  # a time stamp in seconds would now differ
        second, second_bin = build(source, os.path.join(b, "some", "deeper",
                                                        "place"),
                                   name, cmake_args)
        results = {
            "two clean builds": filecmp.cmp(first_bin, second_bin, shallow=False),
            "clean build and the one tested": filecmp.cmp(first_bin, built,
                                                          shallow=False),
        }
        # Unset: the changelog's date; set: whatever the builder says.
        for epoch in (None, 1700000000):
            one, two = packages(first, epoch), packages(second, epoch)
            when = "unset" if epoch is None else "set"
            results[f"packages made, SOURCE_DATE_EPOCH {when}: "
                    f"{', '.join(one) or 'none'}"] = bool(one) and \
                list(one) == list(two)
            for f in one:
                results[f"{f}, SOURCE_DATE_EPOCH {when}"] = \
                    f in two and filecmp.cmp(one[f], two[f], shallow=False)
    for what, same in results.items():
        print(f"{'ok  ' if same else 'FAIL'} {what}: "
              f"{'same' if same else 'different'} bytes")
    failed = list(results.values()).count(False)
    print(f"{len(results) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
