#!/usr/bin/python3
"""The window's page scripts under real pointer and keyboard input: drag
regions (double click toggles maximisation, the refused single-click drag,
controls and "false" regions left alone) and the zoom keys."""

import bridge_driver
from kivo_e2e.testcase import main
from kivo_e2e.waiting import scaled, wait_until

PAGE_BODY = """
<div id="deep" data-lumen-drag-region="deep" style="height:120px;background:#234">
  <span id="deep-text">drag me</span>
  <button id="deep-button">button</button>
  <span id="deep-role" role="button">role</span>
  <div id="off" data-lumen-drag-region="false" style="height:30px;background:#432">off</div>
</div>
<div id="own" data-lumen-drag-region style="padding:30px;background:#243">
  <span id="own-child">child</span>
</div>
<div id="plain" style="height:60px">no region</div>
"""

DRAG_REFUSED = "Command plugin:window|start_dragging not allowed by ACL"
ZOOM_REFUSED = "Command plugin:webview|set_webview_zoom not allowed by ACL"
MAXIMIZED = {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"}


class WindowScriptsTest(bridge_driver.OneProgramPageTest):
    """One program for every case, each with a fresh document and the window
    restored to its size: a case may leave it maximised."""

    last_press = None

    def start(self):
        proc, type(self).wid = self.launch_and_wait_for_window()
        return proc

    def setUp(self):
        super().setUp()
        if self.maximized():
            self.display.set_maximized(self.wid, False)
            wait_until(lambda: not self.maximized(), scaled(10), "the window restored")
            wait_until(self.page_fills_the_window, scaled(10), "the page at the restored size")
        self.page.value("""(() => {
            document.body.innerHTML = %s;
            document.body.style.margin = '0';
            window.rejections = [];
            window.addEventListener('unhandledrejection', (e) => window.rejections.push(String(e.reason)));
            window.mousedowns = 0;
            document.addEventListener('mousedown', () => window.mousedowns++);
            // Each call the page scripts make, with the kind of answer it got.
            window.calls = [];
            const fetch = window.fetch;
            window.fetch = (url, init) => {
                const answered = fetch(url, init);
                if (String(url).startsWith('ipc:')) {
                    const call = {command: decodeURIComponent(new URL(String(url)).pathname.slice(1)), answer: null};
                    window.calls.push(call);
                    answered.then((r) => { call.answer = r.headers.get('Lumen-Response'); },
                                  () => { call.answer = 'failed'; });
                }
                return answered;
            };
            return true;
        })()""" % repr(PAGE_BODY))
        self.display.activate(self.wid)

    def maximized(self):
        return MAXIMIZED <= self.display.wm_state(self.wid)

    def center(self, element_id):
        """The element's centre on the screen, in the desktop's pixels."""
        rect = self.page.value(
            "(() => { const r = document.getElementById(%r).getBoundingClientRect(); "
            "return {x: r.left + r.width / 2, y: r.top + r.height / 2, w: r.width, h: r.height}; })()"
            % element_id)
        self.assertGreater(rect["w"], 0, element_id)
        origin = self.display.geometry(self.wid)
        return int(origin["x"] + rect["x"]), int(origin["y"] + rect["y"])

    def click(self, element_id, times=1, at=None):
        x, y = at or self.center(element_id)
        # Presses near the previous ones in the window, closer together than
        # the double-click time, would count on from them (a third click, a
        # fourth...). Moved by more than the double-click distance (5 pixels
        # unless the desktop says otherwise) they start a count of their own,
        # however soon they come.
        origin = self.display.geometry(self.wid)
        inside = (x - origin["x"], y - origin["y"])
        # (The last press is the class's: the previous case's may be as near.)
        last = type(self).last_press
        if last and all(abs(a - b) <= 8 for a, b in zip(inside, last)):
            step = 9 if inside[0] >= last[0] else -9
            x, inside = x + step, (inside[0] + step, inside[1])
        type(self).last_press = inside
        before = self.page.value("window.mousedowns")
        self.display.pointer_move(x, y)
        self.display.click(times=times)
        # The page has seen the presses before anything is judged.
        wait_until(lambda: self.page.value("window.mousedowns") >= before + times, scaled(10),
                   "%d presses on %s" % (times, element_id))

    def rejections(self):
        return self.page.value("window.rejections")

    def settle(self):
        """Waits until every call the page scripts made has been answered
        and each refusal among them has reached the page as a rejection;
        returns the calls as (command, answer).

        A press makes its call while the page handles it, so once the test
        has seen the press, the call is in the list."""
        def answered():
            calls = self.page.value("window.calls")
            refused = [c for c in calls if c["answer"] == "error"]
            if any(c["answer"] is None for c in calls) or len(self.rejections()) < len(refused):
                return None
            return {"calls": [(c["command"], c["answer"]) for c in calls]}
        return wait_until(answered, scaled(10), "the answers to the page scripts' calls")["calls"]

    def page_fills_the_window(self):
        """Whether the page has been laid out at the window's new size: a
        press before that may land on the page as it was."""
        inner = self.display.geometry(self.wid)
        return self.page.value("[window.innerWidth, window.innerHeight]") == [inner["width"], inner["height"]]

    def test_double_click_on_a_region_toggles_maximisation(self):
        self.assertFalse(self.maximized())
        self.click("deep-text", times=2)
        wait_until(self.maximized, scaled(10), "the window maximised")
        wait_until(self.page_fills_the_window, scaled(10), "the page at the maximised size")
        self.click("deep-text", times=2)
        wait_until(lambda: not self.maximized(), scaled(10), "the window restored")
        # The first press of each double click is a single click: a refused drag.
        drag, toggle = "plugin:window|start_dragging", "plugin:window|internal_toggle_maximize"
        self.assertEqual(self.settle(), [(drag, "error"), (toggle, "ok")] * 2)
        self.assertEqual(self.rejections(), [DRAG_REFUSED] * 2)

    def test_single_click_drag_is_refused_and_the_window_stays(self):
        before = self.display.geometry(self.wid)
        self.click("deep-text")
        wait_until(lambda: DRAG_REFUSED in self.rejections(), scaled(10), "the refused drag")
        self.assertEqual(self.display.geometry(self.wid), before)

    def test_presses_outside_regions_do_nothing(self):
        cases = ["deep-button", "deep-role", "off", "own-child", "plain"]
        for element_id in cases:
            with self.subTest(element=element_id):
                self.click(element_id, times=2)
                self.assertEqual(self.settle(), [], element_id)
                self.assertEqual(self.rejections(), [], element_id)
                self.assertFalse(self.maximized(), element_id)

    def test_an_element_region_counts_only_on_the_element_itself(self):
        x, y = self.center("own")
        rect = self.page.value("(() => { const r = document.getElementById('own').getBoundingClientRect(); "
                               "return {top: r.top}; })()")
        origin = self.display.geometry(self.wid)
        # In the padding above the child: the element itself.
        self.click("own", times=2, at=(x, int(origin["y"] + rect["top"] + 8)))
        wait_until(self.maximized, scaled(10), "the window maximised")

    def test_zoom_keys_are_refused_and_the_zoom_stays(self):
        width = self.page.value("window.innerWidth")
        self.display.pointer_move(*self.center("plain"))
        self.display.click()  # keyboard focus into the page
        for keys in ("ctrl+equal", "ctrl+minus", "ctrl+0"):
            self.display.keys(keys)
        self.display.click(4, "ctrl")
        wait_until(lambda: self.rejections().count(ZOOM_REFUSED) >= 4, scaled(10), "four refused zoom calls")
        self.assertEqual(self.settle(), [("plugin:webview|set_webview_zoom", "error")] * 4)
        self.assertEqual(set(self.rejections()), {ZOOM_REFUSED})
        self.assertEqual(self.page.value("window.innerWidth"), width)


if __name__ == "__main__":
    main()
