#!/usr/bin/python3
"""The bridge's application, web view and resources commands, called from the
hosted page in the real window, each answer checked as the page sees it."""


import bridge_driver
from bridge_driver import invoke
from kivo_e2e.testcase import main


class BridgeServicesTest(bridge_driver.OneProgramPageTest):

    def start(self):
        proc, type(self).wid = self.launch_and_wait_for_window()
        return proc

    def outcome(self, command, args=None):
        ok, value = self.page.run_js(invoke(command, args))
        return ("ok" if ok else "error", value)

    def check_table(self, cases):
        for command, args, expected in cases:
            with self.subTest(command=command, args=args):
                self.assertEqual(self.outcome(command, args), expected)

    def test_app_commands(self):
        self.check_table([
            ("plugin:app|version", None, ("ok", "0.1.10")),
            ("plugin:app|name", None, ("ok", "KIVO")),
            ("plugin:app|identifier", None, ("ok", "chat.kivo.desktop")),
            ("plugin:app|lumen_version", None, ("ok", "2.12.0")),
            ("plugin:app|supports_multiple_windows", None, ("ok", True)),
            ("plugin:app|bundle_type", None, ("ok", None)),  # the plain build; patched copies: test_package_kind
            # Granted, but not offered on this platform.
            ("plugin:app|register_listener", None, ("error", "Command register_listener not found")),
            ("plugin:app|remove_listener", None, ("error", "Command remove_listener not found")),
        ])

    def test_webview_commands(self):
        inner = self.display.geometry(self.wid)
        width, height = inner["width"], inner["height"]
        self.check_table([
            ("plugin:webview|webview_position", None, ("ok", {"x": 0, "y": 0})),
            ("plugin:webview|webview_position", {"label": ""}, ("ok", {"x": 0, "y": 0})),
            ("plugin:webview|webview_size", {"label": "main"}, ("ok", {"width": width, "height": height})),
            ("plugin:webview|webview_size", {"label": "nope"}, ("error", "webview not found")),
            ("plugin:webview|webview_position", {"label": 5},
             ("error", "invalid args `label` for command `webview_position`: "
                       "[json.exception.type_error.302] type must be string, but is number")),
            ("plugin:webview|internal_toggle_devtools", None,
             ("error", "Command internal_toggle_devtools not found")),
        ])
        # Members in the order pages read them: the window's label first.
        listed = self.page.value(
            "%s.then((list) => list.map((w) => Object.keys(w).map((k) => k + '=' + w[k]).join(',')))"
            % invoke("plugin:webview|get_all_webviews"))
        self.assertEqual(listed, ["window_label=main,label=main"])
        # Geometry objects, of the web view and the window alike, keep the
        # order they are written in.
        for command in ("plugin:webview|webview_size", "plugin:window|inner_size", "plugin:window|outer_size",
                        "plugin:webview|webview_position", "plugin:window|inner_position"):
            with self.subTest(command=command):
                keys = self.page.value("%s.then((o) => Object.keys(o))" % invoke(command))
                self.assertIn(keys, (["width", "height"], ["x", "y"]))

    def test_every_service_answers(self):
        # One command of each service, also under GNOME on Wayland with no X
        # display at all: none may reach for X11, crash or hang. The answers
        # are the same under either desktop. process|exit is given a bad
        # code, as any other would end the program.
        self.assertTrue(self.page.value(bridge_driver.COLLECT_CHANNEL))
        kinds = {"an id": lambda v: isinstance(v, int), "an id and the tray id": lambda v: v[1] == "services",
                 "an id and the menu id": lambda v: isinstance(v[0], int) and isinstance(v[1], str),
                 "a text": lambda v: isinstance(v, str) and v}
        cases = [
            ("app|version", None, ("ok", "0.1.10")),
            ("deep-link|get_current", None, ("ok", None)),
            ("event|emit", {"event": "kivo-test", "payload": 1}, ("ok", None)),
            ("image|new", {"rgba": [0, 0, 0, 255], "width": 1, "height": 1}, ("ok", "an id")),
            ("menu|new", {"kind": "Menu", "options": {"items": [{"id": "a", "text": "A"}]}},
             ("ok", "an id and the menu id")),
            ("notification|is_permission_granted", None, ("ok", True)),
            ("opener|open_url", {"url": "file:///etc/passwd"},
             ("error", "Not allowed to open url file:///etc/passwd")),
            ("os|locale", None, ("ok", "a text")),
            ("path|basename", {"path": "/a/b.txt"}, ("ok", "b.txt")),
            ("process|exit", {"code": "x"},
             ("error", "invalid args `code` for command `exit`: invalid type: string \"x\", expected i32")),
            ("resources|close", {"rid": 4000000000}, ("error", "The resource id 4000000000 is invalid.")),
            ("tray|new", {"options": {"id": "services"}}, ("ok", "an id and the tray id")),
            ("tray|remove_by_id", {"id": "services"}, ("ok", None)),
            ("updater|check", {"timeout": "x"},
             ("error", "invalid args `timeout` for command `check`: invalid type: string \"x\", expected u64")),
            ("webview|webview_size", None, ("ok", {"width": 1280, "height": 800})),
            ("window-state|filename", None, ("ok", ".window-state.json")),
            ("window|cursor_position", None, ("ok", "a place")),
            ("window|set_badge_count", {"value": 3}, ("ok", None)),
            ("window|primary_monitor", None, ("ok", "a monitor")),
        ]
        kinds["a place"] = lambda v: set(v) == {"x", "y"}
        kinds["a monitor"] = lambda v: v["size"] == {"width": self.display.width, "height": self.display.height}
        for command, args, (kind, expected) in cases:
            with self.subTest(command=command):
                snippet = (bridge_driver.invoke_with_channel("plugin:" + command, args)
                           if command in ("menu|new", "tray|new") else invoke("plugin:" + command, args))
                ok, value = self.page.run_js(snippet)
                self.assertEqual("ok" if ok else "error", kind, value)
                if isinstance(expected, str) and expected in kinds:
                    self.assertTrue(kinds[expected](value), value)
                else:
                    self.assertEqual(value, expected)
        self.assertTrue(self.proc.running)
        # An X11 call on a Wayland display fails GDK's own checks, which say
        # so as criticals even where nothing crashes.
        self.assertNotIn("CRITICAL", self.proc.stderr())

    def test_resources_close_of_unknown_ids(self):
        self.check_table([
            ("plugin:resources|close", {"rid": 4000000000},
             ("error", "The resource id 4000000000 is invalid.")),
            ("plugin:resources|close", {"rid": -1},
             ("error", "invalid args `rid` for command `close`: invalid value: integer `-1`, expected u32")),
        ])


if __name__ == "__main__":
    main()
