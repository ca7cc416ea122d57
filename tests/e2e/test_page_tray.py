#!/usr/bin/python3
"""Tray icons the page builds, as a status-notifier host sees them: the icon
registers with its title, its image as a file the host can read and a menu
made through the "menu" service, read over dbusmenu; a click on an entry
reaches the page channel, an entry "quit" ends the program with status 0, and
the image file, in the app's own runtime folder, goes with the icon.
get_by_id("main") reaches the shell's own icon."""

import contextlib
import os
import struct

import dbus

import bridge_driver
from bridge_driver import invoke, invoke_with_channel
from kivo_e2e.testcase import KivoTestCase, main
from kivo_e2e.tray import TrayItem
from kivo_e2e.waiting import wait_until

# 4 x 3 opaque red.
RED = {"rgba": [255, 0, 0, 255] * 12, "width": 4, "height": 3}


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n":
        raise AssertionError("%s is not a PNG file" % path)
    return struct.unpack(">II", head[16:24])


class PageTrayTest(KivoTestCase):

    def setUp(self):
        super().setUp()
        self.page = bridge_driver.PageDriver(self.server)
        self.proc, self.wid = self.launch_and_wait_for_window()
        self.page.wait_for_page()
        self.assertTrue(self.page.value(bridge_driver.COLLECT_CHANNEL))
        self.identifier = os.environ.get("KIVO_APP_ID", "chat.kivo.desktop")

    def new_menu(self, items):
        return self.page.value(invoke_with_channel("plugin:menu|new", {"kind": "Menu", "options": {"items": items}}))

    def new_tray(self, tray_id, menu_items, **options):
        menu_rid, _ = self.new_menu(menu_items)
        self.menu_rid = menu_rid
        options = dict(options, id=tray_id, menu=[menu_rid, "Menu"])
        return self.page.value(invoke_with_channel("plugin:tray|new", {"options": options}))

    def tray_item(self, tray_id):
        """The registered item whose indicator id names the page's tray id."""
        prefix = "%s-tray-%s-" % (self.identifier, tray_id)

        def find():
            if not self.proc.running:
                raise AssertionError("program ended: %s" % self.proc.stderr()[-3000:])
            for event in self.session.tray_watcher.events("item-registered"):
                item = TrayItem(self.session.bus, event["bus_name"], event["path"], event)
                with contextlib.suppress(dbus.exceptions.DBusException):
                    if item.property("Id").startswith(prefix):
                        return item
            return None
        return wait_until(find, 60, "the tray item of %r" % tray_id, interval=0.2)

    def clicks(self):
        return self.page.value("window.clicks")

    def test_page_tray_icon_shows_title_image_and_menu_and_clicks_reach_the_page(self):
        # A folder that was there before is not the shell's to remove.
        icons = os.path.join(self.session.runtime_dir, self.identifier, "tray-icons")
        os.makedirs(os.path.join(icons, "page"))
        rid, tray_id = self.new_tray("page", [{"id": "alpha", "text": "Alpha"}, {"id": "beta", "text": "Beta"}],
                                     title="Page tray", tooltip="Page tip", icon=RED, tempDirPath="page/icons")
        self.assertEqual(tray_id, "page")
        item = self.tray_item("page")
        self.assertEqual(item.property("Title"), "Page tray")
        self.assertEqual(item.property("Status"), "Active")
        entries = wait_until(lambda: [e.label for e in item.menu_entries() if e.visible] or None, 30,
                             "the menu entries")
        self.assertEqual(entries, ["Alpha", "Beta"])
        icon = item.icon_file()
        self.assertEqual(png_size(icon), (4, 3))
        self.assertEqual(os.path.dirname(icon), os.path.join(icons, "page", "icons"))
        # A large image is written scaled down to 512 pixels on its longer side.
        wide = {"rgba": [0, 0, 255, 255] * 600 * 10, "width": 600, "height": 10}
        self.assertIsNone(self.page.value(invoke("plugin:tray|set_icon", {"rid": rid, "icon": wide})))
        icon = wait_until(lambda: item.icon_file() != icon and item.icon_file(), 30, "the new image file")
        self.assertEqual(png_size(icon), (512, 8))

        item.click("Beta")
        self.assertEqual(wait_until(lambda: self.clicks() or None, 30, "the click on the page channel"), ["beta"])

        # A changed menu is what the host reads next.
        alpha = self.page.value(invoke("plugin:menu|get", {"rid": self.menu_rid, "kind": "Menu", "id": "alpha"}))
        self.assertIsNone(self.page.value(invoke("plugin:menu|set_text",
                                                 {"rid": alpha[0], "kind": "MenuItem", "text": "Alpha 2"})))
        wait_until(lambda: [e.label for e in item.menu_entries() if e.visible] == ["Alpha 2", "Beta"], 30,
                   "the host to read the changed entry")
        self.assertIsNone(self.page.value(invoke("plugin:tray|set_visible", {"rid": rid, "visible": False})))
        wait_until(lambda: item.property("Status") == "Passive", 30, "the icon to be hidden")

        # Removed by id: the icon leaves the bus and its image file goes.
        self.assertIsNone(self.page.value(invoke("plugin:tray|remove_by_id", {"id": "page"})))
        self.assertIsNone(self.page.value(invoke("plugin:tray|get_by_id", {"id": "page"})))

        def gone():
            try:
                return item.property("Status") == "Passive" and not os.path.exists(icon)
            except dbus.exceptions.DBusException:
                return not os.path.exists(icon)
        wait_until(gone, 30, "the icon and its file to go")
        self.assertFalse(os.path.exists(os.path.join(icons, "page", "icons")), "the folder made for it goes too")
        self.assertTrue(os.path.isdir(os.path.join(icons, "page")), "the folder that was there stays")

    def test_an_entry_quit_of_a_page_tray_ends_the_program_with_status_0(self):
        self.new_tray("leaving", [{"id": "quit", "text": "Leave"}], icon=RED)
        item = self.tray_item("leaving")
        icon = item.icon_file()
        self.assertTrue(os.path.exists(icon))
        wait_until(lambda: item.menu_entries() or None, 30, "the menu entries")
        item.click("Leave")
        self.assertExitStatus(self.proc, 0)
        self.assertFalse(os.path.exists(icon), "the image file is removed at exit")

    def test_an_entry_open_of_a_page_tray_brings_the_window_forward(self):
        self.new_tray("opening", [{"id": "open", "text": "Show"}])
        item = self.tray_item("opening")
        wait_until(lambda: item.menu_entries() or None, 30, "the menu entries")
        self.display.minimize(self.wid)
        wait_until(lambda: self.display.is_hidden(self.wid), 30, "the window to be minimised")
        self.display.click_tray_menu(item, "Show")
        wait_until(lambda: not self.display.is_hidden(self.wid), 30, "the window to come back")
        wait_until(lambda: self.display.active_window() == self.wid, 30, "the window to have the focus")
        self.assertEqual(wait_until(lambda: self.clicks() or None, 30, "the click on the page channel"), ["open"])

    def test_get_by_id_main_reaches_the_shells_own_icon(self):
        shell = self.shell_tray_item(self.proc)
        rid = self.page.value(invoke("plugin:tray|get_by_id", {"id": "main"}))
        self.assertIsInstance(rid, int)
        menu_rid, _ = self.new_menu([{"id": "page-entry", "text": "From the page"}])
        self.assertIsNone(self.page.value(invoke("plugin:tray|set_menu", {"rid": rid, "menu": [menu_rid, "Menu"]})))
        self.assertIsNone(self.page.value(invoke("plugin:tray|set_title", {"rid": rid, "title": "Shell title"})))
        wait_until(lambda: [e.label for e in shell.menu_entries() if e.visible] == ["From the page"], 30,
                   "the shell icon to show the page's menu")
        self.assertEqual(shell.property("Title"), "Shell title")
        shell.click("From the page")
        self.assertEqual(wait_until(lambda: self.clicks() or None, 30, "the click on the page channel"),
                         ["page-entry"])

    def test_failures_reach_the_page_as_texts(self):
        rid, _ = self.new_tray("errors", [])
        menu_rid, _ = self.new_menu([])
        cases = [
            ("a menu id for a tray", "plugin:tray|set_title", {"rid": menu_rid, "title": "x"},
             "The resource id %d is invalid." % menu_rid),
            ("a menu named as a submenu", "plugin:tray|set_menu", {"rid": rid, "menu": [menu_rid, "Submenu"]},
             "Not a Submenu"),
            ("no image", "plugin:tray|set_icon", {"rid": rid, "icon": {"width": 1}},
             "invalid args `icon` for command `set_icon`: data did not match any variant of untagged enum JsImage"),
            ("an absolute icon folder", "plugin:tray|set_temp_dir_path", {"rid": rid, "path": self.session.home},
             "invalid args `path` for command `set_temp_dir_path`: the icon folder is a relative path of plain "
             "names (no empty, \".\" or \"..\" part), which the app keeps inside its own runtime folder"),
            ("15 bytes", "plugin:tray|set_icon", {"rid": rid, "icon": {"rgba": [0] * 15, "width": 1, "height": 1}},
             "The length of the `rgba` argument (15) isn't divisible by 4, making it impossible to interpret "
             "as 32bpp RGBA pixels."),
        ]
        for name, command, args, text in cases:
            with self.subTest(name):
                self.assertEqual(self.page.rejection(invoke(command, args)), text)
        for command, args in (("set_icon_as_template", {"asTemplate": True}),
                              ("set_show_menu_on_left_click", {"onLeft": False})):
            with self.subTest(command):
                self.assertIsNone(self.page.value(invoke("plugin:tray|" + command, dict(args, rid=rid))))


if __name__ == "__main__":
    main()
