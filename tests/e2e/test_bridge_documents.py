#!/usr/bin/python3
"""The bridge trusts a document, not a window: only documents of the hosted
origin get the bridge and its key, and answers, events and channel data go
only to the document that asked for them.

The foreign origin is the update host: the same host name as the hosted
application on another port, the closest a foreign page can get."""

import json
import re
import threading
import time
from urllib.parse import parse_qs, quote, urlsplit

import bridge_driver
from kivo_e2e.hosts import HOSTED_HOST, Response, TestServer, UPDATE_HOST
from kivo_e2e.testcase import KivoTestCase, main
from kivo_e2e.waiting import scaled, wait_until
from bridge_driver import invoke

# The payload of a fallback message, as the page's transport writes it.
FALLBACK_MESSAGE = """(key, token, callback, error) => JSON.stringify({
    cmd: 'plugin:deep-link|get_current', callback, error,
    options: {customProtocolIpcBlocked: true}, payload: {},
    __LUMEN_INVOKE_KEY__: key, __LUMEN_DOCUMENT__: token})"""

REPORT = """function report(data) {
    return fetch('%s/report', {method: 'POST', body: JSON.stringify(data), keepalive: true});
}"""

# Posts get_current over the script message handler as fast as it can while
# it leaves for the hosted origin, whose answer is slow; any answer the shell
# evaluates into it is reported.
REDIRECTING_PAGE = """<!doctype html><html><head><meta charset="utf-8"><script>
%(report)s
const params = new URLSearchParams(location.search);
const key = params.get('key');
const message = %(message)s;
Object.defineProperty(window, '__LUMEN_INTERNALS__', {value: {
    runCallback: (id, data) => report({event: 'foreign-answer', id, data}),
}});
let posted = 0;
function post() {
    window.webkit.messageHandlers.ipc.postMessage(message(key, 'f0f0f0f0', 11, 12));
    posted++;
}
document.addEventListener('DOMContentLoaded', () => {
    location.href = params.get('to');
    const timer = setInterval(() => {
        for (let i = 0; i < 5; i++) post();
        if (posted %% 50 === 0) report({event: 'foreign-posted', posted});
    }, 5);
});
</script></head><body>leaving</body></html>"""

# A cross-origin frame given the hosted page's key: it posts get_current over
# the message handler with a token of its own making (the document's token
# lives in the hosted page alone), and fetches it over the scheme with the
# key and, worst case, the hosted document's token as well.
FRAME_PAGE = """<!doctype html><html><head><meta charset="utf-8"><script>
%(report)s
const message = %(message)s;
window.addEventListener('message', async (event) => {
    const {key, token, callback, error} = event.data;
    const handlers = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ipc;
    for (let i = 0; i < 20 && handlers; i++) handlers.postMessage(message(key, 'f0f0f0f0', callback, error));
    let scheme;
    try {
        const r = await fetch('ipc://localhost/plugin%%3Adeep-link%%7Cget_current?' + token, {method: 'POST',
            headers: {'Content-Type': 'application/json', 'Lumen-Callback': String(callback),
                      'Lumen-Error': String(error), 'Lumen-Invoke-Key': key}, body: '{}'});
        scheme = {status: r.status, response: r.headers.get('Lumen-Response'), body: await r.text()};
    } catch (e) {
        scheme = {failed: String(e)};
    }
    report({event: 'frame-done', handlers: !!handlers, scheme});
});
report({event: 'frame-ready'});
</script></head><body>frame</body></html>"""

# A page of another origin: what it can see of the bridge.
PLAIN_FOREIGN_PAGE = """<!doctype html><html><head><meta charset="utf-8"><script>
%(report)s
report({event: 'foreign-page', isLumen: typeof window.isLumen, internals: typeof window.__LUMEN_INTERNALS__,
        listeners: typeof window.__internal_unstable_listeners_function_id__});
</script></head><body>foreign</body></html>"""

