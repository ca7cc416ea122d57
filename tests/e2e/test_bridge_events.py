#!/usr/bin/python3
"""Events between the page and the shell: listen, emit, emit_to, unlisten,
close requests, and listeners of a document that is gone."""

import json
import time

import bridge_driver
from kivo_e2e.testcase import KivoTestCase, main
from kivo_e2e.waiting import wait_until

SETUP = """(() => {
    window.received = [];
    window.listenTo = (event, target, tag) => window.__LUMEN_INTERNALS__.invoke('plugin:event|listen', {
        event, target,
        handler: window.__LUMEN_INTERNALS__.transformCallback((e) => window.received.push({tag, ...e})),
    });
    return true;
})()"""
SENTINEL = "kivo-test-sentinel"


class EventHelpers:
    """Listening and waiting for deliveries in the driver page."""

    def listen(self, event, target, tag):
        return self.page.value("window.listenTo(%s, %s, %s)"
                               % (json.dumps(event), json.dumps(target), json.dumps(tag)))

    def received_after(self, snippet, count, timeout=20):
        """Runs `snippet`, then waits until `count` deliveries have arrived."""
        self.page.value(snippet)
        return wait_until(
            lambda: (lambda r: r if len(r) >= count else None)(self.page.value("window.received")),
            timeout, "%d deliveries" % count)

    def settle(self):
        """Waits until every delivery the shell has sent so far has arrived,
        and leaves window.received without the sentinel it takes.

        The shell sends deliveries to the page in order, so a sentinel event
        emitted now arrives after any stray delivery of what came before."""
        if not self.sentinel_listener:
            self.sentinel_listener = self.listen(SENTINEL, {"kind": "Any"}, "sentinel")
        self.sentinels += 1
        self.page.value(bridge_driver.invoke("plugin:event|emit", {"event": SENTINEL, "payload": self.sentinels}))
        wait_until(lambda: any(r["tag"] == "sentinel" and r["payload"] == self.sentinels
                               for r in self.page.value("window.received")), 20, "the sentinel event")
        self.page.value("window.received = window.received.filter((r) => r.tag !== 'sentinel'), true")


class BridgeEventsTest(EventHelpers, bridge_driver.OneProgramPageTest):
    """Deliveries in one document; each case's document is fresh."""

    def setUp(self):
        super().setUp()
        self.sentinel_listener = None
        self.sentinels = 0
        self.page.value(SETUP)

    def test_page_hears_its_own_event(self):
        event_id = self.listen("ping", {"kind": "Any"}, "any")
        self.assertIsInstance(event_id, int)
        received = self.received_after(
            bridge_driver.invoke("plugin:event|emit", {"event": "ping", "payload": {"n": 1}}), 1)
        self.assertEqual(received, [{"tag": "any", "event": "ping", "payload": {"n": 1}, "id": event_id}])

    def test_long_lists_of_bytes_arrive_as_sent(self):
        # Lists this long travel packed inside the shell; listeners get numbers.
        event_id = self.listen("bytes", {"kind": "Any"}, "any")
        payload = {"pixels": [i & 255 for i in range(3000)], "nested": [[1, 2], list(range(256)) * 5]}
        received = self.received_after(
            bridge_driver.invoke("plugin:event|emit", {"event": "bytes", "payload": payload}), 1)
        self.assertEqual(received, [{"tag": "any", "event": "bytes", "payload": payload, "id": event_id}])

    def test_emit_to_filters_by_addressee(self):
        ids = {
            "any": self.listen("x", {"kind": "Any"}, "any"),
            "window": self.listen("x", {"kind": "Window", "label": "main"}, "window"),
            "webview": self.listen("x", {"kind": "Webview", "label": "main"}, "webview"),
            "webviewWindow": self.listen("x", {"kind": "WebviewWindow", "label": "main"}, "webviewWindow"),
            "other": self.listen("x", {"kind": "Window", "label": "other"}, "other"),
        }
        cases = [
            ({"kind": "Window", "label": "main"}, {"any", "window"}),
            ({"kind": "AnyLabel", "label": "main"}, {"any", "window", "webview", "webviewWindow"}),
            ({"kind": "Any"}, set(ids)),
            ({"kind": "App"}, {"any"}),
        ]
        for target, expected in cases:
            with self.subTest(target=target):
                self.page.value("window.received.length = 0")
                received = self.received_after(
                    bridge_driver.invoke("plugin:event|emit_to", {"target": target, "event": "x"}),
                    len(expected))
                self.settle()
                received = self.page.value("window.received")
                self.assertEqual({r["tag"] for r in received}, expected)
                self.assertTrue(all(r["id"] == ids[r["tag"]] and r["payload"] is None for r in received))

    def test_unlisten_stops_deliveries(self):
        event_id = self.listen("ping", {"kind": "Any"}, "any")
        # Only the shell side is removed; the page's handler stays, so a
        # delivery naming the id would still reach it.
        self.assertIsNone(self.page.value(bridge_driver.invoke(
            "plugin:event|unlisten", {"event": "ping", "eventId": event_id})))
        self.page.value(bridge_driver.invoke("plugin:event|emit", {"event": "ping"}))
        self.settle()
        self.assertEqual(self.page.value("window.received"), [])


