#!/usr/bin/python3
"""Ways out of the program and back to the window: close, Quit, Open."""

from kivo_e2e.testcase import KivoTestCase, main
from kivo_e2e.waiting import wait_until


class LifecycleTest(KivoTestCase):

    def test_closing_the_window_ends_the_program_with_status_0(self):
        proc, wid = self.launch_and_wait_for_window()
        tray = self.shell_tray_item(proc)
        self.display.close_via_wm(wid)
        self.assertExitStatus(proc, 0)
        # The tray icons go with the process.
        self.session.tray_watcher.wait_for_event(
            lambda e: e["event"] == "item-unregistered" and e["path"] == tray.path,
            30, "the shell tray icon to go away")

    def test_quit_in_the_tray_menu_ends_the_program_with_status_0(self):
        proc, wid = self.launch_and_wait_for_window()
        self.shell_tray_item(proc).click("Quit KIVO")
        self.assertExitStatus(proc, 0)

    def test_open_in_the_tray_menu_restores_and_focuses_a_minimised_window(self):
        proc, wid = self.launch_and_wait_for_window()
        display = self.display
        tray = self.shell_tray_item(proc)
        display.minimize(wid)
        wait_until(lambda: display.is_hidden(wid), 30, "the window to be minimised")
        wait_until(lambda: display.active_window() != wid, 30,
                   "the minimised window to lose focus")

        # Chosen in the desktop's own tray menu: under GNOME on Wayland the
        # window may take focus only with the activation token the tray
        # host offers the icon for the click.
        display.click_tray_menu(tray, "Open KIVO")
        wait_until(lambda: not display.is_hidden(wid), 30, "the window to be restored")
        wait_until(lambda: display.active_window() == wid, 30,
                   "the restored window to be the active window")
        self.assertTrue(proc.running)


if __name__ == "__main__":
    main()
