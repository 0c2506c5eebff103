"""Two clean builds of the same source, in different places at different
times, give the same bytes as the build under test.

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
    """Copy the source to where, build idlespin there; the binary's path."""
    src = os.path.join(where, "src")
    shutil.copytree(source, src, ignore=shutil.ignore_patterns("build", ".git"))
    out = os.path.join(where, "out")
    subprocess.run(["cmake", "-S", src, "-B", out, "-DBUILD_TESTING=OFF",
                    *cmake_args], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", out, "--target", "idlespin"],
                   check=True, stdout=subprocess.DEVNULL)
    return os.path.join(out, name)


def main():
    source, built, *cmake_args = sys.argv[1:]
    name = os.path.basename(built)
    with tempfile.TemporaryDirectory() as a, \
            tempfile.TemporaryDirectory() as b:
        first = build(source, a, name, cmake_args)
        time.sleep(2)  # a time stamp in seconds would now differ
        second = build(source, os.path.join(b, "some", "deeper", "place"),
                       name, cmake_args)
        results = {
            "two clean builds": filecmp.cmp(first, second, shallow=False),
            "clean build and the one tested": filecmp.cmp(first, built,
                                                          shallow=False),
        }
    for what, same in results.items():
        print(f"{'ok  ' if same else 'FAIL'} {what}: "
              f"{'same' if same else 'different'} bytes")
    failed = list(results.values()).count(False)
    print(f"{len(results) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
