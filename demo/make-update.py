#!/usr/bin/python3
"""Prepares the demo's self-update for the dev build (run by
scripts/run-dev.sh):

- build/dev/demo-install/KIVO.AppImage stands in for the installed AppImage:
  a small script that starts the dev build. The app runs with APPIMAGE set to
  it, so "install" replaces this file and "restart" starts the new one.
- demo/site/desktop/kivo-desktop-0.2.0.tar.gz holds the update, a
  KIVO-0.2.0.AppImage that starts the dev build too (with KIVO_DEMO_UPDATED=1
  in its environment), signed with the demo key (demo/update-key).
- demo/site/desktop/latest.json announces it as 0.2.0.

  demo/make-update.py BUILD_DIR PORT
"""

import base64
import io
import json
import os
import subprocess
import sys
import tarfile

HERE = os.path.dirname(os.path.abspath(__file__))


def launcher(program, extra=""):
    return ("#!/bin/sh\n# Demo stand-in for the KIVO AppImage.\n%sexec '%s' \"$@\"\n" % (extra, program)).encode()


def main():
    build = os.path.abspath(sys.argv[1])
    port = sys.argv[2]
    program = os.path.join(build, "kivo-desktop")
    install_dir = os.path.join(build, "demo-install")
    os.makedirs(install_dir, exist_ok=True)
    installed = os.path.join(install_dir, "KIVO.AppImage")
    with open(installed, "wb") as f:
        f.write(launcher(program))
    os.chmod(installed, 0o755)

    site = os.path.join(HERE, "site", "desktop")
    os.makedirs(site, exist_ok=True)
    update = launcher(program, "KIVO_DEMO_UPDATED=1 export KIVO_DEMO_UPDATED\n")
    archive = io.BytesIO()
    with tarfile.open(fileobj=archive, mode="w:gz") as tar:
        info = tarfile.TarInfo("KIVO-0.2.0.AppImage")
        info.size = len(update)
        info.mode = 0o755
        tar.addfile(info, io.BytesIO(update))
    package = os.path.join(site, "kivo-desktop-0.2.0.tar.gz")
    with open(package, "wb") as f:
        f.write(archive.getvalue())
    subprocess.run(["minisign", "-S", "-s", os.path.join(HERE, "update-key", "demo-update.key"), "-m", package,
                    "-t", "timestamp:0\tfile:kivo-desktop-0.2.0.tar.gz\tversion:0.2.0"],
                   check=True, stdout=subprocess.DEVNULL)
    with open(package + ".minisig", "rb") as f:
        signature = base64.b64encode(f.read()).decode()
    with open(os.path.join(site, "latest.json"), "w") as f:
        json.dump({
            "version": "0.2.0",
            "notes": "Demo release from demo/make-update.py: download it, install it and restart.",
            "pub_date": "2026-12-16T09:00:00Z",
            "platforms": {"linux-x86_64": {
                "url": "https://localhost:%s/desktop/kivo-desktop-0.2.0.tar.gz" % port,
                "signature": signature}},
        }, f, indent=2)
    print(installed)


if __name__ == "__main__":
    main()
