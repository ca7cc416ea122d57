#!/usr/bin/python3
"""Page calls over the "ipc" custom scheme, as the hosted page makes them."""

import json

import bridge_driver
from kivo_e2e.testcase import main
from kivo_e2e.waiting import wait_until
from bridge_driver import invoke

IPC_URL = "ipc://localhost/plugin%3Aapp%7Cversion"


# The start-up steps as the start-up trace names them, in the order a start
# takes them: the integration services and the bus name before the loop, the
# window before the setup step, the page's bytes after the window.
STARTUP_ORDER = ["main entered", "context built", "event loop created", "services registered",
                 "indicator library loaded", "configured tray built", "bus name owned", "start-up hooks run",
                 "loop running", "web context created", "window created", "deep-link schemes registered",
                 "shell tray built"]
PAGE_ORDER = ["web process launched", "first byte of the page", "DOMContentLoaded"]


class BridgeInvokeTest(bridge_driver.OneProgramPageTest):

    def start(self):
        # Traced: the trace's lines are one case's subject, and its marks
        # cost the other cases nothing they could see.
        return self.launch(env={"KIVO_TRACE_STARTUP": "1"})

    def raw_ipc(self, method="POST", headers=None, body=None, document=True):
        """A hand-made request to the scheme from the page's own document
        (its token in the address unless `document` is false); returns
        status, headers, body."""
        options = {"method": method, "headers": headers or {}}
        if body is not None:
            options["body"] = body
        return self.page.value(
            "(() => { const url = %s + (%s ? '?' + window.__LUMEN_INTERNALS__.documentToken : ''); "
            "return fetch(url, %s).then(async (r) => ({status: r.status, body: await r.text(), "
            "type: r.headers.get('Content-Type'), response: r.headers.get('Lumen-Response')})) })()"
            % (json.dumps(IPC_URL), json.dumps(document), json.dumps(options)))

    def test_startup_trace_marks_each_step_once_in_order(self):
        # The page's report and the trace's own message both leave at
        # DOMContentLoaded; the line may come a moment later.
        wait_until(lambda: "DOMContentLoaded" in self.proc.stderr(), 30, "the DOMContentLoaded mark")
        times = {}
        for line in self.proc.stderr().splitlines():
            if line.startswith("kivo-startup "):
                since_start, monotonic, step = line.split(" ", 3)[1:]
                self.assertNotIn(step, times, "a step written twice")
                times[step] = (float(since_start), float(monotonic))
        self.assertEqual(set(times), set(STARTUP_ORDER + PAGE_ORDER + ["page scripts assembled"]))
        for order in (STARTUP_ORDER, PAGE_ORDER, ["window created", "first byte of the page"]):
            self.assertEqual(sorted(order, key=lambda step: times[step][1]), order)
        # Both columns measure one clock from two origins: the process start,
        # and the clock's own.
        origins = {round(monotonic - since_start) for since_start, monotonic in times.values()}
        self.assertLessEqual(max(origins) - min(origins), 1)
        self.assertGreater(times["main entered"][0], 0)

    def test_page_globals(self):
        globals_ = self.page.value("""(() => {
            const internals = window.__LUMEN_INTERNALS__;
            const d = (o, k) => Object.getOwnPropertyDescriptor(o, k) || {};
            return {
                isLumen: window.isLumen,
                isLumenWritable: !!d(window, 'isLumen').writable,
                isLumenEnumerable: !!d(window, 'isLumen').enumerable,
                ipcFrozen: Object.isFrozen(window.ipc),
                ipcMembers: Object.keys(window.ipc),
                members: Object.getOwnPropertyNames(internals).sort(),
                plugins: typeof internals.plugins,
                metadata: internals.metadata,
                pattern: internals.__LUMEN_PATTERN__.pattern,
                patternFrozen: Object.isFrozen(internals.__LUMEN_PATTERN__),
                invokeWritable: !!d(internals, 'invoke').writable,
                routingFrozen: Object.isFrozen(internals.ipc),
                convert: internals.convertFileSrc('plugin:app|version', 'ipc'),
                convertDefault: internals.convertFileSrc('/a b'),
                eventInternals: typeof window.__LUMEN_EVENT_PLUGIN_INTERNALS__.unregisterListener,
            };
        })()""")
        self.assertIs(globals_["isLumen"], True)
        self.assertFalse(globals_["isLumenWritable"])
        self.assertFalse(globals_["isLumenEnumerable"])
        self.assertTrue(globals_["ipcFrozen"])
        self.assertEqual(globals_["ipcMembers"], ["postMessage"])
        for member in ("postMessage", "metadata", "__LUMEN_PATTERN__", "ipc", "convertFileSrc",
                       "transformCallback", "unregisterCallback", "runCallback", "callbacks", "invoke",
                       "plugins"):
            self.assertIn(member, globals_["members"])
        self.assertEqual(globals_["metadata"], {"currentWindow": {"label": "main"},
                                                "currentWebview": {"label": "main"}})
        self.assertEqual(globals_["pattern"], "brownfield")
        self.assertTrue(globals_["patternFrozen"])
        self.assertFalse(globals_["invokeWritable"])
        self.assertTrue(globals_["routingFrozen"])
        self.assertEqual(globals_["convert"], IPC_URL)
        self.assertEqual(globals_["convertDefault"], "asset://localhost/%2Fa%20b")
        self.assertEqual(globals_["eventInternals"], "function")

    def invoke_watching_fetch(self, cmd):
        """Invokes `cmd` and returns its outcome with the scheme's answer."""
        return self.page.value("""(async () => {
            const original = window.fetch;
            let seen = null;
            window.fetch = (...args) => original(...args).then((r) => {
                seen = {url: String(args[0]), status: r.status, type: r.headers.get('Content-Type'),
                        response: r.headers.get('Lumen-Response')};
                return r;
            });
            try {
                const value = await window.__LUMEN_INTERNALS__.invoke(%s).then(
                    (v) => ({ok: v}), (e) => ({error: e}));
                return {...value, seen};
            } finally {
                window.fetch = original;
            }
        })()""" % json.dumps(cmd))

    def test_invoke_answers_over_the_custom_scheme(self):
        answer = self.invoke_watching_fetch("plugin:app|version")
        self.assertEqual(answer["ok"], "0.1.10")
        # The address is convertFileSrc's, with the calling document's token as its query.
        token = self.page.value("window.__LUMEN_INTERNALS__.documentToken")
        self.assertEqual(answer["seen"], {"url": IPC_URL + "?" + token, "status": 200, "type": "application/json",
                                          "response": "ok"})
        refused = self.invoke_watching_fetch("plugin:window|close")
        self.assertEqual(refused["error"], "Command plugin:window|close not allowed by ACL")
        self.assertEqual((refused["seen"]["status"], refused["seen"]["type"], refused["seen"]["response"]),
                         (200, "application/json", "error"))
        # Nothing fell back to the message handler.
        entries = self.page.value("window.consoleEntries")
        self.assertFalse([e for e in entries if "postMessage interface" in e["text"]], entries)

    def test_invoke_clears_both_callback_ids_whatever_the_answer(self):
        # The page may have calls of its own in flight (the notification
        # script asks for its permission as the document starts), so the
        # check follows the ids of the calls made here, read from the headers
        # that carry them, rather than the size of the whole table.
        seen = self.page.value("""(async () => {
            const internals = window.__LUMEN_INTERNALS__;
            const ids = () => [...internals.callbacks.keys()];
            const original = window.fetch;
            const sent = [];
            window.fetch = (url, init) => {
                const headers = new Request(url, init).headers;
                sent.push([Number(headers.get('Lumen-Callback')), Number(headers.get('Lumen-Error'))]);
                return original(url, init);
            };
            try {
                const other = internals.invoke('plugin:notification|is_permission_granted');
                const start = ids();
                const answered = internals.invoke('plugin:app|version');
                const duringOk = ids();
                await answered;
                const afterOk = ids();
                const refused = internals.invoke('plugin:window|close').catch(() => null);
                const duringError = ids();
                await refused;
                const afterError = ids();
                await other;
                return {start, duringOk, afterOk, duringError, afterError, sent, end: ids()};
            } finally {
                window.fetch = original;
            }
        })()""")
        other, ok, error = seen["sent"]
        for call in (ok, error):
            self.assertEqual(len(set(call)), 2, seen)
        # Each call adds exactly its two ids and nothing else ...
        self.assertEqual(sorted(seen["duringOk"]), sorted(seen["start"] + ok), seen)
        self.assertEqual(sorted(seen["duringError"]), sorted(seen["afterOk"] + error), seen)
        # ... and its answer, a value or an error, takes both away.
        self.assertFalse(set(ok) & set(seen["afterOk"]), seen)
        self.assertFalse(set(error) & set(seen["afterError"]), seen)
        # Once every call made here has answered, no id of any is left and
        # nothing was added besides.
        self.assertFalse(set(other + ok + error) & set(seen["end"]), seen)
        self.assertLessEqual(set(seen["end"]), set(seen["start"]), seen)

    def test_a_throwing_callback_reaches_the_console(self):
        # A page may post its own message with callbacks it registered; when
        # one throws, the error is logged and later calls still answer.
        # The error is logged in the same turn that ran the callback, before
        # anything that waits for the callback goes on.
        result = self.page.value("""(async () => {
            const internals = window.__LUMEN_INTERNALS__;
            let called = false;
            let ran;
            const callbackRan = new Promise((resolve) => { ran = resolve; });
            const callback = internals.transformCallback(() => {
                called = true;
                ran();
                throw new Error('callback broke');
            }, true);
            const error = internals.transformCallback(() => {}, true);
            internals.postMessage({cmd: 'plugin:app|version', callback, error, payload: {}});
            await callbackRan;
            return {called, next: await internals.invoke('plugin:app|version')};
        })()""")
        self.assertEqual(result, {"called": True, "next": "0.1.10"})
        errors = [e for e in self.page.value("window.consoleEntries") if e["level"] == "error"]
        self.assertEqual([e["text"] for e in errors], ["callback broke"])

    def test_request_headers_as_the_page_sends_them(self):
        # The request as fetch receives it: without caller headers and with
        # caller headers that clash with the bridge's own (case differs).
        sent = self.page.value("""(async () => {
            const original = window.fetch;
            const seen = [];
            window.fetch = (url, init) => {
                const request = new Request(url, init);
                seen.push({method: request.method, headers: [...request.headers], url: request.url,
                           key: request.headers.get('Lumen-Invoke-Key')});
                return original(url, init);
            };
            try {
                const internals = window.__LUMEN_INTERNALS__;
                await internals.invoke('plugin:app|version');
                await internals.invoke('plugin:app|version', {}, {headers: {'content-type': 'text/x',
                                                                           'lumen-callback': '5',
                                                                           'X-Extra': 'a b'}});
                await internals.invoke('plugin:app|version', {}, {headers: [['X-Pair', '1']]});
                return seen;
            } finally {
                window.fetch = original;
            }
        })()""")
        self.assertEqual(len(sent), 3)
        for request in sent:
            names = [name for name, _ in request["headers"]]
            values = dict(request["headers"])
            self.assertEqual(request["method"], "POST")
            self.assertEqual(values["content-type"], "application/json")
            self.assertRegex(values["lumen-callback"], r"^\d+$")
            self.assertRegex(values["lumen-error"], r"^\d+$")
            self.assertNotEqual(values["lumen-callback"], values["lumen-error"])
            self.assertEqual(len(values["lumen-invoke-key"]), 20)
            self.assertEqual(len(names), len(set(names)), names)
        self.assertEqual(sorted(dict(sent[0]["headers"])),
                         ["content-type", "lumen-callback", "lumen-error", "lumen-invoke-key"])
        # Every call names the document that makes it, always by the same token.
        token = self.page.value("window.__LUMEN_INTERNALS__.documentToken")
        self.assertRegex(token, r"^[0-9a-f]{32}$")
        self.assertEqual({r["url"] for r in sent}, {IPC_URL + "?" + token})
        # The bridge's values replace the caller's, other caller headers stay.
        self.assertNotEqual(dict(sent[1]["headers"])["lumen-callback"], "5")
        self.assertEqual(dict(sent[1]["headers"])["x-extra"], "a b")
        self.assertEqual(dict(sent[2]["headers"])["x-pair"], "1")

    def test_payload_encoding(self):
        # The body and content type fetch receives for each kind of payload.
        sent = self.page.value("""(async () => {
            const original = window.fetch;
            const seen = [];
            window.fetch = (url, init) => {
                const body = init.body;
                seen.push({type: new Headers(init.headers).get('Content-Type'),
                           body: typeof body === 'string' ? body
                                 : Array.from(body instanceof ArrayBuffer ? new Uint8Array(body) : body)});
                return original(url, init);
            };
            const hidden = (object, key, value) => Object.defineProperty(object, key, {value});
            try {
                const invoke = window.__LUMEN_INTERNALS__.invoke;
                const payloads = [
                    undefined,
                    {},
                    Object.create(null),
                    {m: new Map([['a', 1]]), u: new Uint8Array([1, 2]), b: new Uint8Array([3]).buffer,
                     c: {__LUMEN_TO_IPC_KEY__() { return 'converted'; }}},
                    hidden({}, 'toJSON', () => ({via: 'toJSON'})),
                    hidden({}, '__LUMEN_TO_IPC_KEY__', () => ({via: 'ipc key'})),
                    Object.create({inherited: 1}),
                    new Uint8Array([1, 2]),
                    [7, 8],
                    // Plain data, which goes without the replacer, and values
                    // deep inside it that still need it.
                    {n: [1, 'a', null, undefined, true, -0, 1.5, [2, {x: 3}]], s: 'x', e: [], o: {}},
                    {deep: [[{m: new Map([['q', 1]])}]]},
                    {d: {toJSON: () => new Map([['k', 2]])}},
                    {get g() { return new Map([['z', 1]]); }},
                    {t: new Date(0), f: () => 1},
                    {a: Object.assign([1, 2], {toJSON: () => 'array toJSON'})},
                    {u: new Uint8Array([1, 2]), n: [5, new Uint8Array([3]).buffer], ['__proto__']: 1},
                    {b: 0, u: new Uint8Array(0), 1: 'one', x: {s: new Uint8Array([255])}},
                ];
                for (const payload of payloads) {
                    await (payload === undefined ? invoke('plugin:app|version')
                                                 : invoke('plugin:app|version', payload)).catch(() => null);
                }
                return seen;
            } finally {
                window.fetch = original;
            }
        })()""")
        json_type, raw_type = "application/json", "application/octet-stream"
        self.assertEqual(sent, [
            {"type": json_type, "body": "{}"},
            {"type": json_type, "body": "{}"},
            {"type": json_type, "body": "{}"},
            {"type": json_type, "body": '{"m":{"a":1},"u":[1,2],"b":[3],"c":"converted"}'},
            {"type": json_type, "body": '{"via":"toJSON"}'},
            {"type": json_type, "body": '{"via":"ipc key"}'},
            {"type": json_type, "body": "{}"},
            {"type": raw_type, "body": [1, 2]},
            {"type": raw_type, "body": [7, 8]},
        ] + [{"type": json_type, "body": body} for body in (
            '{"n":[1,"a",null,null,true,0,1.5,[2,{"x":3}]],"s":"x","e":[],"o":{}}',
            '{"deep":[[{"m":{"q":1}}]]}',
            '{"d":{"k":2}}',
            '{"g":{"z":1}}',
            '{"t":"1970-01-01T00:00:00.000Z"}',
            '{"a":"array toJSON"}',
            '{"u":[1,2],"n":[5,[3]],"__proto__":1}',
            '{"1":"one","b":0,"u":[],"x":{"s":[255]}}',
        )])

    def test_refused_and_unknown_commands(self):
        cases = [
            ("plugin:window|close", "Command plugin:window|close not allowed by ACL"),
            ("plugin:window|start_dragging", "Command plugin:window|start_dragging not allowed by ACL"),
            ("plugin:webview|set_webview_zoom", "Command plugin:webview|set_webview_zoom not allowed by ACL"),
            ("plugin:os|hostname", "Command plugin:os|hostname not allowed by ACL"),
            ("plugin:nosuch|thing", "Command plugin:nosuch|thing not allowed by ACL"),
            ("version", "Command version not found"),
            ("plugin:app|register_listener", "Command register_listener not found"),
            ("plugin:__LUMEN_CHANNEL__|fetch", "missing channel id header"),
        ]
        for command, text in cases:
            with self.subTest(command=command):
                self.assertEqual(self.page.rejection(invoke(command)), text)
        self.assertEqual(
            self.page.rejection(invoke("plugin:__LUMEN_CHANNEL__|fetch", None,
                                       {"headers": {"Lumen-Channel-Id": "77"}})),
            "data not found")

    def test_argument_errors(self):
        self.assertEqual(
            self.page.rejection(invoke("plugin:event|listen", {"event": "a b", "target": {"kind": "Any"},
                                                               "handler": 1})),
            "invalid args `event` for command `listen`: Event name must include only alphanumeric "
            "characters, `-`, `/`, `:` and `_`.")
        self.assertEqual(
            self.page.rejection(invoke("plugin:event|unlisten", {"event": "ping"})),
            "invalid args `eventId` for command `unlisten`: command unlisten missing required key eventId")
        self.assertEqual(
            self.page.rejection("window.__LUMEN_INTERNALS__.invoke('plugin:event|emit', new Uint8Array([1]))"),
            "invalid args `event` for command `emit`: command emit expected a value for key event but "
            "the IPC call used a bytes payload")
        self.assertRegex(
            self.page.rejection(invoke("plugin:event|emit_to", {"event": "x", "target": {"kind": "Nope"}})),
            r"^invalid args `target` for command `emit_to`: unknown variant `Nope`")

    def test_bad_requests_on_the_scheme(self):
        # The body is only read for a call with the right key, so the case
        # that gets that far needs the page's key.
        key = self.page.value(bridge_driver.READ_INVOKE_KEY)
        good = {"Content-Type": "application/json", "Lumen-Callback": "1", "Lumen-Error": "2",
                "Lumen-Invoke-Key": key}
        cases = [
            ("callback not a number", dict(good, **{"Lumen-Callback": "abc"}), None,
             "Lumen callback header value must be a numeric string"),
            ("missing error header", {k: v for k, v in good.items() if k != "Lumen-Error"}, None,
             "missing Lumen-Error header"),
            ("missing key", {k: v for k, v in good.items() if k != "Lumen-Invoke-Key"}, None,
             "missing Lumen-Invoke-Key header"),
            ("bad JSON", good, "{", None),
            ("text/html", dict(good, **{"Content-Type": "text/html"}), None,
             "content type text/html is not implemented"),
        ]
        for name, headers, body, text in cases:
            with self.subTest(name):
                answer = self.raw_ipc(headers=headers, body=body)
                if text is None:
                    self.assertEqual((answer["status"], answer["type"]), (500, "text/plain"))
                    self.assertIn("parse error", answer["body"])
                    continue
                self.assertEqual((answer["status"], answer["body"], answer["type"]), (500, text, "text/plain"))
        nameless = self.raw_ipc(headers=good, document=False)
        self.assertEqual((nameless["status"], nameless["body"]), (500, "missing document token"))
        get = self.raw_ipc(method="GET")
        self.assertEqual((get["status"], get["body"]), (405, "only POST and OPTIONS are allowed"))
        self.assertTrue(self.proc.running)

    def test_wrong_invoke_key_gets_no_answer(self):
        # No response of any kind: the request fails as if the network had,
        # which also lets the engine drop it at once (one left hanging never
        # settles, and the wait for the page's outcome runs out).
        headers = {"Content-Type": "application/json", "Lumen-Callback": "1", "Lumen-Error": "2",
                   "Lumen-Invoke-Key": "WRONGKEY"}
        outcome = self.page.value(
            "(() => { const url = %s + '?' + window.__LUMEN_INTERNALS__.documentToken;"
            " return fetch(url, {method: 'POST', headers: %s}).then(() => 'answered', () => 'failed') })()"
            % (json.dumps(IPC_URL), json.dumps(headers)))
        self.assertEqual(outcome, "failed")
        lines = [l for l in self.proc.stderr().splitlines() if "__LUMEN_INVOKE_KEY__" in l]
        self.assertEqual(lines, ["__LUMEN_INVOKE_KEY__ expected <redacted> but received WRONGKEY"])
        # The page keeps working.
        self.assertEqual(self.page.value(invoke("plugin:app|version")), "0.1.10")

    def test_large_binary_round_trip_is_refused_only_by_acl(self):
        # A 4 MiB raw body reaches dispatch intact: the event service reads
        # its arguments from a JSON object, so bytes give the argument error.
        self.assertRegex(
            self.page.rejection("window.__LUMEN_INTERNALS__.invoke('plugin:event|emit', "
                                "new Uint8Array(4 * 1024 * 1024))", timeout=60),
            "bytes payload$")

    def test_a_large_call_is_answered_before_the_calls_sent_after_it(self):
        # Its 4 MiB body is parsed on a worker; a small call sent right after
        # it, answered on the main thread, still waits for it.
        order = self.page.value(
            "(async () => { const bridge = window.__LUMEN_INTERNALS__; const order = [];"
            " const large = bridge.invoke('plugin:event|emit', {event: 'large', payload: 'x'.repeat(4 << 20)})"
            ".then(() => order.push('large'));"
            " const small = bridge.invoke('plugin:app|version').then(() => order.push('small'));"
            " await Promise.all([large, small]); return order })()", timeout=60)
        self.assertEqual(order, ["large", "small"])


if __name__ == "__main__":
    main()