class BridgeEventsProgramTest(EventHelpers, KivoTestCase):
    """Cases that change the window, end the program or need its first
    listener ids: a program each."""

    def setUp(self):
        super().setUp()
        self.sentinel_listener = None
        self.sentinels = 0
        self.page = bridge_driver.PageDriver(self.server)
        self.proc, self.wid = self.launch_and_wait_for_window()
        self.page.wait_for_page()
        self.page.value(SETUP)

    def test_window_geometry_events(self):
        self.listen("lumen://resize", {"kind": "Window", "label": "main"}, "resize")
        self.listen("lumen://resize", {"kind": "WebviewWindow", "label": "main"}, "not-addressed")
        self.display.resize(self.wid, 1000, 700)
        received = wait_until(
            lambda: [r for r in self.page.value("window.received")
                     if r["payload"] == {"width": 1000, "height": 700}],
            20, "a resize event for 1000x700")
        self.assertEqual({r["tag"] for r in received}, {"resize"})
        self.assertEqual(received[0]["event"], "lumen://resize")

    def test_close_request_with_listener_keeps_window_open(self):
        self.listen("lumen://close-requested", {"kind": "Window", "label": "main"}, "close")
        self.display.close_via_wm(self.wid)
        received = wait_until(lambda: self.page.value("window.received"), 20, "the close request")
        self.assertEqual([(r["tag"], r["event"], r["payload"]) for r in received],
                         [("close", "lumen://close-requested", None)])
        # A second close request, made after the first was handled, comes
        # the same way: the window it closes is still there and still asks.
        self.display.close_via_wm(self.wid)
        received = wait_until(lambda: (lambda r: r if len(r) == 2 else None)(self.page.value("window.received")),
                              20, "the second close request")
        self.assertEqual([r["event"] for r in received], ["lumen://close-requested"] * 2)
        self.assertTrue(self.proc.running, self.proc.stderr())
        self.assertTrue(self.display.windows(pid=self.proc.pid, name="^KIVO$"))

    def test_listeners_of_a_reloaded_page_no_longer_hold_the_window(self):
        self.listen("lumen://close-requested", {"kind": "Window", "label": "main"}, "close")
        since = time.monotonic()
        # The document goes with the snippet, and its report may go with it.
        self.page.start_js("location.reload()")
        self.page.wait_for_page(since=since)
        # The new document listens for something else; a listen it sends
        # right away must survive the commit check.
        self.page.value(SETUP)
        new_id = self.listen("ping", {"kind": "Any"}, "fresh")
        received = self.received_after(bridge_driver.invoke("plugin:event|emit", {"event": "ping"}), 1)
        self.assertEqual([r["id"] for r in received], [new_id])
        self.display.close_via_wm(self.wid)
        self.assertExitStatus(self.proc, 0)

    def test_unlisten_refuses_ids_that_are_not_u32(self):
        # The first ids the process hands out: wrapped or rounded into a u32,
        # 4294967296 would name the first listener and 1.5 or true the second.
        ids = [self.listen("ping", {"kind": "Any"}, tag) for tag in ("first", "second")]
        self.assertEqual(ids, [0, 1])
        cases = [
            (-1, "invalid value: integer `-1`, expected u32"),
            (1.5, "invalid type: floating point `1.5`, expected u32"),
            (True, "invalid type: boolean `true`, expected u32"),
            (4294967296, "invalid value: integer `4294967296`, expected u32"),
        ]
        for event_id, detail in cases:
            with self.subTest(eventId=event_id):
                self.assertEqual(
                    self.page.rejection(bridge_driver.invoke(
                        "plugin:event|unlisten", {"event": "ping", "eventId": event_id})),
                    "invalid args `eventId` for command `unlisten`: " + detail)
        self.received_after(bridge_driver.invoke("plugin:event|emit", {"event": "ping"}), 2)
        self.settle()
        self.assertEqual(sorted(r["tag"] for r in self.page.value("window.received")), ["first", "second"])


if __name__ == "__main__":
    main()
