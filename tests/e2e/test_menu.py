#!/usr/bin/python3
"""Menus the page builds, in the real window: a context menu from popup appears
on the screen and a choice reaches the page's channel, an item with the id
"quit" ends the program, and set_as_window_menu puts a menu bar above the web
view whose accelerators work."""


import os

import bridge_driver
from bridge_driver import invoke, invoke_with_channel
from kivo_e2e.processes import write_executable
from kivo_e2e.testcase import KivoTestCase, main
from kivo_e2e.waiting import scaled, wait_until


ONE_PIXEL = {"rgba": [255, 0, 0, 255], "width": 1, "height": 1}

# A menu with an item of every kind, the first one plain so that the first
# keyboard step lands on it.
EVERY_KIND = [
    {"id": "first", "text": "First"},
    {"id": "icon", "text": "With icon", "icon": ONE_PIXEL},
    {"id": "check", "text": "Check", "checked": True},
    {"item": "Separator"},
    {"id": "sub", "text": "More", "items": [{"id": "inner", "text": "Inner"}]},
    {"item": "Copy"},
]


class MenuTest(KivoTestCase):

    def setUp(self):
        super().setUp()
        self.page = bridge_driver.PageDriver(self.server)
        self.proc, self.wid = self.launch_and_wait_for_window()
        self.page.wait_for_page()
        self.assertTrue(self.page.value(bridge_driver.COLLECT_CHANNEL))

    def new_menu(self, items):
        return self.page.value(invoke_with_channel("plugin:menu|new", {"kind": "Menu", "options": {"items": items}}))

    def popup_windows(self):
        """Mapped pop-up menu windows of the program."""
        found = []
        for wid in self.display.windows(pid=self.proc.pid):
            if "_NET_WM_WINDOW_TYPE_POPUP_MENU" in self.display.property(wid, "_NET_WM_WINDOW_TYPE"):
                found.append(wid)
        return found

    def wait_for_popup(self):
        return wait_until(self.popup_windows, 30, "a pop-up menu on the screen", interval=0.1)[0]

    def clicks(self):
        return self.page.value("window.clicks")

    def test_popup_at_a_position_shows_a_menu_and_the_choice_reaches_the_page(self):
        rid, _ = self.new_menu(EVERY_KIND)
        self.assertIsNone(self.page.value(invoke("plugin:menu|popup",
                                                 {"rid": rid, "kind": "Menu", "at": {"x": 50, "y": 60}})))
        popup = self.wait_for_popup()
        window = self.display.geometry(self.wid)
        menu = self.display.geometry(popup)
        # The menu opens at the given point of the window's content.
        self.assertLessEqual(abs(menu["x"] - (window["x"] + 50)), 2, (menu, window))
        self.assertLessEqual(abs(menu["y"] - (window["y"] + 60)), 2, (menu, window))
        self.assertGreater(menu["height"], 100, "six entries")
        self.display.x("xdotool", "key", "--clearmodifiers", "Down", "Return")
        self.assertEqual(wait_until(lambda: self.clicks() or None, 30, "the click on the page channel"), ["first"])
        wait_until(lambda: not self.popup_windows(), 30, "the menu to close")

    def test_popup_at_the_pointer(self):
        rid, _ = self.new_menu([{"id": "only", "text": "Only"}])
        window = self.display.geometry(self.wid)
        self.display.x("xdotool", "mousemove", str(window["x"] + 200), str(window["y"] + 150))
        self.assertIsNone(self.page.value(invoke("plugin:menu|popup", {"rid": rid, "kind": "Menu"})))
        menu = self.display.geometry(self.wait_for_popup())
        self.assertLessEqual(abs(menu["x"] - (window["x"] + 200)), 2, (menu, window))
        self.display.x("xdotool", "key", "--clearmodifiers", "Down", "Return")
        self.assertEqual(wait_until(lambda: self.clicks() or None, 30, "the click on the page channel"), ["only"])

    def test_an_item_with_the_id_quit_ends_the_program_with_status_0(self):
        rid, _ = self.new_menu([{"id": "quit", "text": "Leave"}])
        self.page.value(invoke("plugin:menu|popup", {"rid": rid, "kind": "Menu", "at": {"x": 20, "y": 20}}))
        self.wait_for_popup()
        self.display.x("xdotool", "key", "--clearmodifiers", "Down", "Return")
        self.assertExitStatus(self.proc, 0)

    def test_the_about_item_opens_an_about_dialog(self):
        rid, _ = self.new_menu([{"item": {"About": {"name": "Chat", "version": "9.9", "authors": ["A"]}}}])
        self.page.value(invoke("plugin:menu|popup", {"rid": rid, "kind": "Menu", "at": {"x": 30, "y": 30}}))
        self.wait_for_popup()
        self.display.x("xdotool", "key", "--clearmodifiers", "Down", "Return")
        self.display.wait_for_window(pid=self.proc.pid, name="^About Chat$", timeout=30)
        self.assertEqual(self.clicks(), [], "a predefined item acts instead of reporting")

    def test_window_menu_is_a_menu_bar_above_the_web_view(self):
        self.assertEqual(self.page.value(invoke("plugin:webview|webview_position")), {"x": 0, "y": 0})
        before = self.page.value(invoke("plugin:webview|webview_size"))
        first = self.new_menu([{"id": "file", "text": "File", "items": [
            {"id": "save", "text": "Save", "accelerator": "Ctrl+Shift+K"}]}])
        self.assertIsNone(self.page.value(invoke("plugin:menu|set_as_window_menu", {"rid": first[0]})))

        def moved():
            position = self.page.value(invoke("plugin:webview|webview_position"))
            return position if position["y"] > 0 else None
        bar = wait_until(moved, 30, "the web view to move below a menu bar")["y"]
        after = self.page.value(invoke("plugin:webview|webview_size"))
        self.assertEqual(after, {"width": before["width"], "height": before["height"] - bar})
        # The window's inner size is still the client area's, menu bar included.
        inner = self.page.value(invoke("plugin:window|inner_size"))
        geometry = self.display.geometry(self.wid)
        self.assertEqual(inner, {"width": geometry["width"], "height": geometry["height"]})

        # The accelerator of an item of the bar works in the window.
        self.display.activate(self.wid)
        wait_until(lambda: self.display.active_window() == self.wid, 30, "the window to be active")
        self.display.keys("ctrl+shift+k")
        self.assertEqual(wait_until(lambda: self.clicks() or None, 30, "the accelerator's click"), ["save"])

        # Setting another menu answers the one it replaces.
        second = self.new_menu([{"id": "edit", "text": "Edit", "items": [{"item": "SelectAll"}]}])
        self.assertEqual(self.page.value(invoke("plugin:menu|set_as_window_menu", {"rid": second[0]})), first)

    def test_failures_reach_the_page_as_texts(self):
        menu_rid, _ = self.new_menu([{"id": "a", "text": "A"}])
        item_rid, _ = self.page.value(invoke_with_channel("plugin:menu|new",
                                                          {"kind": "MenuItem", "options": {"text": "Loose"}}))
        cases = [
            ("a menu named as a submenu", "plugin:menu|items", {"rid": menu_rid, "kind": "Submenu"},
             "Not a Submenu"),
            ("an item named as a check item", "plugin:menu|text", {"rid": item_rid, "kind": "Check"},
             "Unexpected menu kind"),
            ("an item that is not in the menu", "plugin:menu|remove",
             {"rid": menu_rid, "kind": "Menu", "item": [item_rid, "MenuItem"]},
             "menu error: the item is not in this menu"),
            ("a bad accelerator", "plugin:menu|set_accelerator",
             {"rid": item_rid, "kind": "MenuItem", "accelerator": "Ctrl+Nope"},
             'Invalid accelerator format: "Ctrl+Nope": "Nope" is not a known key'),
            ("a predefined item without item", "plugin:menu|new", {"kind": "Predefined", "options": {}},
             "the `item` option is required for a `Predefined` menu item"),
        ]
        for name, command, args, text in cases:
            with self.subTest(name):
                self.assertEqual(self.page.rejection(invoke(command, args)), text)
        self.assertIsNone(self.page.value(invoke("plugin:menu|remove_at",
                                                 {"rid": menu_rid, "kind": "Menu", "position": 5})))
        self.assertIsNone(self.page.value(invoke("plugin:resources|close", {"rid": item_rid})))
        self.assertEqual(self.page.rejection(invoke("plugin:menu|text", {"rid": item_rid, "kind": "MenuItem"})),
                         "The resource id %d is invalid." % item_rid)
        for command in ("set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp"):
            with self.subTest(command):
                self.assertIsNone(self.page.value(invoke("plugin:menu|" + command, {"rid": menu_rid})))


