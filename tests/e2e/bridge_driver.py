"""Drives the bridge test page (pages/bridge/driver.html) from a test.

The page long-polls GET /bridge/next for a snippet of script, evaluates it
(awaiting a returned promise) and reports the outcome to /report. `run_js`
queues a snippet and waits for its outcome.
"""

import itertools
import json
import os
import queue
import threading
import time
from urllib.parse import parse_qs, urlsplit

from kivo_e2e.bus import Session
from kivo_e2e.hosts import PAGES_DIR, Response
from kivo_e2e.testcase import KivoTestCase
from kivo_e2e.waiting import scaled

DRIVER_PAGE = os.path.join(PAGES_DIR, "bridge", "driver.html")


class PageDriver:
    """Serves the driver page at "/" and hands it snippets to run."""

    def __init__(self, server, headers=None):
        self.server = server
        self._tasks = queue.Queue()
        self._ids = itertools.count(1)
        self._lock = threading.Lock()
        with open(DRIVER_PAGE, "rb") as f:
            page = f.read()
        self.server.add_route("/", Response(page, headers=headers or {}))
        self.server.add_route("/bridge/next", self._next)

    def _current_page(self):
        pages = [r["data"].get("page") for r in list(self.server.reports)
                 if isinstance(r["data"], dict) and r["data"].get("event") == "DOMContentLoaded"]
        return pages[-1] if pages else None

    def _next(self, request):
        page = parse_qs(urlsplit(request["path"]).query).get("page", [None])[0]
        try:
            task = self._tasks.get(timeout=scaled(10))
        except queue.Empty:
            return Response(b"", status=204, content_type="text/plain")
        if page != self._current_page():
            # A poll left over from a document that has since been replaced.
            self._tasks.put(task)
            return Response(b"", status=204, content_type="text/plain")
        return Response(json.dumps(task), content_type="application/json")

    def wait_for_page(self, since=None, timeout=90):
        return self.server.wait_for_report(
            lambda d: d.get("event") == "DOMContentLoaded", timeout, "the driver page", since)

    def start_js(self, code):
        """Hands `code` to the page and returns at once, for a snippet after
        which the page may not report back: one that ends the program or
        replaces the document. Returns the task id its report would carry."""
        task_id = next(self._ids)
        self._tasks.put({"id": task_id, "code": code})
        return task_id

    def run_js(self, code, timeout=30):
        """Runs `code` (an expression) in the page; returns (ok, value)."""
        task_id = self.start_js(code)
        result = self.server.wait_for_report(
            lambda d: d.get("event") == "result" and d.get("task") == task_id, timeout,
            "the outcome of %r" % code[:80])
        return result["ok"], result["value"]

    def value(self, code, timeout=30):
        ok, value = self.run_js(code, timeout)
        if not ok:
            raise AssertionError("%r failed in the page: %r" % (code[:200], value))
        return value

    def outcome(self, cmd, payload=None):
        """("ok", result) or ("error", rejection) of invoking `cmd`."""
        ok, value = self.run_js(invoke(cmd, payload))
        return ("ok" if ok else "error", value)

    def check_outcomes(self, test, cases):
        """Each (cmd, payload, expected outcome) of `cases` as a subtest of `test`."""
        for cmd, payload, expected in cases:
            with test.subTest(cmd=cmd, payload=payload):
                test.assertEqual(self.outcome(cmd, payload), expected)

    def rejection(self, code, timeout=30):
        ok, value = self.run_js(code, timeout)
        if ok:
            raise AssertionError("%r succeeded with %r, expected a rejection" % (code[:200], value))
        return value


class OneProgramPageTest(KivoTestCase):
    """A class whose cases only talk to the driver page and leave the program
    as they found it: one session and one program serve all of them, as a
    program start costs about two seconds of CPU, most of such a case. Each
    case still gets a document of its own: the page is reloaded between
    cases. A case that ends the program, or changes what the next would see
    of it, belongs in a class of its own.

    `self.page` drives the page; `self.proc` is the program, started by
    `start` (which a class may override) at its first case."""

    page_headers = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.session = Session(cls.display, watcher=cls.watcher)
        cls.addClassCleanup(cls.session.close)
        cls.page = PageDriver(cls.server, headers=cls.page_headers)
        cls.proc = None

    def start(self):
        return self.launch()

    def setUp(self):
        # Not KivoTestCase.setUp: the session and the host's routes stay.
        cls = type(self)
        if cls.proc is None:
            cls.proc = self.start()
            self.page.wait_for_page()
            return
        if not cls.proc.running:
            raise AssertionError("the class's program ended (%s); stderr:\n%s"
                                 % (cls.proc.describe_status(), cls.proc.stderr()[-3000:]))
        since = time.monotonic()
        self.page.start_js("location.reload()")
        self.page.wait_for_page(since=since)


# Evaluates to the page's invoke key, read the way any code in the page could:
# from the headers of one of its own calls.
READ_INVOKE_KEY = """(async () => {
    const original = window.fetch;
    let key = null;
    window.fetch = (url, init) => {
        key = new Request(url, init).headers.get('Lumen-Invoke-Key');
        return original(url, init);
    };
    try {
        await window.__LUMEN_INTERNALS__.invoke('plugin:app|version');
    } finally {
        window.fetch = original;
    }
    return key;
})()"""


def invoke(cmd, payload=None, options=None):
    """A snippet calling invoke with JSON arguments."""
    args = [json.dumps(cmd)]
    if payload is not None or options is not None:
        args.append(json.dumps(payload) if payload is not None else "undefined")
    if options is not None:
        args.append(json.dumps(options))
    return "window.__LUMEN_INTERNALS__.invoke(%s)" % ", ".join(args)


# Sets up `window.channel()`, which makes a page channel argument whose
# messages are collected, in order of arrival, in `window.clicks`.
COLLECT_CHANNEL = """(() => {
    const internals = window.__LUMEN_INTERNALS__;
    window.clicks = [];
    window.channel = () => '__CHANNEL__:' + internals.transformCallback((m) => window.clicks.push(m.message));
    return true;
})()"""


def invoke_with_channel(cmd, payload, key="handler"):
    """A snippet calling invoke with JSON arguments and, under `key`, a new
    channel of COLLECT_CHANNEL."""
    return "window.__LUMEN_INTERNALS__.invoke(%s, Object.assign(%s, {%s: window.channel()}))" % (
        json.dumps(cmd), json.dumps(payload), key)
