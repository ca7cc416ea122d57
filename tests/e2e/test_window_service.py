#!/usr/bin/python3
"""The "window" service as the hosted page calls it, checked against what the
desktop (the X server and window manager, or GNOME Shell) and the session bus
show."""

import os
import re

import bridge_driver
from bridge_driver import invoke
from kivo_e2e.testcase import KivoTestCase, main
from kivo_e2e.waiting import wait_until

UNITY_NAME = "com.canonical.Unity"
UNITY_LIBRARIES = ("libunity.so.4", "libunity.so.6", "libunity.so.9")
LIBRARY_DIRS = ("/usr/lib/x86_64-linux-gnu", "/usr/lib", "/lib/x86_64-linux-gnu", "/lib")
MAXIMIZED = {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"}


def unity_library_files():
    """The libunity files the program could load from this machine."""
    found = []
    for name in UNITY_LIBRARIES:
        for directory in LIBRARY_DIRS:
            path = os.path.join(directory, name)
            if os.path.exists(path) and os.path.realpath(path) not in {os.path.realpath(f) for f in found}:
                found.append(path)
    return found


def launcher_entry_state(monitor):
    """The launcher entry's properties as a launcher would hold them: every
    Update signal so far merged in order, e.g. {"count": 5, "count-visible": True}."""
    state = {}
    for block in monitor.messages("Update"):
        for key, kind, value in re.findall(r'string "([^"]+)"\s*\n\s*variant\s+(\w+) (\S+)', block):
            state[key] = {"int64": int, "boolean": lambda v: v == "true"}.get(kind, str)(value)
    return state


def value_error(command):
    return "invalid args `value` for command `%s`: " % command


class WindowServiceTest(KivoTestCase):

    def start(self, env=None, mounts=()):
        self.page = bridge_driver.PageDriver(self.server)
        self.proc = self.launch(env=env, mounts=mounts)
        self.wid = self.wait_for_window(self.proc)
        self.page.wait_for_page()

    def call(self, command, args=None):
        """(True, value) or (False, error text) of plugin:window|command."""
        return self.page.run_js(invoke("plugin:window|" + command, args))

    def value(self, command, args=None):
        ok, value = self.call(command, args)
        self.assertTrue(ok, "%s failed: %r" % (command, value))
        return value

    # -- answers --------------------------------------------------------------

    def test_commands_answer_as_the_window_is(self):
        self.start()
        wait_until(lambda: self.display.active_window() == self.wid, 30, "the window to be active")
        screen = {"width": self.display.width, "height": self.display.height}
        # The desktop's one monitor, also where the window system names no
        # primary one (GDK on Wayland): the first is the desktop's primary.
        monitor = self.value("primary_monitor")
        self.assertIsNotNone(monitor)
        self.assertEqual((monitor["size"], monitor["position"], monitor["scaleFactor"]),
                         (screen, {"x": 0, "y": 0}, 1))
        self.assertTrue(monitor["name"] is None or isinstance(monitor["name"], str), monitor)
        not_found = (False, "window not found")
        cases = [
            ("scale_factor", None, (True, 1)),
            ("is_fullscreen", None, (True, False)),
            ("is_minimized", None, (True, False)),
            ("is_maximized", None, (True, False)),
            ("is_focused", None, (True, True)),
            ("is_decorated", None, (True, True)),
            ("is_resizable", None, (True, True)),
            ("is_maximizable", None, (True, True)),
            ("is_minimizable", None, (True, True)),
            ("is_closable", None, (True, True)),
            ("is_visible", None, (True, True)),
            ("is_enabled", None, (True, True)),
            ("is_always_on_top", None, (True, False)),
            ("title", None, (True, "KIVO")),
            ("title", {"label": ""}, (True, "KIVO")),
            ("title", {"label": "main"}, (True, "KIVO")),
            ("title", {"label": "nope"}, not_found),
            ("theme", None, (True, "light")),
            ("get_all_windows", None, (True, ["main"])),
            ("current_monitor", None, (True, monitor)),
            ("available_monitors", None, (True, [monitor])),
            ("monitor_from_point", {"x": 10, "y": 10}, (True, monitor)),
            ("monitor_from_point", {"x": 1919.5, "y": 1079}, (True, monitor)),
            ("monitor_from_point", {"x": 1920, "y": 10}, (True, None)),
            ("monitor_from_point", {"x": -1, "y": 10}, (True, None)),
            ("monitor_from_point", {"x": "10", "y": 10},
             (False, "invalid args `x` for command `monitor_from_point`: invalid type: string \"10\", "
                     "expected f64")),
            ("set_focus", None, (True, None)),
            ("show", None, (True, None)),
            ("unminimize", None, (True, None)),
            ("show", {"label": "nope"}, not_found),
            ("set_title", {"value": 5},
             (False, value_error("set_title") + "[json.exception.type_error.302] type must be string, "
                                                 "but is number")),
            ("set_title", {}, (False, value_error("set_title") + "command set_title missing required key value")),
            ("inner_size", {"label": 7},
             (False, "invalid args `label` for command `inner_size`: [json.exception.type_error.302] type must "
                     "be string, but is number")),
            # Granted, but Linux has no such thing: the short not-found text.
            ("activity_name", None, (False, "Command activity_name not found")),
            ("scene_identifier", None, (False, "Command scene_identifier not found")),
            # Not granted at all.
            ("close", None, (False, "Command plugin:window|close not allowed by ACL")),
        ]
        for command, args, expected in cases:
            with self.subTest(command=command, args=args):
                self.assertEqual(self.call(command, args), expected)
        self.assertTrue(self.proc.running)

    def test_work_area_and_pointer_are_the_x_servers(self):
        self.start()
        self.display.x("xdotool", "mousemove", "123", "234")
        monitor = self.value("primary_monitor")
        # The window manager's work area, as it tells every client.
        workarea = [int(v) for v in re.findall(r"-?\d+", self.display.xprop_root("_NET_WORKAREA"))[:4]]
        self.assertEqual(monitor["workArea"], {"position": {"x": workarea[0], "y": workarea[1]},
                                               "size": {"width": workarea[2], "height": workarea[3]}})
        self.assertEqual(self.call("cursor_position"), (True, {"x": 123.0, "y": 234.0}))

    def test_sizes_and_places_count_the_title_bar_and_no_shadow(self):
        # The rule under the window manager's decorations and GTK's own
        # (GNOME on Wayland) alike: the client area is what the desktop shows
        # below the title bar, the window is that with the title bar and
        # frame, never a shadow; inner minus outer is the title bar and
        # frame. Where the window system keeps the place (Wayland), the
        # window's corner reads 0, 0.
        self.start()
        start = wait_until(lambda: (lambda g: g if (g["width"], g["height"]) == (1280, 800) else None)(
            self.display.geometry(self.wid)), 30, "the window to be 1280x800")
        left, right, top, bottom = self.display.frame_extents(self.wid)
        inner, outer = self.value("inner_position"), self.value("outer_position")
        self.assertEqual(self.value("inner_size"), {"width": start["width"], "height": start["height"]})
        self.assertEqual(self.value("outer_size"),
                         {"width": start["width"] + left + right, "height": start["height"] + top + bottom})
        self.assertEqual((inner["x"] - outer["x"], inner["y"] - outer["y"]), (left, top))
        if self.display.lane == "gnome":
            self.assertEqual(outer, {"x": 0, "y": 0})
        else:
            self.assertEqual(inner, {"x": start["x"], "y": start["y"]})

    def test_set_title_then_title(self):
        self.start()
        for title in ("Chat — KIVO ✓", ""):
            with self.subTest(title=title):
                self.assertIsNone(self.value("set_title", {"value": title}))
                self.assertEqual(self.value("title"), title)
                self.assertEqual(self.value("title", {"label": ""}), title)
                wait_until(lambda: self.display.title(self.wid) == title,
                           30, "the desktop to show the title %r" % title)

    def test_internal_toggle_maximize_twice_returns_to_the_start(self):
        self.start()
        start = wait_until(lambda: (lambda g: g if (g["width"], g["height"]) == (1280, 800) else None)(
            self.display.geometry(self.wid)), 30, "the window to be 1280x800")
        self.assertFalse(MAXIMIZED & self.display.wm_state(self.wid))
        self.assertIsNone(self.value("internal_toggle_maximize"))
        wait_until(lambda: MAXIMIZED <= self.display.wm_state(self.wid), 30, "the window to be maximised")
        wait_until(lambda: self.value("is_maximized") is True, 30, "is_maximized to say so")
        self.assertNotEqual(self.display.geometry(self.wid), start)

        self.assertIsNone(self.value("internal_toggle_maximize"))
        wait_until(lambda: not MAXIMIZED & self.display.wm_state(self.wid), 30, "the window to be restored")
        wait_until(lambda: self.value("is_maximized") is False, 30, "is_maximized to say so")
        wait_until(lambda: self.display.geometry(self.wid) == start, 30, "the starting geometry",
                   detail=lambda: "now %s, started as %s" % (self.display.geometry(self.wid), start))

    def test_minimized_window_says_so_and_unminimize_restores_it(self):
        self.start()
        self.display.minimize(self.wid)
        wait_until(lambda: self.value("is_minimized") is True, 30, "is_minimized to be true")
        self.assertIsNone(self.value("unminimize"))
        wait_until(lambda: not self.display.is_hidden(self.wid), 30, "the window to be restored")
        wait_until(lambda: self.value("is_minimized") is False, 30, "is_minimized to be false")

    # -- theme -------------------------------------------------------------------

    def test_theme_follows_the_dark_variant_of_gtk_theme(self):
        self.start(env={"GTK_THEME": "Adwaita:dark"})
        self.assertEqual(self.value("theme"), "dark")

    def test_theme_follows_the_prefer_dark_setting(self):
        settings = os.path.join(self.session.config_home, "gtk-3.0")
        os.makedirs(settings)
        with open(os.path.join(settings, "settings.ini"), "w") as f:
            f.write("[Settings]\ngtk-application-prefer-dark-theme=1\n")
        self.start()
        self.assertEqual(self.value("theme"), "dark")

    # -- badge -------------------------------------------------------------------

    def test_badge_count_reaches_the_launcher(self):
        if not unity_library_files():
            raise AssertionError("libunity is not installed (scripts/install-deps.sh installs libunity9)")
        # libunity announces counts only while a launcher owns this name.
        self.session.bus.request_name(UNITY_NAME)
        monitor = self.session.monitor("type='signal',interface='com.canonical.Unity.LauncherEntry'")
        self.start()
        steps = [
            (5, {"count": 5, "count-visible": True}),
            (0, {"count": 5, "count-visible": False}),
            (7, {"count": 7, "count-visible": True}),
            (None, {"count": 7, "count-visible": False}),
        ]
        for value, expected in steps:
            with self.subTest(value=value):
                self.assertIsNone(self.value("set_badge_count", {"value": value}))
                wait_until(lambda: {k: launcher_entry_state(monitor).get(k) for k in expected} == expected,
                           30, "the launcher entry to hold %s" % expected,
                           detail=lambda: "state %s" % launcher_entry_state(monitor))
        updates = monitor.messages("Update")
        self.assertTrue(all('string "application://KIVO.desktop"' in u for u in updates), updates)
        self.assertEqual(self.call("set_badge_count", {"value": "5"}),
                         (False, value_error("set_badge_count") + 'invalid type: string "5", expected i64'))

    def test_badge_count_without_libunity_does_nothing(self):
        empty = os.path.join(self.session.root, "empty.so")
        open(empty, "wb").close()
        hidden = unity_library_files()
        self.start(mounts=[(empty, path) for path in hidden])
        for value in (None, 0, 5):
            with self.subTest(value=value):
                self.assertEqual(self.call("set_badge_count", {"value": value}), (True, None))
        self.assertEqual(self.call("set_badge_count", {"value": "5"}),
                         (False, value_error("set_badge_count") + 'invalid type: string "5", expected i64'))
        with open("/proc/%d/maps" % self.proc.pid) as f:
            self.assertNotIn("libunity", f.read())
        self.assertTrue(self.proc.running)

    # -- geometry ------------------------------------------------------------------

    def check_geometry(self, scale):
        """Sizes and positions against the X window, in device pixels."""
        self.start(env={"GDK_SCALE": str(scale)})
        self.assertEqual(self.value("scale_factor"), scale)
        # GDK counts in whole logical pixels, so an odd device coordinate
        # comes back up to scale - 1 short.
        slack = scale - 1

        def compare():
            x = self.display.geometry(self.wid)
            left, right, top, bottom = self.display.frame_extents(self.wid)
            expected = {
                "inner_position": {"x": x["x"], "y": x["y"]},
                "inner_size": {"width": x["width"], "height": x["height"]},
                "outer_position": {"x": x["x"] - left, "y": x["y"] - top},
                "outer_size": {"width": x["width"] + left + right, "height": x["height"] + top + bottom},
            }
            answers = {command: self.value(command) for command in expected}
            close = all(abs(answers[c][k] - expected[c][k]) <= slack for c in expected for k in expected[c])
            return (answers, expected) if close else None

        def seen():
            return "answers %s" % {c: self.value(c) for c in
                                   ("inner_position", "inner_size", "outer_position", "outer_size")}
        # The window manager may still be placing the window: wait until the
        # two agree rather than reading both once.
        answers, expected = wait_until(compare, 30, "the geometry to match the X window", interval=0.5,
                                       detail=lambda: "X %s, frame %s; %s" % (
                                           self.display.geometry(self.wid),
                                           self.display.frame_extents(self.wid), seen()))
        self.assertGreater(answers["outer_size"]["height"], answers["inner_size"]["height"], "a title bar")
        monitor = self.value("current_monitor")
        self.assertEqual((monitor["size"], monitor["scaleFactor"]),
                         ({"width": self.display.width, "height": self.display.height}, scale))
        self.display.x("xdotool", "mousemove", "301", "403")
        cursor = self.value("cursor_position")
        self.assertLessEqual(abs(cursor["x"] - 301), slack, cursor)
        self.assertLessEqual(abs(cursor["y"] - 403), slack, cursor)
        self.assertEqual(self.value("monitor_from_point", {"x": self.display.width - 1, "y": 0}), monitor)

    def test_geometry_in_device_pixels_at_scale_1(self):
        self.check_geometry(1)

    def test_geometry_in_device_pixels_at_scale_2(self):
        self.check_geometry(2)


if __name__ == "__main__":
    main()
