#!/usr/bin/python3
"""Fatal start-up errors: one message on standard error, then abort."""

import os
import signal

from kivo_e2e.testcase import KivoTestCase, main
from kivo_e2e.tray import INDICATOR_LIBRARIES, indicator_library_files


class FatalStartupTest(KivoTestCase):

    def test_missing_tray_library_aborts_with_the_four_load_errors(self):
        empty = os.path.join(self.session.tmp, "empty.so")
        open(empty, "wb").close()
        hidden = indicator_library_files()
        self.assertTrue(hidden, "no tray library found to hide")
        proc = self.launch(mounts=[(empty, path) for path in hidden])
        self.assertExitStatus(proc, -signal.SIGABRT)

        lines = proc.stderr().splitlines()
        header = "Failed to load ayatana-appindicator3 or appindicator3 dynamic library"
        index = next((i for i, line in enumerate(lines) if header in line), None)
        self.assertIsNotNone(index, proc.stderr())
        errors = [line for line in lines[index + 1:] if line.strip()][:4]
        self.assertEqual(len(errors), 4, proc.stderr())
        for name, error in zip(INDICATOR_LIBRARIES, errors):
            self.assertIn(name, error, proc.stderr())
        self.assertEqual(self.display.windows(pid=proc.pid, name="^KIVO$"), [])

    def test_no_display_aborts_with_the_gtk_backend_message(self):
        proc = self.launch(env={"DISPLAY": None, "WAYLAND_DISPLAY": None, "GDK_BACKEND": None})
        status = proc.wait(60)
        self.assertNotEqual(status, -signal.SIGSEGV, proc.stderr())
        self.assertEqual(status, -signal.SIGABRT, proc.describe_status(status) + "\n" + proc.stderr())
        self.assertIn("Failed to initialize gtk backend!", proc.stderr())


if __name__ == "__main__":
    main()