# Takes over the listener ids of the hosted page it replaced, then goes Back
# when the test says so: the test holds its request for /go until then. What
# it reported has reached the test before it leaves.
CLAIMING_PAGE = """<!doctype html><html><head><meta charset="utf-8"><script>
%(report)s
const claimed = Object.create(null);
for (let id = 0; id < 256; id++) claimed[id] = {target: {kind: 'Any'}, handlerId: id};
Object.defineProperty(window, '__internal_unstable_listeners_object_id__', {
    value: new Proxy(Object.create(null), {get: () => claimed}),
});
const reports = [];
Object.defineProperty(window, '__internal_unstable_listeners_function_id__', {
    value: (event, ids) => reports.push(report({event: 'foreign-got', delivered: event, ids})),
});
Object.defineProperty(window, '__LUMEN_INTERNALS__', {value: {
    runCallback: (id, data) => reports.push(report({event: 'foreign-got', id, data})),
}});
document.addEventListener('DOMContentLoaded', async () => {
    await report({event: 'claimed'});
    for (;;) {
        const r = await fetch('/go').catch(() => null);
        if (r && r.status === 200) break;
        // Only a failed request comes back at once; pace the retries.
        if (!r) await new Promise((resolve) => setTimeout(resolve, 100));
    }
    await Promise.allSettled(reports);
    history.back();
});
</script></head><body>claiming</body></html>"""

# A hosted page that can enter the back-forward cache: it listens for deep
# links and reports what it hears, then leaves for the claiming page once its
# load is over (a page still loading is not cached).
CACHED_PAGE = """<!doctype html><html><head><meta charset="utf-8"><script>
function report(data) {
    return fetch('/report', {method: 'POST', body: JSON.stringify(data), keepalive: true});
}
window.addEventListener('pageshow', (e) => report({event: 'pageshow', persisted: e.persisted}));
const loaded = new Promise((resolve) => window.addEventListener('load', resolve));
document.addEventListener('DOMContentLoaded', async () => {
    const internals = window.__LUMEN_INTERNALS__;
    const id = await internals.invoke('plugin:event|listen', {
        event: 'deep-link://new-url', target: {kind: 'Any'},
        handler: internals.transformCallback((e) => report({event: 'hosted-got', payload: e.payload})),
    });
    await report({event: 'listening', id});
    await loaded;
    // A task of its own, after the one that ran the load event.
    setTimeout(() => { location.href = '%(claiming)s'; }, 0);
});
</script></head><body>cached</body></html>"""


# A page of another origin that says how tall its viewport is, at once and
# whenever it changes (the window's bar for foreign documents takes its
# height from the web view), and leaves for `to` once the test lets it.
SIZED_FOREIGN_PAGE = """<!doctype html><html><head><meta charset="utf-8"><script>
%(report)s
const size = () => report({event: 'foreign-size', path: location.pathname, height: window.innerHeight});
// A view that shrinks before the document's first layout sends no resize
// event, and the height read while the script runs may be the old one: the
// size is also reported once the document has been laid out.
size();
window.addEventListener('resize', size);
window.addEventListener('load', size);
requestAnimationFrame(() => requestAnimationFrame(size));
const to = new URLSearchParams(location.search).get('to');
if (to) fetch('/go').then(() => { location.href = to; });
</script></head><body>sign in</body></html>"""


def html(text):
    return Response(text.encode())