class AboutLinkTest(KivoTestCase):
    """The About dialog's website link goes to the link opener, which
    refuses what the page may not open (a file), rather than to the
    toolkit, which would open anything. The desktop's launcher is a
    recorder on PATH."""

    def setUp(self):
        super().setUp()
        fakes = os.path.join(self.session.root, "bin")
        os.makedirs(fakes)
        self.record = os.path.join(self.session.root, "launched")
        write_executable(os.path.join(fakes, "xdg-open"), "#!/bin/sh\necho \"$*\" >> '%s'\n" % self.record)
        self.page = bridge_driver.PageDriver(self.server)
        self.proc, self.wid = self.launch_and_wait_for_window(env={"PATH": fakes + ":" + self.session.env()["PATH"]})
        self.page.wait_for_page()
        self.assertTrue(self.page.value(bridge_driver.COLLECT_CHANNEL))

    def launched(self):
        if not os.path.exists(self.record):
            return []
        with open(self.record) as f:
            return [line.rstrip("\n") for line in f if line.endswith("\n")]

    def follow_about_link(self, name, website):
        """Opens an About dialog for `website` and follows its link with the
        keyboard, as a user would, then closes the dialog."""
        rid, _ = self.page.value(invoke_with_channel("plugin:menu|new", {"kind": "Menu", "options": {"items": [
            {"item": {"About": {"name": name, "website": website, "websiteLabel": "Website"}}}]}}))
        self.page.value(invoke("plugin:menu|popup", {"rid": rid, "kind": "Menu", "at": {"x": 30, "y": 30}}))
        wait_until(lambda: [w for w in self.display.windows(pid=self.proc.pid)
                            if "_NET_WM_WINDOW_TYPE_POPUP_MENU" in self.display.property(w, "_NET_WM_WINDOW_TYPE")],
                   30, "a pop-up menu on the screen", interval=0.1)
        self.display.x("xdotool", "key", "--clearmodifiers", "Down", "Return")
        about = self.display.wait_for_window(pid=self.proc.pid, name="^About %s$" % name, timeout=30)
        self.display.activate(about)
        wait_until(lambda: self.display.active_window() == about, 30, "the About dialog to have the focus")
        # Back from the buttons to the link's label, the cursor into the
        # link, and Return follows it.
        self.display.x("xdotool", "key", "--clearmodifiers", "shift+Tab", "Home", "Return")
        return about

    def test_the_website_link_goes_through_the_link_opener(self):
        self.follow_about_link("Local", "file:///etc/hostname")
        # The sentinel: a link the opener allows, followed after the refused
        # one in the same way. Links are launched in the order they are
        # followed, so once it is launched the file would have been too.
        allowed = "https://example.com/about"
        self.follow_about_link("Remote", allowed)
        wait_until(lambda: allowed in self.launched(), scaled(20), "the allowed link's launch")
        self.assertEqual(self.launched(), [allowed])
        self.assertEqual(self.page.value("window.clicks"), [], "a predefined item acts instead of reporting")


if __name__ == "__main__":
    main()
