#!/usr/bin/python3
"""The main window as a desktop shows it: title, size, minimum size, position."""

from kivo_e2e.testcase import KivoTestCase, main
from kivo_e2e.waiting import wait_until


class MainWindowTest(KivoTestCase):

    def test_window_is_titled_sized_and_centred(self):
        proc, wid = self.launch_and_wait_for_window()
        display = self.display
        geometry = wait_until(
            lambda: (lambda g: g if (g["width"], g["height"]) == (1280, 800) else None)(
                display.geometry(wid)),
            30, "the window to be 1280x800")
        self.assertEqual(display.title(wid), "KIVO")

        # The window manager here places windows in the top-left corner, so a
        # centred window means the program asked for it. Openbox keeps the
        # requested position for the frame or the client; allow the frame.
        left, right, top, bottom = display.frame_extents(wid)
        centre_x = geometry["x"] + geometry["width"] / 2
        centre_y = geometry["y"] + geometry["height"] / 2
        self.assertLessEqual(abs(centre_x - display.width / 2), max(left, right) + 4, geometry)
        self.assertLessEqual(abs(centre_y - display.height / 2), max(top, bottom) + 4, geometry)

    def test_window_cannot_be_made_smaller_than_900_by_600(self):
        proc, wid = self.launch_and_wait_for_window()
        display = self.display
        # What the window says (where the desktop tells), and what it does.
        self.assertIn(display.minimum_size(wid), ((900, 600), None) if display.lane == "gnome" else ((900, 600),))

        display.resize(wid, 400, 300)
        geometry = wait_until(
            lambda: (lambda g: g if (g["width"], g["height"]) != (1280, 800) else None)(
                display.geometry(wid)),
            30, "the window to react to the resize")
        self.assertEqual((geometry["width"], geometry["height"]), (900, 600))

        display.resize(wid, 1000, 700)
        wait_until(
            lambda: (lambda g: (g["width"], g["height"]) == (1000, 700))(display.geometry(wid)),
            30, "the window to grow to 1000x700 (it has no maximum)")

    def test_window_has_focus_when_created(self):
        proc, wid = self.launch_and_wait_for_window()
        wait_until(lambda: self.display.active_window() == wid, 30,
                   "the new window to be the active window")
        self.assertNotIn("_NET_WM_STATE_HIDDEN", self.display.wm_state(wid))


if __name__ == "__main__":
    main()
