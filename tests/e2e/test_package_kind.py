#!/usr/bin/python3
"""The page asks for the package kind: copies of the program patched with
kivo-package-kind answer their kind, the build as it is answers null."""

import os
import shutil
import subprocess

import bridge_driver
from bridge_driver import invoke
from kivo_e2e.testcase import KivoTestCase, main

PATCHED = {"APP": "appimage", "DEB": "deb", "RPM": "rpm"}


class PackageKindTest(KivoTestCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        tool = os.environ.get("KIVO_PACKAGE_KIND_TOOL") or ""
        if not os.access(tool, os.X_OK):
            raise RuntimeError("KIVO_PACKAGE_KIND_TOOL not set or not executable: %r" % tool)
        cls.patched = {}
        for code in PATCHED:
            folder = os.path.join(cls.workdir, "package-" + code.lower())
            os.makedirs(folder)
            copy = os.path.join(folder, os.path.basename(cls.binary))
            shutil.copy2(cls.binary, copy)
            done = subprocess.run([tool, copy, code], capture_output=True, text=True, timeout=120)
            if done.returncode != 0:
                raise RuntimeError("kivo-package-kind %s failed: %s" % (code, done.stderr))
            cls.patched[code] = copy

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
