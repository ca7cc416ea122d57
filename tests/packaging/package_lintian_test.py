#!/usr/bin/python3
"""lintian on the .deb of the package fixture (KIVO_PACKAGE_DIR): no error
and no warning beyond the ones kept below, each with its reason. A tag kept
here that lintian no longer reports fails too, so the list stays true."""

import glob
import os
import re
import subprocess
import sys

# tag -> why the package keeps it
KEPT = {
}


def main():
    debs = glob.glob(os.path.join(os.environ.get("KIVO_PACKAGE_DIR", ""), "*.deb"))
    if len(debs) != 1:
        print("FAILED: expected one .deb in KIVO_PACKAGE_DIR, found %r" % debs)
        return 1
    done = subprocess.run([os.environ.get("KIVO_LINTIAN", "lintian"), "--no-cfg", "--fail-on", "none", "--display-level", ">=warning",
                           debs[0]],
                          capture_output=True, text=True, timeout=900)
    print(done.stdout + done.stderr)
    # Lines look like "E: package: tag [detail]".
    findings = re.findall(r"^([EW]): \S+: (\S+)", done.stdout, re.MULTILINE)
    # The findings decide, not the exit status, which is for lintian itself.
    if done.returncode != 0:
        print("FAILED: lintian did not run cleanly (exit status %d)" % done.returncode)
        return 1
    failed = False
    for level, tag in findings:
        if tag not in KEPT:
            print("FAILED: %s %s" % (level, tag))
            failed = True
        elif level == "E":
            print("FAILED: %s is an error; only warnings can be kept" % tag)
            failed = True
    for tag in sorted(set(KEPT) - {tag for _, tag in findings}):
        print("FAILED: kept tag %s is no longer reported; drop it from KEPT" % tag)
        failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
