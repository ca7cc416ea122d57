#!/usr/bin/python3
"""Window geometry across real restarts of the program: the state file the
first run writes, a moved and resized window coming back where it was, a
maximised one coming back maximised over the right place, a record for a
monitor that is gone, the page's commands, and a file that survives the
program being killed while it saves."""

import json
import os
import random
import signal
import time

import bridge_driver
from bridge_driver import invoke
from kivo_e2e.bus import Session
from kivo_e2e.display import LANE, Display
from kivo_e2e.testcase import KivoTestCase, main
from kivo_e2e.waiting import wait_until

KEYS = ["width", "height", "x", "y", "prev_x", "prev_y", "maximized", "visible", "decorated", "fullscreen"]
# How often the crash test kills a saving program. A few kills show that the
# program saves through the crash-safe write; every point of that write is
# killed in tests/common/atomic_write_kill_test.cpp, in seconds.
KILLS = int(os.environ.get("KIVO_WINDOW_STATE_KILLS", "5"))


class WindowStateTest(KivoTestCase):

    def state_file(self, session=None):
        session = session or self.session
        return os.path.join(session.config_home, os.environ["KIVO_APP_ID"], ".window-state.json")

    def read_state(self, session=None):
        with open(self.state_file(session)) as f:
            return json.load(f)

    def close(self, proc, wid, display=None):
        (display or self.display).close_via_wm(wid)
        self.assertExitStatus(proc, 0)

    def settled_geometry(self, wid, display=None, expect=None):
        """The client area once two reads a moment apart agree (and match `expect`)."""
        display = display or self.display
        last = [None]

        def settled():
            now = display.geometry(wid)
            same = now == last[0]
            last[0] = now
            if same and (expect is None or expect(now)):
                return now
            return None
        return wait_until(settled, 30, "the window to settle", interval=0.2)

    def test_first_run_writes_one_main_record_at_exit(self):
        proc, wid = self.launch_and_wait_for_window()
        geometry = self.settled_geometry(wid, expect=lambda g: (g["width"], g["height"]) == (1280, 800))
        # The outer position: the frame's corner, up and left of the client area.
        left, _right, top, _bottom = self.display.frame_extents(wid)
        self.close(proc, wid)
        with open(self.state_file()) as f:
            text = f.read()
        state = json.loads(text)
        self.assertEqual(list(state), ["main"])
        record = state["main"]
        self.assertEqual(list(record), KEYS)
        self.assertEqual((record["width"], record["height"]), (1280, 800))
        self.assertEqual((record["x"], record["y"]), (geometry["x"] - left, geometry["y"] - top))
        self.assertEqual((record["maximized"], record["visible"], record["decorated"], record["fullscreen"]),
                         (False, True, True, False))
        # Pretty-printed, two spaces per level.
        self.assertTrue(text.startswith('{\n  "main": {\n    "width": 1280,\n    "height": 800,\n'), text)

    def test_moved_and_resized_window_comes_back_where_it_was(self):
        proc, wid = self.launch_and_wait_for_window()
        self.settled_geometry(wid)
        self.display.move(wid, 150, 120)
        self.display.resize(wid, 1000, 700)
        before = self.settled_geometry(wid, expect=lambda g: (g["width"], g["height"]) == (1000, 700))
        self.close(proc, wid)

        proc, wid = self.launch_and_wait_for_window()
        after = self.settled_geometry(wid)
        self.assertEqual(after, before)
        self.close(proc, wid)

    def test_maximised_window_comes_back_maximised_over_its_place(self):
        display = self.display
        proc, wid = self.launch_and_wait_for_window()
        self.settled_geometry(wid)
        display.move(wid, 200, 150)
        display.resize(wid, 1000, 700)
        normal = self.settled_geometry(wid, expect=lambda g: (g["width"], g["height"]) == (1000, 700))
        display.set_maximized(wid, True)
        wait_until(lambda: display.is_maximized(wid), 30, "the window to be maximised")
        self.settled_geometry(wid, expect=lambda g: g["width"] > 1000)
        self.close(proc, wid)
        first = self.read_state()["main"]
        self.assertEqual((first["maximized"], first["width"], first["height"]), (True, 1000, 700))

        # Closed maximised again: the place to return to survives a run that
        # never left the maximised state.
        proc, wid = self.launch_and_wait_for_window()
        wait_until(lambda: display.is_maximized(wid), 30, "the window to come back maximised")
        self.settled_geometry(wid)
        self.close(proc, wid)
        second = self.read_state()["main"]
        self.assertEqual({k: second[k] for k in ("prev_x", "prev_y", "width", "height", "maximized")},
                         {k: first[k] for k in ("prev_x", "prev_y", "width", "height", "maximized")})

        proc, wid = self.launch_and_wait_for_window()
        wait_until(lambda: display.is_maximized(wid), 30, "the window to come back maximised")
        self.settled_geometry(wid)
        display.set_maximized(wid, False)
        wait_until(lambda: not display.is_maximized(wid), 30, "the window to be unmaximised")
        restored = self.settled_geometry(wid, expect=lambda g: g["width"] == 1000)
        # Openbox reports a maximise as one move or as two (the frame's
        # border taken off, then the corner); either way the window comes
        # back exactly where it was.
        self.assertEqual(restored, normal)
        self.close(proc, wid)

    def test_record_on_a_monitor_that_is_gone_opens_whole_on_the_screen_there_is(self):
        proc, wid = self.launch_and_wait_for_window()
        self.settled_geometry(wid)
        self.display.move(wid, 1000, 400)
        self.display.resize(wid, 900, 600)
        self.settled_geometry(wid, expect=lambda g: (g["width"], g["height"]) == (900, 600) and g["x"] >= 1000)
        self.close(proc, wid)
        self.assertGreaterEqual(self.read_state()["main"]["x"], 990)

        # The same user on a smaller screen: no corner of the record is on it.
        small = Display(960, 720).start()
        self.addCleanup(small.stop)
        session = Session(small, watcher=False)
        self.addCleanup(session.close)
        os.makedirs(os.path.dirname(self.state_file(session)))
        with open(self.state_file(), "rb") as src, open(self.state_file(session), "wb") as dst:
            dst.write(src.read())
        proc, wid = self.launch_and_wait_for_window(session=session)
        geometry = self.settled_geometry(wid, small, expect=lambda g: (g["width"], g["height"]) == (900, 600))
        # Its saved size, in the middle of the screen rather than off it.
        self.assertTrue(0 <= geometry["x"] and geometry["x"] + 900 <= 960, geometry)
        self.assertTrue(0 <= geometry["y"] and geometry["y"] + 600 <= 720, geometry)
        self.close(proc, wid, small)

    def test_page_commands(self):
        page = bridge_driver.PageDriver(self.server)
        proc, wid = self.launch_and_wait_for_window()
        page.wait_for_page()
        self.settled_geometry(wid)
        self.assertEqual(page.value(invoke("plugin:window-state|filename")), ".window-state.json")
        page.check_outcomes(self, [
            ("plugin:window-state|save_window_state", {"flags": 64}, ("error", "Invalid state flags bits: 64")),
            ("plugin:window-state|restore_state", {"label": "other"},
             ("error", "Couldn't find window with label: other")),
            ("plugin:window-state|save_window_state", None, ("ok", None)),
        ])
        self.assertEqual(page.value(invoke("plugin:window-state|restore_state", {"label": "main"})), None)
        self.assertFalse(self.read_state()["main"]["fullscreen"])

        # Flags 1 refreshes the sizes alone: full screen is not taken.
        self.display.x("wmctrl", "-i", "-r", "0x%08x" % wid, "-b", "add,fullscreen")
        self.settled_geometry(wid, expect=lambda g: (g["width"], g["height"]) == (1920, 1080))
        self.assertEqual(page.value(invoke("plugin:window-state|save_window_state", {"flags": 1})), None)
        sizes_only = self.read_state()["main"]
        self.assertEqual((sizes_only["width"], sizes_only["height"], sizes_only["fullscreen"]), (1920, 1080, False))
        self.assertEqual(page.value(invoke("plugin:window-state|save_window_state")), None)
        self.assertTrue(self.read_state()["main"]["fullscreen"])
        self.close(proc, wid)

    def test_file_survives_the_program_killed_while_saving(self):
        page = bridge_driver.PageDriver(self.server)
        loop = """(async () => {
            const save = () => window.__LUMEN_INTERNALS__.invoke("plugin:window-state|save_window_state");
            await save();
            (async () => { for (;;) await save(); })();
            return true;
        })()"""
        rng = random.Random(1712)
        for round_number in range(KILLS):
            since = time.monotonic()
            proc = self.launch()
            page.wait_for_page(since=since)
            self.assertTrue(page.value(loop))
            # Somewhere in the stream of saves.
            time.sleep(rng.uniform(0, 0.3))
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait()
            with open(self.state_file()) as f:
                text = f.read()
            try:
                state = json.loads(text)
            except ValueError:
                self.fail("round %d: the state file is not JSON: %r" % (round_number, text))
            self.assertEqual(list(state.get("main", {})), KEYS, "round %d: %r" % (round_number, text))