class BridgeDocumentsTest(KivoTestCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.foreign = TestServer(cls.certs, host=UPDATE_HOST)
        cls.addClassCleanup(cls.foreign.close)

    def setUp(self):
        super().setUp()
        self.foreign.reset()
        self.page = bridge_driver.PageDriver(self.server)
        self.proc, self.wid = self.launch_and_wait_for_window()
        self.page.wait_for_page()

    def foreign_url(self, path):
        return "https://%s%s" % (UPDATE_HOST, path)

    def hosted_url(self, path):
        return "https://%s%s" % (HOSTED_HOST, path)

    def fill(self, template, **values):
        values.setdefault("report", REPORT % self.server.origin)
        values.setdefault("message", FALLBACK_MESSAGE)
        return template % values

    def reports(self, server, event):
        return [r["data"] for r in list(server.reports) if r["data"].get("event") == event]

    def rss_kib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            return int(re.search(r"^VmRSS:\s+(\d+)", f.read(), re.M).group(1))

    # -- who gets the bridge ---------------------------------------------------

    def test_other_origins_get_no_bridge(self):
        self.foreign.add_route("/plain", html(self.fill(PLAIN_FOREIGN_PAGE)))
        self.page.run_js("location.href = %s, true" % json.dumps(self.foreign_url("/plain")))
        seen = self.server.wait_for_report(lambda d: d.get("event") == "foreign-page", 60, "the foreign page")
        self.assertEqual(seen, {"event": "foreign-page", "isLumen": "undefined", "internals": "undefined",
                                "listeners": "undefined"})

    def test_only_the_hosted_document_itself_is_answered(self):
        key = self.page.value(bridge_driver.READ_INVOKE_KEY)

        # 1. A foreign page that leaves for the hosted origin (slow to answer)
        #    and posts during the redirect, when the web view's address
        #    already shows the hosted origin.
        with open(bridge_driver.DRIVER_PAGE, "rb") as f:
            driver_page = Response(f.read())

        def driver_after_posts(request):
            # Held until the foreign page has posted a few hundred more
            # times after this request came in: posts made while the web
            # view was already loading the hosted origin.
            earlier = max((r["posted"] for r in self.reports(self.server, "foreign-posted")), default=0)
            self.server.wait_for_report(
                lambda d: d.get("event") == "foreign-posted" and d["posted"] >= earlier + 250, 60,
                "posts during the redirect", since=request["t"])
            return driver_page
        self.server.add_route("/slow", driver_after_posts)
        self.foreign.add_route("/redirect", html(self.fill(REDIRECTING_PAGE)))
        since = time.monotonic()
        self.page.run_js("location.href = %s, true" % json.dumps(
            self.foreign_url("/redirect?key=%s&to=%s" % (quote(key, safe=""), quote(self.hosted_url("/slow"), safe="")))))
        self.page.wait_for_page(since=since)
        posted = max((r["posted"] for r in self.reports(self.server, "foreign-posted")), default=0)
        self.assertGreater(posted, 0)

        # 2. A cross-origin frame inside the hosted page, given the key.
        self.foreign.add_route("/frame", html(self.fill(FRAME_PAGE)))
        self.page.value("""new Promise((resolve) => {
            window.frameAnswers = [];
            const internals = window.__LUMEN_INTERNALS__;
            const frame = document.createElement('iframe');
            frame.src = %s;
            frame.onload = () => {
                window.frameCallback = internals.transformCallback((v) => window.frameAnswers.push(v));
                window.frameError = internals.transformCallback((v) => window.frameAnswers.push({error: v}));
                frame.contentWindow.postMessage({key: %s, token: internals.documentToken,
                    callback: window.frameCallback, error: window.frameError}, '*');
                resolve(true);
            };
            document.body.appendChild(frame);
        })""" % (json.dumps(self.foreign_url("/frame")), json.dumps(key)))
        frame = self.server.wait_for_report(lambda d: d.get("event") == "frame-done", 60, "the frame's calls")
        self.assertTrue(frame["handlers"], "the frame cannot reach the message handler at all")
        # The scheme path names the frame's own origin, which is granted nothing.
        self.assertEqual(frame["scheme"], {"status": 200, "response": "error",
                                           "body": '"Command plugin:deep-link|get_current not allowed by ACL"'})

        # 3. The hosted page itself, over the same message handler. The shell
        #    takes messages in the order they were posted and sends its
        #    answers as scripts in that order, so this answer comes after any
        #    the messages above could have had.
        own = self.page.value("""new Promise((resolve) => {
            const internals = window.__LUMEN_INTERNALS__;
            const message = %s;
            const callback = internals.transformCallback((v) => resolve({answer: v}));
            const error = internals.transformCallback((v) => resolve({error: v}));
            window.ipc.postMessage(message(%s, internals.documentToken, callback, error));
        })""" % (FALLBACK_MESSAGE, json.dumps(key)))
        self.assertEqual(own, {"answer": None})
        outcomes = [
            ("foreign page redirecting to the hosted origin", bool(self.reports(self.server, "foreign-answer"))),
            ("cross-origin frame with the key", bool(self.page.value("window.frameAnswers.length"))),
        ]
        for name, answered in outcomes:
            with self.subTest(name):
                self.assertFalse(answered)
        # Nothing meant for the foreign page reached the hosted one either.
        stray = [e for e in self.page.value("window.consoleEntries") if "Couldn't find callback id" in e["text"]]
        self.assertEqual(stray, [])
        self.assertTrue(self.proc.running)

    # -- listeners belong to their document ------------------------------------

    def test_listeners_stay_with_their_document_across_navigation_and_back(self):
        go = threading.Event()
        self.addCleanup(go.set)

        def go_when_told(request):
            told = go.wait(scaled(60))
            return Response(b"go" if told else b"", status=200 if told else 204, content_type="text/plain")
        self.foreign.add_route("/claim", html(self.fill(CLAIMING_PAGE)))
        self.foreign.add_route("/go", go_when_told)
        # Served cacheable, so that Back restores it from the page cache.
        self.server.add_route("/cached", Response(
            (CACHED_PAGE % {"claiming": self.foreign_url("/claim")}).encode(),
            headers={"Cache-Control": "private, max-age=0"}))
        self.page.run_js("location.href = '/cached', true")
        listening = self.server.wait_for_report(lambda d: d.get("event") == "listening", 60, "the listener")
        self.assertIsInstance(listening["id"], int)
        self.server.wait_for_report(lambda d: d.get("event") == "claimed", 60, "the claiming page")

        # The foreign page holds every listener id the hosted page had. The
        # second process ends once the shell has taken the link and queued
        # whatever it delivers for it.
        self.assertExitStatus(self.launch(args=["kivo://while-away"]), 0)

        since = time.monotonic()
        go.set()
        shown = self.server.wait_for_report(lambda d: d.get("event") == "pageshow", 60, "Back", since)
        self.assertTrue(shown["persisted"], "the hosted page was not restored from the page cache")
        # The shell sends deliveries in the order the links came, so this
        # one arriving means anything sent for the link while away, to
        # either page, arrived before it.
        self.assertExitStatus(self.launch(args=["kivo://back-again"]), 0)
        got = self.server.wait_for_report(lambda d: d.get("event") == "hosted-got", 30, "the deep link after Back")
        self.assertEqual(got["payload"], ["kivo://back-again"])
        self.assertEqual(self.reports(self.server, "hosted-got"), [got])
        self.assertEqual(self.reports(self.server, "foreign-got"), [])

    def test_a_close_listener_of_a_page_that_was_left_does_not_hold_the_window(self):
        self.page.value(invoke("plugin:event|listen", {
            "event": "lumen://close-requested", "target": {"kind": "Window", "label": "main"}, "handler": 1}))
        self.foreign.add_route("/plain", html(self.fill(PLAIN_FOREIGN_PAGE)))
        self.page.run_js("location.href = %s, true" % json.dumps(self.foreign_url("/plain")))
        self.server.wait_for_report(lambda d: d.get("event") == "foreign-page", 60, "the foreign page")
        self.display.close_via_wm(self.wid)
        self.assertExitStatus(self.proc, 0)

    # -- what the window shows of a foreign document ----------------------------

    def foreign_height(self, path, below):
        """The height the foreign page at `path` reports once it is below `below`."""
        return self.server.wait_for_report(
            lambda d: d.get("event") == "foreign-size" and d["path"] == path and d["height"] < below, 60,
            "%s under the bar" % path)["height"]

    def wait_for_own_height(self, height):
        wait_until(lambda: self.page.value("window.innerHeight") == height, 30, "the hosted page without the bar",
                   interval=0.2)

    def test_a_foreign_top_level_document_is_shown_under_a_bar_with_the_way_back(self):
        # By the page's own script, then by a foreign frame after a click.
        own = self.page.value("window.innerHeight")
        self.foreign.add_route("/signin", html(self.fill(SIZED_FOREIGN_PAGE)))
        self.page.run_js("location.href = %s, true" % json.dumps(self.foreign_url("/signin")))
        bar = own - self.foreign_height("/signin", own)
        self.assertGreater(bar, 20)
        # The bar's one button, at its right end.
        client = self.display.geometry(self.wid)
        since = time.monotonic()
        self.display.pointer_move(client["x"] + client["width"] - 60, client["y"] + bar // 2)
        self.display.click()
        self.page.wait_for_page(since=since)
        self.wait_for_own_height(own)
        self.assertEqual(self.page.value(invoke("plugin:app|version")), "0.1.10")

        # A frame of another origin takes the whole window after one click:
        # its link, filling the frame at the page's top left, targets _top.
        self.foreign.add_route("/ad", html('<!doctype html><body style="margin:0"><a target="_top" href="%s" '
                                           'style="display:block;width:100vw;height:100vh">ad</a></body>'
                                           % self.foreign_url("/landing")))
        self.foreign.add_route("/landing", html(self.fill(SIZED_FOREIGN_PAGE)))
        self.page.value("""new Promise((resolve) => {
            const frame = document.createElement('iframe');
            frame.style = 'position:fixed;left:0;top:0;width:200px;height:100px;border:0;z-index:9';
            frame.onload = () => resolve(true);
            frame.src = %s;
            document.body.appendChild(frame);
        })""" % json.dumps(self.foreign_url("/ad")))
        self.display.pointer_move(client["x"] + 50, client["y"] + 50)
        self.display.click()
        self.assertEqual(own - self.foreign_height("/landing", own), bar)

    def test_single_sign_on_through_another_origin_comes_back_to_the_bridge(self):
        own = self.page.value("window.innerHeight")
        with open(bridge_driver.DRIVER_PAGE, "rb") as f:
            driver_page = f.read()

        def callback(request):
            code = parse_qs(urlsplit(request["path"]).query)["code"][0]
            return Response(driver_page, headers={"Set-Cookie": "sso=%s; Secure; Path=/" % code})

        def redirect(location):
            return Response(b"", status=302, headers={"Location": location})
        self.server.add_route("/sso/callback", callback)
        # Redirects alone: out to the sign-in host and straight back.
        self.server.add_route("/sso/silent", redirect(self.foreign_url("/authorize")))
        self.foreign.add_route("/authorize", redirect(self.hosted_url("/sso/callback?code=silent")))
        # A sign-in page on the way: redirected out, back by the page's own
        # navigation once the user has signed in.
        self.server.add_route("/sso/interactive", redirect(self.foreign_url(
            "/login?to=" + quote(self.hosted_url("/sso/callback?code=typed"), safe=""))))
        self.foreign.add_route("/login", html(self.fill(SIZED_FOREIGN_PAGE)))
        go = threading.Event()
        self.addCleanup(go.set)
        self.foreign.add_route("/go", lambda request: Response(b"go" if go.wait(scaled(60)) else b"",
                                                                 content_type="text/plain"))

        since = time.monotonic()
        self.page.run_js("location.href = '/sso/silent', true")
        self.page.wait_for_page(since=since)
        self.assertEqual(self.page.value("document.cookie"), "sso=silent")
        self.assertEqual(self.page.value(invoke("plugin:app|version")), "0.1.10")
        # No bar: after a resize of the window (which reaches the page after
        # anything the load did to the window), the page has all of its height.
        self.display.resize(self.wid, 1100, 740)
        wait_until(lambda: self.page.value("window.innerWidth") == 1100, 30, "the resize", interval=0.2)
        self.assertEqual(self.page.value("window.innerHeight"), self.display.geometry(self.wid)["height"])
        own = self.page.value("window.innerHeight")

        self.page.run_js("location.href = '/sso/interactive', true")
        self.assertGreater(own - self.foreign_height("/login", own), 20)
        since = time.monotonic()
        go.set()
        self.page.wait_for_page(since=since)
        self.assertIn("sso=typed", self.page.value("document.cookie"))
        self.wait_for_own_height(own)
        self.assertEqual(self.page.value(invoke("plugin:app|version")), "0.1.10")

    # -- what a refused caller costs -------------------------------------------

    def test_wrong_key_bodies_are_never_read(self):
        # 400 requests of 1 MiB with a wrong key; before, each one was read,
        # parsed and kept by the engine, some 400 MB in all.
        baseline = self.rss_kib()
        started = time.monotonic()
        outcome = self.page.value("""(async () => {
            const body = '"' + 'a'.repeat(1024 * 1024 - 2) + '"';
            const headers = {'Content-Type': 'application/json', 'Lumen-Callback': '1', 'Lumen-Error': '2',
                             'Lumen-Invoke-Key': 'WRONG-KEY-0123456789'};
            const url = 'ipc://localhost/plugin%3Aapp%7Cversion?' + window.__LUMEN_INTERNALS__.documentToken;
            let failed = 0;
            for (let round = 0; round < 50; round++) {
                const batch = [];
                for (let i = 0; i < 8; i++)
                    batch.push(fetch(url, {method: 'POST', headers, body}).then(() => 0, () => 1));
                for (const f of await Promise.all(batch)) failed += f;
            }
            return {failed, size: body.length};
        })()""", timeout=300)
        self.assertEqual(outcome, {"failed": 400, "size": 1024 * 1024})
        grown_mib = (self.rss_kib() - baseline) / 1024
        self.assertLess(grown_mib, 64, "the main process grew by %.0f MiB" % grown_mib)
        # A burst of five lines, then at most one a second.
        lines = [l for l in self.proc.stderr().splitlines() if l.startswith("__LUMEN_INVOKE_KEY__")]
        self.assertLessEqual(len(lines), 6 + (time.monotonic() - started), lines[:20])
        self.assertIn("more invoke key mismatches were not written", self.proc.stderr())
        self.assertEqual(self.page.value(invoke("plugin:app|version")), "0.1.10")

    # -- what a document receives ----------------------------------------------

    def test_proto_keys_arrive_as_own_properties(self):
        delivered = self.page.value("""(async () => {
            const internals = window.__LUMEN_INTERNALS__;
            let arrived;
            const delivery = new Promise((resolve) => { arrived = resolve; });
            await internals.invoke('plugin:event|listen', {event: 'proto', target: {kind: 'Any'},
                handler: internals.transformCallback((e) => arrived(e.payload))});
            await internals.invoke('plugin:event|emit', {event: 'proto',
                payload: JSON.parse('{"__proto__": {"polluted": true}, "list": [{"__proto__": 1}]}')});
            const got = await delivery;
            return {
                own: Object.prototype.hasOwnProperty.call(got, '__proto__'),
                plain: Object.getPrototypeOf(got) === Object.prototype,
                polluted: got.polluted === undefined ? null : got.polluted,
                inner: JSON.stringify(Object.getOwnPropertyDescriptor(got, '__proto__').value),
                nested: Object.prototype.hasOwnProperty.call(got.list[0], '__proto__'),
            };
        })()""")
        self.assertEqual(delivered, {"own": True, "plain": True, "polluted": None,
                                     "inner": '{"polluted":true}', "nested": True})


if __name__ == "__main__":
    main()
