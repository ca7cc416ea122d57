#!/usr/bin/python3
"""The .deb of this build on the machine itself: dpkg installs it, the
installed launcher entry is valid, the installed program runs against the
test host and tells the page it is a deb installation, the icon named after
the program resolves in the icon theme, and removing the package leaves
nothing of it in /usr.

Installing needs root (CI runs as root); without it the case is skipped and
ctest lists the file as skipped. The package comes from the package.build
fixture (KIVO_PACKAGE_DIR).
"""

import glob
import os
import subprocess

import bridge_driver
from bridge_driver import invoke
from kivo_e2e.testcase import KivoTestCase, main

PACKAGE = "kivo-desktop"
PROGRAM = "/usr/bin/kivo-desktop"
ENTRY = "/usr/share/applications/kivo-desktop.desktop"

# Looks the program's icon up the way GTK programs (and notification daemons
# built on GTK) do; prints the file found or nothing.
ICON_LOOKUP = """
import gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk
info = Gtk.IconTheme.new().lookup_icon("kivo-desktop", 48, 0)
print(info.get_filename() if info else "")
"""


def dpkg(*args):
    return subprocess.run(["dpkg"] + list(args), capture_output=True, text=True, timeout=600)


def package_paths(deb):
    """Every path the .deb installs (folders included), as absolute paths."""
    listing = subprocess.run(["dpkg-deb", "--fsys-tarfile", deb], capture_output=True, check=True, timeout=300)
    names = subprocess.run(["tar", "--list"], input=listing.stdout, capture_output=True, check=True,
                           timeout=300).stdout.decode().split()
    return sorted({os.path.normpath("/" + name) for name in names} - {"/"})


def installed_state():
    done = dpkg("--status", PACKAGE)
    return done.stdout if done.returncode == 0 else ""


class PackageInstallTest(KivoTestCase):

    def test_install_run_and_remove(self):
        if os.geteuid() != 0:
            self.skipTest("installs the .deb with dpkg: needs root (CI runs as root)")
        debs = glob.glob(os.path.join(os.environ.get("KIVO_PACKAGE_DIR", ""), "*.deb"))
        self.assertEqual(len(debs), 1, "one .deb from the package fixture in KIVO_PACKAGE_DIR: %r" % debs)
        deb = debs[0]
        # Someone's own installation is not the test's to replace and remove.
        self.assertEqual(installed_state(), "", "%s is already installed on this machine; remove it "
                         "(dpkg --purge %s) to run this test" % (PACKAGE, PACKAGE))

        paths = package_paths(deb)
        self.assertIn(PROGRAM, paths)
        existed = {path for path in paths if os.path.lexists(path)}
        clashes = sorted(path for path in existed if not os.path.isdir(path))
        self.assertEqual(clashes, [], "files of the package already on the machine")

        # Whatever happens from here, the package goes again.
        self.addCleanup(dpkg, "--purge", PACKAGE)
        installed = dpkg("--install", deb)
        self.assertEqual(installed.returncode, 0, "dpkg --install failed (a missing dependency? "
                         "scripts/install-deps.sh installs them):\n%s%s" % (installed.stdout, installed.stderr))
        self.assertIn("Status: install ok installed", installed_state())
        self.assertEqual([p for p in paths if not os.path.lexists(p)], [], "paths of the package not installed")

        validated = subprocess.run(["desktop-file-validate", ENTRY], capture_output=True, text=True)
        self.assertEqual((validated.returncode, validated.stdout + validated.stderr), (0, ""))
        icon = subprocess.run(["/usr/bin/python3", "-c", ICON_LOOKUP], capture_output=True, text=True,
                              env=self.session.env(), timeout=60)
        self.assertIn(icon.stdout.strip(), paths, "the icon theme finds the package's icon; stderr:\n" + icon.stderr)

        page = bridge_driver.PageDriver(self.server)
        self.binary = PROGRAM
        proc = self.launch()
        page.wait_for_page()
        self.assertEqual(page.value(invoke("plugin:app|bundle_type")), "deb")
        self.assertTrue(proc.running, proc.stderr())
        proc.kill()

        purged = dpkg("--purge", PACKAGE)
        self.assertEqual(purged.returncode, 0, purged.stdout + purged.stderr)
        self.assertEqual(installed_state(), "")
        self.assertEqual([p for p in paths if p not in existed and os.path.lexists(p)], [],
                         "paths of the package left after removal")


if __name__ == "__main__":
    main()
