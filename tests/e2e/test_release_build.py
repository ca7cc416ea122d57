#!/usr/bin/python3
"""Only the development build carries the code that trusts the demo certificate."""

import os
import unittest

import harness

TRUST_CALL = b"webkit_web_context_allow_tls_certificate_for_host"


def contains(path, needle):
    with open(path, "rb") as f:
        return needle in f.read()


class ReleaseBuildTest(unittest.TestCase):

    def setUp(self):
        self.binary = harness.kivo_binary()
        if not os.path.isfile(self.binary):
            self.skipTest("KIVO_BINARY not set")

    def test_build_without_demo_trust_has_no_certificate_exception(self):
        if os.environ.get("KIVO_DEV_TRUST_DEMO_CERT", "OFF").upper() in ("ON", "1", "TRUE", "YES"):
            self.skipTest("this build trusts the demo certificate on purpose")
        self.assertFalse(contains(self.binary, TRUST_CALL),
                         "%s references %s" % (self.binary, TRUST_CALL.decode()))
        self.assertFalse(contains(self.binary, b"demo-cert.pem"))

    def test_dev_build_has_the_certificate_exception(self):
        # Shows that the check above can see the call when it is there.
        dev = os.environ.get("KIVO_DEV_BINARY") or os.path.join(
            harness.SOURCE_DIR, "build", "dev", "kivo-desktop")
        if not os.path.isfile(dev):
            self.skipTest("no development build at " + dev)
        self.assertTrue(contains(dev, TRUST_CALL))


if __name__ == "__main__":
    harness.main()
