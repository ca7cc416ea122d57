#!/usr/bin/python3
"""Page calls over the script message handler, when a content-security rule
keeps the page from fetching the custom scheme."""

import json

import bridge_driver
from kivo_e2e.testcase import main
from kivo_e2e.waiting import wait_until

WARNING = "IPC custom protocol failed, Lumen will now use the postMessage interface instead"


class BridgeFallbackTest(bridge_driver.OneProgramPageTest):

    page_headers = {"Content-Security-Policy": "connect-src 'self'"}

    def test_calls_fall_back_and_stay_there(self):
        # One snippet, so the calls and the console they wrote to are those of
        # one document, whatever the test server's long polls are doing.
        outcome = self.page.value("""(async () => {
            const internals = window.__LUMEN_INTERNALS__;
            const warnings = () => window.consoleEntries.filter((e) => e.text.startsWith(%s)).length;
            const settle = (call) => call.then((value) => ({value}), (e) => ({rejection: String(e)}));
            const first = await settle(internals.invoke('plugin:app|version'));
            const afterFirst = warnings();
            const refused = await settle(internals.invoke('plugin:window|close'));
            const missing = await settle(internals.invoke('nothing'));
            const again = await settle(internals.invoke('plugin:app|version'));
            return {first, afterFirst, refused, missing, again, atEnd: warnings()};
        })()""" % json.dumps(WARNING))
        self.assertEqual(outcome, {
            "first": {"value": "0.1.10"},
            "afterFirst": 1,
            "refused": {"rejection": "Command plugin:window|close not allowed by ACL"},
            "missing": {"rejection": "Command nothing not found"},
            "again": {"value": "0.1.10"},
            # One failed fetch switches the page over for good.
            "atEnd": 1,
        })

    def test_events_over_the_fallback(self):
        # The shell delivers events in the order they were emitted, so the
        # second one arriving means the first has arrived, once.
        received = self.page.value("""(async () => {
            const internals = window.__LUMEN_INTERNALS__;
            const got = [];
            let last;
            const lastArrived = new Promise((resolve) => { last = resolve; });
            const id = await internals.invoke('plugin:event|listen', {
                event: 'ping', target: {kind: 'Any'},
                handler: internals.transformCallback((e) => { got.push(e); if (e.payload === 'last') last(); }),
            });
            await internals.invoke('plugin:event|emit', {event: 'ping', payload: [1, 2]});
            await internals.invoke('plugin:event|emit', {event: 'ping', payload: 'last'});
            await lastArrived;
            return {id, got};
        })()""")
        self.assertEqual(received["got"], [{"event": "ping", "payload": [1, 2], "id": received["id"]},
                                           {"event": "ping", "payload": "last", "id": received["id"]}])

    def test_unparsable_message_writes_a_console_error(self):
        self.page.value("window.ipc.postMessage('not json'), true")
        errors = wait_until(
            lambda: [e for e in self.page.value("window.consoleEntries") if e["level"] == "error"],
            20, "a console error")
        self.assertIn("parse error", errors[0]["text"])
        self.assertTrue(self.proc.running)

    def test_wrong_key_in_a_message_gets_no_answer(self):
        self.page.value("window.ipc.postMessage(JSON.stringify({cmd: 'plugin:app|version', callback: 1, "
                        "error: 2, payload: {}, options: {}, __LUMEN_INVOKE_KEY__: 'bad\\u001bkey'})), true")
        line = wait_until(
            lambda: [l for l in self.proc.stderr().splitlines() if "__LUMEN_INVOKE_KEY__" in l], 20,
            "the mismatch line")
        self.assertEqual(line, ["__LUMEN_INVOKE_KEY__ expected <redacted> but received bad\\x1bkey"])


if __name__ == "__main__":
    main()