class WindowStateThroughThePageTest(KivoTestCase):
    """What a save keeps, seen through the page and the state file alone, so
    the case means the same under any desktop: under GNOME on Wayland, where
    the window system gives no place, the saved place stays as it was."""

    def test_a_maximised_window_keeps_its_size_and_place_to_return_to(self):
        path = os.path.join(self.session.config_home, os.environ["KIVO_APP_ID"], ".window-state.json")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        saved = dict(zip(KEYS, [1000, 700, 123, 77, 5, 6, False, True, True, False]))
        with open(path, "w") as f:
            json.dump({"main": saved}, f)
        page = bridge_driver.PageDriver(self.server)
        proc = self.launch()
        self.wait_for_window(proc)
        page.wait_for_page()
        window = lambda command: page.value(invoke("plugin:window|" + command))
        wait_until(lambda: window("inner_size") == {"width": 1000, "height": 700}, 30, "the saved size",
                   detail=lambda: "inner size %s" % window("inner_size"))
        self.assertIsNone(window("internal_toggle_maximize"))
        wait_until(lambda: window("is_maximized"), 30, "the window to be maximised")
        wait_until(lambda: window("inner_size")["width"] > 1000, 30, "the maximised size")
        self.assertIsNone(page.value(invoke("plugin:window-state|save_window_state")))
        with open(path) as f:
            record = json.load(f)["main"]
        self.assertEqual((record["maximized"], record["width"], record["height"]), (True, 1000, 700), record)
        if LANE == "gnome":
            self.assertEqual({k: record[k] for k in ("x", "y", "prev_x", "prev_y")},
                             {k: saved[k] for k in ("x", "y", "prev_x", "prev_y")}, record)
        else:
            self.assertEqual((record["prev_x"], record["prev_y"]), (123, 77), record)

    def test_size_maximised_and_full_screen_come_back_and_a_place_not_given_stays(self):
        path = os.path.join(self.session.config_home, os.environ["KIVO_APP_ID"], ".window-state.json")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        saved = dict(zip(KEYS, [1000, 700, 123, 77, 5, 6, False, True, True, False]))
        with open(path, "w") as f:
            json.dump({"main": saved}, f)
        display = self.display

        def run():
            proc = self.launch()
            return proc, self.wait_for_window(proc)

        def close(proc, wid):
            display.close_via_wm(wid)
            self.assertExitStatus(proc, 0)
            with open(path) as f:
                return json.load(f)["main"]

        def size_is(width, height):
            return lambda: (lambda g: (g["width"], g["height"]) == (width, height))(display.geometry(wid))

        proc, wid = run()
        wait_until(size_is(1000, 700), 30, "the saved size")
        display.resize(wid, 1100, 750)
        wait_until(size_is(1100, 750), 30, "the new size")
        left, _right, top, _bottom = display.frame_extents(wid)
        placed = display.geometry(wid)
        record = close(proc, wid)
        self.assertEqual((record["width"], record["height"], record["maximized"], record["fullscreen"]),
                         (1100, 750, False, False), record)
        if display.lane == "gnome":
            # The window system gives no place: the saved one stays as it was.
            self.assertEqual({k: record[k] for k in ("x", "y", "prev_x", "prev_y")},
                             {k: saved[k] for k in ("x", "y", "prev_x", "prev_y")}, record)
        else:
            self.assertEqual((record["x"], record["y"]), (placed["x"] - left, placed["y"] - top), record)

        proc, wid = run()
        wait_until(size_is(1100, 750), 30, "the size saved last")
        display.set_maximized(wid, True)
        wait_until(lambda: display.is_maximized(wid), 30, "the window to be maximised")
        record = close(proc, wid)
        self.assertEqual((record["width"], record["height"], record["maximized"], record["fullscreen"]),
                         (1100, 750, True, False), record)

        proc, wid = run()
        wait_until(lambda: display.is_maximized(wid), 30, "the window to come back maximised")
        display.set_maximized(wid, False)
        wait_until(size_is(1100, 750), 30, "the saved size to return to")
        display.set_fullscreen(wid, True)
        wait_until(lambda: display.is_fullscreen(wid), 30, "the window to be full screen")
        self.assertTrue(close(proc, wid)["fullscreen"])

        proc, wid = run()
        wait_until(lambda: display.is_fullscreen(wid), 30, "the window to come back full screen")
        close(proc, wid)

if __name__ == "__main__":
    main()
