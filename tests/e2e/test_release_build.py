#!/usr/bin/python3
"""Only the development build carries the code that trusts the demo certificate.

test_dev_build.py shows, on a development build, that this check can see the
call when it is there."""

import os
import unittest

from kivo_e2e.program import kivo_binary
from kivo_e2e.testcase import main

TRUST_CALL = b"webkit_web_context_allow_tls_certificate_for_host"


def contains(path, needle):
    with open(path, "rb") as f:
        return needle in f.read()


class ReleaseBuildTest(unittest.TestCase):

    def setUp(self):
        self.binary = kivo_binary()
        # ctest always sets it: without the program there is nothing to check.
        self.assertTrue(os.path.isfile(self.binary), "KIVO_BINARY not set or not a file: %r" % self.binary)

    def test_build_without_demo_trust_has_no_certificate_exception(self):
        if os.environ.get("KIVO_DEV_TRUST_DEMO_CERT", "OFF").upper() in ("ON", "1", "TRUE", "YES"):
            self.skipTest("this build trusts the demo certificate on purpose")
        self.assertFalse(contains(self.binary, TRUST_CALL),
                         "%s references %s" % (self.binary, TRUST_CALL.decode()))
        self.assertFalse(contains(self.binary, b"demo-cert.pem"))


if __name__ == "__main__":
    main()
