#!/usr/bin/python3
"""The page asks for the package kind: copies of the program patched with
kivo-package-kind answer their kind, the build as it is answers null."""

import os

import bridge_driver
from bridge_driver import invoke
from kivo_e2e.program import marked_copy
from kivo_e2e.testcase import KivoTestCase, main

PATCHED = {"APP": "appimage", "DEB": "deb", "RPM": "rpm"}


class PackageKindTest(KivoTestCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.patched = {code: marked_copy(cls.binary, code, os.path.join(cls.workdir, "package-" + code.lower()))
                       for code in PATCHED}

    def bundle_type(self, binary):
        page = bridge_driver.PageDriver(self.server)
        self.binary = binary
        proc = self.launch()
        page.wait_for_page()
        answer = page.value(invoke("plugin:app|bundle_type"))
        self.assertTrue(proc.running, proc.stderr())
        return answer

    def test_unpatched_build_has_none(self):
        self.assertIsNone(self.bundle_type(type(self).binary))

    def test_appimage(self):
        self.assertEqual(self.bundle_type(self.patched["APP"]), "appimage")

    def test_deb(self):
        self.assertEqual(self.bundle_type(self.patched["DEB"]), "deb")

    def test_rpm(self):
        self.assertEqual(self.bundle_type(self.patched["RPM"]), "rpm")


if __name__ == "__main__":
    main()
