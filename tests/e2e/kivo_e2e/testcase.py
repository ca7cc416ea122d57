"""Test case: `KivoTestCase`, the base of every e2e test, and `main`.

Per class one display (Xvfb with openbox; in the GNOME lane, KIVO_E2E_LANE,
one GNOME Shell on Wayland per file), one https host (the hosted host) and
the test certificates; per test a fresh session with its bus and tray
watcher.
`launch` starts the program trusting the test authority; the `wait_for_*`
methods wait for what a user would see first (the window, the page, the
tray icon). A failed case leaves a screenshot in
<build>/e2e-screenshots/<lane>. `main` runs the file's cases and exits 77
when any was skipped, which ctest shows as "Skipped".
"""

import os
import shutil
import sys
import unittest

from .bus import Session
from .certificates import SYSTEM_CA_BUNDLE, TestCertificates
from .display import LANE, new_display
from .hosts import TestServer
from .locations import BUILD_DIR
from .processes import temp_dir
from .program import KivoProcess, kivo_binary
from .tray import wait_for_shell_tray_item
from .waiting import wait_until


# The GNOME lane's shell, shared by the classes of the test file.
_file_shell = None


def class_desktop(cls):
    """The desktop a test class runs on, started: Xvfb and openbox of its
    own, ended with the class; in the GNOME lane the test file's one shell
    (its start is a few seconds of CPU), ended after the file's last class.
    A class's sessions wait for their programs to leave the shell's bus and
    windows, so the next class finds it as the first did."""
    global _file_shell
    if LANE != "gnome":
        display = new_display().start()
        cls.addClassCleanup(display.stop)
        return display
    if _file_shell is None:
        _file_shell = new_display().start()
        unittest.addModuleCleanup(_stop_file_shell)
    return _file_shell


def _stop_file_shell():
    global _file_shell
    shell, _file_shell = _file_shell, None
    if shell is not None:
        shell.stop()


class KivoTestCase(unittest.TestCase):
    """Base class: one display and https host per class, one session per test."""

    display = None
    server = None
    certs = None
    watcher = True

    @classmethod
    def setUpClass(cls):
        binary = kivo_binary()
        if not binary or not os.access(binary, os.X_OK):
            # ctest always sets it, so a missing program is a broken build, not a
            # reason to skip the whole file.
            raise RuntimeError("KIVO_BINARY not set or not executable: %r" % binary)
        cls.binary = binary
        cls.certs = TestCertificates().ensure()
        cls.workdir = temp_dir("kivo-e2e-")
        cls.addClassCleanup(shutil.rmtree, cls.workdir, True)
        cls.trust_bundle = cls.certs.write_trust_bundle(os.path.join(cls.workdir, "ca-bundle.crt"))
        cls.display = class_desktop(cls)
        cls.server = TestServer(cls.certs)
        cls.addClassCleanup(cls.server.close)

    def setUp(self):
        self.server.reset()
        self.session = Session(self.display, watcher=self.watcher)
        self.addCleanup(self.session.close)

    # -- launching -------------------------------------------------------------

    def trust_mounts(self):
        return [(self.trust_bundle, SYSTEM_CA_BUNDLE)]

    def launch(self, args=(), env=None, trust=True, mounts=(), session=None, cwd=None):
        """Starts the program; `env` entries override (None removes)."""
        session = session or self.session
        all_mounts = (self.trust_mounts() if trust else []) + list(mounts)
        return KivoProcess(session, self.binary, args, env=session.env(env), mounts=all_mounts,
                           cwd=cwd)

    def launch_and_wait_for_window(self, **kwargs):
        proc = self.launch(**kwargs)
        wid = self.wait_for_window(proc, display=(kwargs.get("session") or self.session).display)
        return proc, wid

    def wait_for_window(self, proc, timeout=90, display=None):
        display = display or self.display

        def window():
            if not proc.running:
                raise AssertionError("program ended (%s) before showing its window; stderr:\n%s"
                                     % (proc.describe_status(), proc.stderr()[-3000:]))
            return display.windows(pid=proc.pid, name="^KIVO$")
        return wait_until(window, timeout, "the KIVO window", interval=0.1)[0]

    def wait_for_page(self, timeout=90, since=None):
        """The test page's DOMContentLoaded report."""
        return self.server.wait_for_report(lambda d: d.get("event") == "DOMContentLoaded",
                                           timeout, "the page's DOMContentLoaded report", since)

    def shell_tray_item(self, proc, timeout=90):
        """The tray item whose menu holds "Open KIVO" (the shell tray icon)."""
        return wait_for_shell_tray_item(self.session, proc, timeout)

    # -- failures ---------------------------------------------------------------

    def doCleanups(self):
        # Before the case's own clean-up ends its programs: the screen as the
        # failed case left it.
        outcome = getattr(self, "_outcome", None)
        if outcome is not None and not outcome.success:
            self.save_screenshot()
        return super().doCleanups()

    def save_screenshot(self):
        """Saves the screen as `<build>/e2e-screenshots/<lane>/<file>.<class>.<case>.png`."""
        if self.display is None:
            return None
        folder = os.path.join(BUILD_DIR, "e2e-screenshots", LANE)
        name = "%s.%s.%s.png" % (os.path.splitext(os.path.basename(sys.argv[0]))[0],
                                 type(self).__name__, self._testMethodName)
        try:
            os.makedirs(folder, exist_ok=True)
            path = self.display.screenshot(os.path.join(folder, name))
        except Exception as error:  # a failed screenshot must not hide the failure
            sys.stderr.write("no screenshot of the failure: %s\n" % error)
            return None
        sys.stderr.write("screenshot of the failure: %s\n" % path)
        return path

    # -- assertions --------------------------------------------------------------

    def assertExitStatus(self, proc, expected, timeout=60):
        status = proc.wait(timeout)
        self.assertEqual(status, expected, "expected %s, got %s; stderr:\n%s"
                         % (proc.describe_status(expected), proc.describe_status(status),
                            proc.stderr()[-3000:]))


# ctest reports a test file that exits with this code as skipped (see
# tests/e2e/CMakeLists.txt), so a case that could not run shows in the ctest
# summary instead of hiding inside a pass.
SKIPPED_EXIT_CODE = 77


def main():
    result = unittest.main(verbosity=2, exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    if result.testsRun == 0:
        sys.stderr.write("FAILED: no test ran\n")
        sys.exit(1)
    if result.skipped:
        sys.stderr.write("\n%s\nSKIPPED: %d case(s) did not run; every other case passed:\n"
                         % ("=" * 70, len(result.skipped)))
        for test, reason in result.skipped:
            sys.stderr.write("  %s: %s\n" % (test.id(), reason))
        sys.exit(SKIPPED_EXIT_CODE)
