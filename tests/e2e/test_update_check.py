#!/usr/bin/python3
"""The update check from the hosted page against a real https update host:
the request the endpoint gets, the offer with the manifest exactly as sent,
the pending update in the page's resource table, the endpoint outcomes (204,
404, time limit) and TLS verification."""

import base64
import json
import os
import select
import signal
import socket
import threading
import time

import bridge_driver
from bridge_driver import invoke
from kivo_e2e.certificates import TestCertificates
from kivo_e2e.hosts import Response, TestServer, UPDATE_HOST
from kivo_e2e.program import marked_copy
from kivo_e2e.testcase import KivoTestCase, main
from kivo_e2e.waiting import scaled

MANIFEST_PATH = "/desktop/latest.json"
# Key order and spacing the page must get back untouched.
MANIFEST = ('{"version": "v0.2.0", "notes": "Faster start", "pub_date": "2026-12-01T10:00:00+01:00",\n'
            ' "platforms": {"linux-x86_64": {"url": "https://%s/kivo.AppImage", "signature": "c2ln"}},\n'
            ' "zz": [3, 1], "aa": {"b": 1.50}}' % UPDATE_HOST)


# The shell's own interval (kProgressInterval in src/update/updater_service.cpp):
# pieces of a download that come closer together are reported as one.
PROGRESS_INTERVAL = 0.05

TEST_DATA = os.path.join(os.environ.get("KIVO_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")),
                         "tests", "data", "update")


def test_data(name):
    with open(os.path.join(TEST_DATA, name), "rb") as f:
        return f.read()


# Downloads with the page's channel: resolves to {answer} or {error}, with the
# channel's messages in order. Each message is also reported to the test as it
# arrives, with the download's tag and the number of Progress messages so far
# (reports may reach the test after the download has answered).
#
# Channel messages are scripts the shell runs in the page, which may come
# after the answer. The shell runs those scripts in the order it sends them,
# and sends an event the same way: one emitted once the answer is in arrives
# after every message the download sent before answering.
DOWNLOAD = """(async (tag) => {
    const internals = window.__LUMEN_INTERNALS__;
    const offer = await internals.invoke('plugin:updater|check');
    const events = [];
    const onEvent = '__CHANNEL__:' + internals.transformCallback((m) => {
        events.push(m.message);
        window.report({event: 'download-message', tag, message: m.message,
                       progress: events.filter((e) => e.event === 'Progress').length});
    });
    const messagesIn = async () => {
        let arrived;
        const sentinel = new Promise((resolve) => { arrived = resolve; });
        const eventId = await internals.invoke('plugin:event|listen', {
            event: 'download-sentinel', target: {kind: 'Any'}, handler: internals.transformCallback(() => arrived())});
        await internals.invoke('plugin:event|emit', {event: 'download-sentinel'});
        await sentinel;
        await internals.invoke('plugin:event|unlisten', {event: 'download-sentinel', eventId});
    };
    let outcome;
    try {
        outcome = {answer: typeof await internals.invoke('plugin:updater|download', {rid: offer.rid, onEvent})};
    } catch (error) {
        outcome = {error};
    }
    await messagesIn();
    return {...outcome, events};
})(%s)"""


def download_script(tag=None):
    return DOWNLOAD % json.dumps(tag)


def json_response(text, status=200):
    return Response(text.encode(), status=status, content_type="application/json")


def manifest(version, platforms=None):
    return json_response(json.dumps({"version": version, "platforms": platforms or {
        "linux-x86_64": {"url": "https://%s/kivo.AppImage" % UPDATE_HOST, "signature": "c2ln"}}}))


def dropped(request):
    """A route that hangs up without answering."""
    raise ConnectionAbortedError("the test drops this connection")


class ConnectProxy:
    """An HTTP proxy that takes CONNECT to the local hosts and relays the
    tunnel, recording each target."""

    def __init__(self):
        self.targets = []
        self._socket = socket.socket()
        self._socket.bind(("127.0.0.1", 0))
        self._socket.listen(8)
        self.url = "http://127.0.0.1:%d" % self._socket.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def close(self):
        self._socket.close()

    def _serve(self):
        while True:
            try:
                client, _ = self._socket.accept()
            except OSError:
                return
            threading.Thread(target=self._tunnel, args=(client,), daemon=True).start()

    def _tunnel(self, client):
        with client:
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = client.recv(4096)
                if not chunk:
                    return
                head += chunk
            method, target = head.split(b" ")[:2]
            self.targets.append((method.decode(), target.decode()))
            if method != b"CONNECT":
                client.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
                return
            port = int(target.rsplit(b":", 1)[1])
            with socket.create_connection(("127.0.0.1", port)) as upstream:
                client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                sockets = [client, upstream]
                while True:
                    readable, _, _ = select.select(sockets, [], [], 30)
                    if not readable:
                        return
                    for source in readable:
                        data = source.recv(65536)
                        if not data:
                            return
                        (upstream if source is client else client).sendall(data)


