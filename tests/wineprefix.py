"""What the Wine tests share: the loader, its environment, and the prefix
(WINEPREFIX), ready before anything is timed."""
import os
import shutil
import subprocess

ENV = {**os.environ, "WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml="}
WINE = os.environ.get("WINE", "wine")
SKIP = 77


def why_not():
    """Why Wine cannot run here, or None if it can."""
    version = subprocess.run([WINE, "--version"], env=ENV,
                             capture_output=True, text=True)
    if version.returncode == 0:
        return None
    return ("Wine cannot run here: " + version.stderr.strip() +
            " (a kernel without 32-bit emulation cannot start Wine's "
            "32-bit loader)")


def boot(fresh=False):
    """Set WINEPREFIX's prefix up, made anew if fresh, since a new prefix
    takes a while."""
    if fresh:
        stop()
        shutil.rmtree(os.environ["WINEPREFIX"], ignore_errors=True)
    subprocess.run([WINE, "wineboot", "-i"], env=ENV, capture_output=True,
                   timeout=600, check=True)


def stop():
    subprocess.run(["wineserver", "-k"], env=ENV)
