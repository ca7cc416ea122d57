#!/usr/bin/python3
"""A development build carries the call that trusts the demo certificate.

This shows that test_release_build.py's check can see the call when it is
there. It needs a development build (the "dev" preset, or KIVO_DEV_BINARY);
the ci build does not make one, because that would be a second full build of
the program, so there this file is reported by ctest as skipped."""

import os
import unittest

from kivo_e2e.locations import SOURCE_DIR
from kivo_e2e.testcase import main
from test_release_build import TRUST_CALL, contains


class DevBuildTest(unittest.TestCase):

    def test_dev_build_has_the_certificate_exception(self):
        dev = os.environ.get("KIVO_DEV_BINARY") or os.path.join(
            SOURCE_DIR, "build", "dev", "kivo-desktop")
        if not os.path.isfile(dev):
            self.skipTest("no development build at %s (build the dev preset or set KIVO_DEV_BINARY)" % dev)
        self.assertTrue(contains(dev, TRUST_CALL))


if __name__ == "__main__":
    main()