class UpdateCheckTest(bridge_driver.OneProgramPageTest):
    """One program for every case: each check and download makes a
    connection of its own, so nothing a case leaves in the program reaches
    the next case's update host."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # Run as the released AppImage is: its package marker says so, which
        # decides the platform keys the check looks for.
        cls.binary = marked_copy(cls.binary, "APP", os.path.join(cls.workdir, "appimage"))

    def setUp(self):
        # Each case has an update host of its own, up before the page is.
        self.updates = self.update_host(self.certs)
        super().setUp()

    def update_host(self, certs):
        server = TestServer(certs, host=UPDATE_HOST)
        self.addCleanup(server.close)
        return server

    def check(self, args=None):
        return self.page.run_js(invoke("plugin:updater|check", args if args is not None else {}))

    def manifest_requests(self):
        return [r for r in self.updates.requests if r["path"] == MANIFEST_PATH]

    def test_an_offer_and_its_pending_update(self):
        self.updates.add_route(MANIFEST_PATH, json_response(MANIFEST))
        ok, offer = self.page.run_js("""window.__LUMEN_INTERNALS__.invoke('plugin:updater|check',
            {headers: [['X-Channel', 'beta']]}).then((o) => Object.assign(o, {keys: Object.keys(o)}))""")
        self.assertTrue(ok, offer)
        self.assertEqual(offer["keys"], ["rid", "currentVersion", "version", "date", "body", "rawJson"])
        self.assertEqual({k: offer[k] for k in offer if k not in ("rid", "keys", "rawJson")},
                         {"currentVersion": "0.1.10", "version": "0.2.0", "date": "2026-12-01T10:00:00+01:00",
                          "body": "Faster start"})
        self.assertEqual(offer["rawJson"], json.loads(MANIFEST))
        # The manifest's own key order reaches the page.
        self.assertEqual(self.page.value(invoke("plugin:updater|check") + ".then((o) => Object.keys(o.rawJson))"),
                         ["version", "notes", "pub_date", "platforms", "zz", "aa"])

        request = self.manifest_requests()[0]
        headers = {k.lower(): v for k, v in request["headers"].items()}
        self.assertEqual(headers["accept"], "application/json")
        self.assertEqual(headers["user-agent"], "lumen-plugin-updater/2.12.0")
        self.assertEqual(headers["x-channel"], "beta")

        rid = offer["rid"]
        self.assertEqual(self.page.run_js(invoke("plugin:resources|close", {"rid": rid})), (True, None))
        self.assertEqual(self.page.run_js(invoke("plugin:resources|close", {"rid": rid})),
                         (False, "The resource id %d is invalid." % rid))

    def test_endpoint_outcomes(self):
        cases = [
            ("nothing to offer", json_response(MANIFEST.replace("v0.2.0", "0.1.10")), (True, None)),
            ("204", Response(b"", status=204), (True, None)),
            ("404", json_response('{"error": "none"}', status=404),
             (False, "Could not fetch a valid release JSON from the remote")),
            ("not JSON", Response(b"<html>maintenance</html>"), None),
            ("no platform for this system", json_response(MANIFEST.replace("linux-x86_64", "darwin-aarch64")),
             (False, "None of the fallback platforms `[\"linux-x86_64-appimage\", \"linux-x86_64\"]` were found "
                     "in the response `platforms` object")),
        ]
        for name, response, answer in cases:
            with self.subTest(name):
                self.updates.add_route(MANIFEST_PATH, response)
                ok, value = self.check()
                if answer is None:
                    self.assertFalse(ok)
                    self.assertIn("parse error", value)
                else:
                    self.assertEqual((ok, value), answer)

    def test_a_slow_endpoint_runs_into_the_page_s_time_limit(self):
        # The endpoint answers only once the check has failed: however slow
        # the machine, the page's time limit is what ends the check.
        released = threading.Event()

        def held(request):
            released.wait(scaled(60))
            return json_response(MANIFEST)
        self.updates.add_route(MANIFEST_PATH, held)
        self.addCleanup(released.set)
        ok, value = self.check({"timeout": 500})
        released.set()
        self.assertFalse(ok)
        self.assertIn("Timeout", value)

    def test_a_proxy_given_by_the_page_carries_the_request(self):
        proxy = ConnectProxy()
        self.addCleanup(proxy.close)
        self.updates.add_route(MANIFEST_PATH, json_response(MANIFEST))
        ok, offer = self.check({"proxy": proxy.url})
        self.assertTrue(ok, offer)
        self.assertEqual(offer["version"], "0.2.0")
        self.assertEqual(proxy.targets, [("CONNECT", UPDATE_HOST)])

    def test_manifest_refusals(self):
        cases = [
            ("missing version", {"url": "https://d/", "signature": "s"}, "missing field `version`"),
            ("bad pub_date", {"version": "0.2.0", "url": "https://d/", "signature": "s", "pub_date": "12/01/2026"},
             "invalid value for `pub_date`: "),
            ("missing url", {"version": "0.2.0", "signature": "s"},
             "the `url` field was not set on the updater response"),
            ("missing signature", {"version": "0.2.0", "url": "https://d/"},
             "the `signature` field was not set on the updater response"),
        ]
        for name, body, text in cases:
            with self.subTest(name):
                self.updates.add_route(MANIFEST_PATH, json_response(json.dumps(body)))
                ok, value = self.check()
                self.assertFalse(ok)
                self.assertTrue(value.startswith(text), value)

    def test_arguments_fail_before_any_request(self):
        self.assertEqual(self.check({"headers": [["Bad Name", "x"]]}), (False, "invalid HTTP header name"))
        self.assertEqual(self.manifest_requests(), [])
        self.updates.add_route(MANIFEST_PATH, Response(b"", status=204))
        self.assertEqual(self.check({"headers": [["Accept", "text/plain"]]}), (True, None))
        headers = {k.lower(): v for k, v in self.manifest_requests()[0]["headers"].items()}
        self.assertEqual(headers["accept"], "text/plain")

    def test_download_events_and_verification(self):
        payload = test_data("payload.bin")
        self.updates.add_route(MANIFEST_PATH, json_response(json.dumps({
            "version": "0.2.0", "url": "https://%s/kivo.AppImage" % UPDATE_HOST,
            "signature": base64.b64encode(test_data("versioned.minisig")).decode()})))
        cases = [
            ("verified", Response(payload, content_type="application/octet-stream"), None),
            ("404", Response(b"gone", status=404, content_type="text/plain"),
             "`Download request failed with status: 404 Not Found`"),
            ("tampered", Response(payload + b"!", content_type="application/octet-stream"),
             "The signature verification failed"),
        ]
        for name, response, error in cases:
            with self.subTest(name):
                self.updates.add_route("/kivo.AppImage", response)
                result = self.page.value(download_script())
                if error is None:
                    self.assertEqual(result.get("answer"), "number", result)
                elif name == "404":
                    self.assertEqual(result, {"error": error, "events": []})
                    continue
                else:
                    self.assertEqual(result.get("error"), error)
                events = result["events"]
                self.assertEqual(events[0], {"event": "Started", "data": {"contentLength": len(response.body)}})
                self.assertEqual(events[-1], {"event": "Finished"})
                self.assertEqual(sum(e["data"]["chunkLength"] for e in events[1:-1]), len(response.body))

        with self.subTest("no Content-Length, three pieces"):
            pieces = [payload[:8], payload[8:16], payload[16:]]

            def taken(index):
                # The shell reports pieces that come within its progress
                # interval together. The next piece goes once the page has
                # this one's Progress and that interval has passed since: it
                # cannot come within the interval, however slow the machine.
                self.server.wait_for_report(
                    lambda d: d.get("event") == "download-message" and d["tag"] == "pieces"
                    and d["message"]["event"] == "Progress" and d["progress"] > index, 30,
                    "the Progress message of piece %d" % index)
                time.sleep(PROGRESS_INTERVAL)
            self.updates.add_route("/kivo.AppImage", Response(b"", chunks=pieces, after_chunk=taken,
                                                              content_type="application/octet-stream"))
            result = self.page.value(download_script("pieces"))
            self.assertEqual(result.get("answer"), "number", result)
            self.assertEqual(result["events"], [{"event": "Started", "data": {"contentLength": None}}]
                             + [{"event": "Progress", "data": {"chunkLength": len(p)}} for p in pieces]
                             + [{"event": "Finished"}])

        with self.subTest("an empty body"):
            self.updates.add_route("/kivo.AppImage", Response(b"", content_type="application/octet-stream"))
            self.assertEqual(self.page.value(download_script()),
                             {"error": "The signature verification failed", "events": [{"event": "Finished"}]})

        with self.subTest("a refused connection"):
            self.updates.add_route(MANIFEST_PATH, json_response(json.dumps({
                "version": "0.2.0", "url": "https://localhost:1/kivo.AppImage",
                "signature": base64.b64encode(test_data("versioned.minisig")).decode()})))
            result = self.page.value(download_script())
            self.assertEqual(result["events"], [])
            self.assertTrue(result["error"].startswith("Couldn't connect to server"), result)
        download = [r for r in self.updates.requests if r["path"] == "/kivo.AppImage"][0]
        headers = {k.lower(): v for k, v in download["headers"].items()}
        self.assertEqual(headers["accept"], "application/octet-stream")

    def test_an_update_host_with_an_untrusted_certificate_is_refused(self):
        self.updates.close()
        # Signed by an authority of its own, which nothing on the system trusts.
        stranger = TestCertificates(os.path.join(self.session.root, "stranger-ca")).ensure()
        self.updates = self.update_host(stranger)
        self.updates.add_route(MANIFEST_PATH, json_response(MANIFEST))
        ok, value = self.check()
        self.assertFalse(ok)
        self.assertIn("certificate", value)
        self.assertEqual(self.manifest_requests(), [])


class UpdateSettingsTest(KivoTestCase):
    """Test builds whose updater has other settings: two endpoints, the first
    a template, downgrades allowed; and a plain-http endpoint."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.templates = os.environ["KIVO_UPDATE_TEMPLATES_BINARY"]
        cls.templates_appimage = marked_copy(cls.templates, "APP", os.path.join(cls.workdir, "appimage"))
        cls.insecure = os.environ["KIVO_UPDATE_INSECURE_BINARY"]

    def setUp(self):
        super().setUp()
        self.updates = TestServer(self.certs, host=UPDATE_HOST)
        self.addCleanup(self.updates.close)
        self.page = bridge_driver.PageDriver(self.server)

    def start(self, binary):
        self.binary = binary
        self.launch_and_wait_for_window()
        self.page.wait_for_page()

    def paths(self):
        """The paths asked for, in order, each once: an HTTP client may ask
        again on a fresh connection when a kept one was dropped."""
        seen = []
        for r in self.updates.requests:
            if r["path"] not in seen:
                seen.append(r["path"])
        return seen

    def test_templates_endpoint_order_and_downgrades(self):
        first = "/linux/x86_64/0.1.10"
        self.start(self.templates)
        cases = [
            ("first answers, second never asked", {first: manifest("0.2.0")}, {}, (True, "0.2.0"),
             [first + "?kind=unknown"]),
            ("first drops the connection, second answers", {first: dropped, "/second.json": manifest("0.2.0")}, {},
             (True, "0.2.0"), [first + "?kind=unknown", "/second.json"]),
            ("same version", {first: manifest("v0.1.10")}, {}, (True, None), [first + "?kind=unknown"]),
            ("older, downgrades allowed", {first: manifest("0.1.9")}, {}, (True, "0.1.9"), [first + "?kind=unknown"]),
            ("pre-release of the next", {first: manifest("0.1.11-beta.1")}, {}, (True, "0.1.11-beta.1"),
             [first + "?kind=unknown"]),
            ("page target", {"/custom/x86_64/0.1.10": manifest("0.2.0", {
                "custom": {"url": "https://d/c", "signature": "s"}})}, {"target": "custom"}, (True, "0.2.0"),
             ["/custom/x86_64/0.1.10?kind=unknown"]),
        ]
        for name, routes, args, (ok, version), paths in cases:
            with self.subTest(name):
                self.updates.reset()
                for path, response in routes.items():
                    self.updates.add_route(path, response)
                answer_ok, answer = self.page.run_js(invoke("plugin:updater|check", args))
                self.assertEqual(answer_ok, ok, answer)
                self.assertEqual(answer and answer["version"], version)
                self.assertEqual(self.paths(), paths)

    def test_the_bundle_type_of_an_appimage(self):
        self.updates.add_route("/linux/x86_64/0.1.10", Response(b"", status=204))
        self.start(self.templates_appimage)
        self.assertEqual(self.page.run_js(invoke("plugin:updater|check")), (True, None))
        self.assertEqual(self.paths(), ["/linux/x86_64/0.1.10?kind=appimage"])

    def test_a_plain_http_endpoint_stops_the_start(self):
        self.binary = self.insecure
        proc = self.launch()
        # A start-up failure ends the process the way every fatal one does.
        self.assertExitStatus(proc, -signal.SIGABRT)
        self.assertIn("error while running KIVO: The configured updater endpoint must use a secure protocol like `https`.", proc.stderr())


if __name__ == "__main__":
    main()
