#!/usr/bin/python3
"""The two tray icons on the status-notifier bus and the shell icon's menu,
also as the desktop's tray shows it, and when the indicator library loses its
first registration."""

import os

import dbus
import gi

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf  # noqa: E402

from kivo_e2e.locations import SOURCE_DIR  # noqa: E402
from kivo_e2e.testcase import KivoTestCase, main  # noqa: E402
from kivo_e2e.tray import REGISTERED_AGAIN, SNI_IFACE, late_indicator_bus  # noqa: E402
from kivo_e2e.waiting import scaled, wait_until  # noqa: E402


def pixels(path):
    """The size and RGBA bytes of an image file."""
    image = GdkPixbuf.Pixbuf.new_from_file(path)
    if not image.get_has_alpha():
        image = image.add_alpha(False, 0, 0, 0)
    rows = image.get_pixels()
    stride, row = image.get_rowstride(), image.get_width() * 4
    return image.get_width(), image.get_height(), b"".join(
        rows[y * stride:y * stride + row] for y in range(image.get_height()))


class TrayTest(KivoTestCase):

    def test_both_tray_icons_register_and_only_the_shell_icon_has_the_menu(self):
        proc, wid = self.launch_and_wait_for_window()
        shell = self.shell_tray_item(proc)
        items = self.session.tray_watcher.wait_for_items(2, sender=shell.registration["sender"])
        self.assertEqual(len(items), 2, items)
        others = [i for i in items if i.path != shell.path]
        self.assertEqual(len(others), 1, items)
        configured = others[0]
        self.assertEqual([e for e in configured.menu_entries() if e.visible], [],
                         "the configured tray entry has no menu")
        # The configured entry shows the bundled tray image, whole and unchanged.
        self.assertEqual(pixels(configured.icon_file()), pixels(os.path.join(SOURCE_DIR, "icons", "icon.png")))

    def test_shell_tray_menu_is_open_then_quit_without_separator(self):
        proc, wid = self.launch_and_wait_for_window()
        entries = [e for e in self.shell_tray_item(proc).menu_entries()]
        self.assertEqual([e.label for e in entries], ["Open KIVO", "Quit KIVO"], entries)
        for entry in entries:
            self.assertFalse(entry.is_separator, entry)
            self.assertTrue(entry.visible, entry)
            self.assertTrue(entry.enabled, entry)

    def test_the_icons_take_the_activation_token_a_tray_host_offers(self):
        # The method GNOME Shell's AppIndicator extension calls before it
        # passes on a click; an item that does not answer it is never
        # offered a token again.
        proc, wid = self.launch_and_wait_for_window()
        shell = self.shell_tray_item(proc)
        items = self.session.tray_watcher.wait_for_items(2, sender=shell.registration["sender"])
        cases = [
            ("a token", "s", ["kivo-test-token"], None),
            ("a text past the size limit", "s", ["t" * 5000], None),
            ("no token", "", [], "org.freedesktop.DBus.Error.InvalidArgs"),
            ("a number", "i", [7], "org.freedesktop.DBus.Error.InvalidArgs"),
        ]
        for item in items:
            for name, signature, args, error in cases:
                with self.subTest(item=item.path, case=name):
                    try:
                        # A loaded machine can hold the program's answer back a while.
                        self.session.bus.call_blocking(item.bus_name, item.path, SNI_IFACE,
                                                       "ProvideXdgActivationToken", signature, args,
                                                       timeout=scaled(30))
                        answer = None
                    except dbus.exceptions.DBusException as failure:
                        answer = failure.get_dbus_name()
                    self.assertEqual(answer, error)
        self.assertEqual([e.label for e in shell.menu_entries()], ["Open KIVO", "Quit KIVO"])
        self.assertTrue(proc.running)

    def test_the_desktop_shows_the_open_quit_menu_and_its_quit_ends_the_program(self):
        proc, wid = self.launch_and_wait_for_window()
        shell = self.shell_tray_item(proc)
        wait_until(lambda: self.display.tray_menu(shell) == ["Open KIVO", "Quit KIVO"], 30,
                   "the desktop to show the Open/Quit menu",
                   detail=lambda: "it shows %r" % self.display.tray_menu(shell))
        self.display.click_tray_menu(shell, "Quit KIVO")
        self.assertExitStatus(proc, 0)

    def test_both_icons_register_again_with_their_menu_when_the_tray_host_comes_back(self):
        proc, wid = self.launch_and_wait_for_window()
        self.shell_tray_item(proc)
        self.session.tray_watcher = self.display.restart_tray_host(self.session)
        shell = self.shell_tray_item(proc)
        items = self.session.tray_watcher.wait_for_items(2, sender=shell.registration["sender"])
        self.assertEqual(len(items), 2, items)
        wait_until(lambda: self.display.tray_menu(shell) == ["Open KIVO", "Quit KIVO"], 30,
                   "the desktop to show the Open/Quit menu again",
                   detail=lambda: "it shows %r" % self.display.tray_menu(shell))
        # The menu the new host shows works, and its Open still brings the
        # window forward (under GNOME: with the token the new host offers).
        self.display.minimize(wid)
        wait_until(lambda: self.display.is_hidden(wid), 30, "the window to be minimised")
        self.display.click_tray_menu(shell, "Open KIVO")
        wait_until(lambda: not self.display.is_hidden(wid) and self.display.active_window() == wid, 30,
                   "the window to come back with the focus")

    def test_shell_icon_is_listed_with_its_menu_when_the_library_loses_its_first_registration(self):
        # The library gets its bus connection after it has seen the watcher,
        # so it never registers the item itself; the shell notices and does.
        proc = self.launch(env=late_indicator_bus())
        shell = self.shell_tray_item(proc)
        entries = shell.menu_entries()
        self.assertEqual([e.label for e in entries], ["Open KIVO", "Quit KIVO"], entries)
        stderr = proc.stderr()
        self.assertIn("late-indicator-bus:", stderr, "the library got its connection on time")
        self.assertIn("%s %s" % (shell.path, REGISTERED_AGAIN), stderr)
        shell.click("Quit KIVO")
        self.assertExitStatus(proc, 0)


if __name__ == "__main__":
    main()
