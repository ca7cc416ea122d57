"""Hosts: the https test servers and the private network they live in.

`enter_private_network` moves the test into a network namespace with only
loopback (the package does it on import), so the fixed ports of the hosted
and update hosts never clash with another run on the machine. `TestServer`
serves one host: a folder (tests/e2e/pages), routes a test adds, and POST
/report, which pages use to tell the test what they saw. Anything served to
the program (update feeds, downloads, redirects) is a route or a server here.
"""

import contextlib
import ctypes
import errno
import fcntl
import json
import os
import socket
import ssl
import struct
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

from .locations import E2E_DIR
from .waiting import scaled, wait_until

HOSTED_HOST = os.environ.get("KIVO_HOSTED_HOST", "localhost:47443")
UPDATE_HOST = os.environ.get("KIVO_UPDATE_HOST", "localhost:47444")
PAGES_DIR = os.path.join(E2E_DIR, "pages")


def enter_private_network():
    """Moves this process (and so every helper it starts) into a network
    namespace of its own with only a loopback interface.

    The hosted and update hosts have fixed ports, so two test runs on one
    machine would otherwise fight over them; inside the namespace they cannot,
    and nothing a test serves is reachable from outside. Xvfb's abstract
    socket lives in the same namespace, so it must be entered before Xvfb
    starts: the package calls this when it is first imported, while the
    process has a single thread.
    Set KIVO_E2E_SHARED_NETWORK=1 to stay in the machine's network.
    """
    if os.environ.get("KIVO_E2E_SHARED_NETWORK") or threading.active_count() > 1:
        return False
    libc = ctypes.CDLL(None, use_errno=True)
    clone_newnet = 0x40000000
    if libc.unshare(clone_newnet) != 0:
        return False
    siocgifflags, siocsifflags, iff_up = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack("16sh22x", b"lo", 0)
        flags = struct.unpack("16sh22x", fcntl.ioctl(s, siocgifflags, request))[1]
        fcntl.ioctl(s, siocsifflags, struct.pack("16sh22x", b"lo", flags | iff_up))
    return True


def host_port(host):
    """Splits "name:port" (port defaults to 443)."""
    name, _, port = host.rpartition(":")
    if not name:
        return host, 443
    return name, int(port)


class Response:
    """An answer of the test host.

    `chunks` (a list of bytes) sends the body in those pieces, each flushed,
    and no Content-Length, the end marked by closing the connection, as an
    HTTP/1.0 server may. `after_chunk(i)`, if given, is called once piece i
    has been written and before the next: a test that needs the client to
    take each piece on its own waits there until it has. `on_sent` is called
    once the whole body has been written.
    """

    def __init__(self, body=b"", status=200, headers=None, content_type="text/html; charset=utf-8", chunks=None,
                 after_chunk=None, on_sent=None):
        self.body = body.encode() if isinstance(body, str) else body
        self.status = status
        self.headers = dict(headers or {})
        self.headers.setdefault("Content-Type", content_type)
        self.chunks = chunks
        self.after_chunk = after_chunk
        self.on_sent = on_sent


CONTENT_TYPES = {
    ".html": "text/html; charset=utf-8",
    ".js": "text/javascript; charset=utf-8",
    ".css": "text/css; charset=utf-8",
    ".json": "application/json",
    ".png": "image/png",
    ".svg": "image/svg+xml",
    ".txt": "text/plain; charset=utf-8",
}


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "KivoTestServer/1"

    def log_message(self, fmt, *args):
        pass

    def _read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _dispatch(self):
        owner = self.server.owner
        body = self._read_body()
        path = urlsplit(self.path).path
        request = {"method": self.command, "path": self.path, "headers": dict(self.headers.items()),
                   "body": body, "t": time.monotonic()}
        owner._record_request(request)
        if self.command == "POST" and path == "/report":
            owner._record_report(request)
            self._send(Response(b"", status=204, headers={"Access-Control-Allow-Origin": "*"}))
            return
        if self.command == "OPTIONS" and path == "/report":
            self._send(Response(b"", status=204, headers={
                "Access-Control-Allow-Origin": "*",
                "Access-Control-Allow-Headers": "*",
                "Access-Control-Allow-Methods": "POST"}))
            return
        route = owner._route(self.command, path)
        if route is not None:
            response = route(request) if callable(route) else route
        else:
            response = owner._static(self.command, path)
        self._send(response)

    def _send(self, response):
        self.send_response(response.status)
        for name, value in response.headers.items():
            self.send_header(name, value)
        if response.chunks is None:
            self.send_header("Content-Length", str(len(response.body)))
        else:
            self.close_connection = True
        # Nothing is cached unless a test's response says otherwise (a page
        # that must be able to enter the back-forward cache).
        if "Cache-Control" not in response.headers:
            self.send_header("Cache-Control", "no-store")
        self.end_headers()
        if self.command != "HEAD":
            if response.chunks is None:
                self.wfile.write(response.body)
            else:
                for index, chunk in enumerate(response.chunks):
                    self.wfile.write(chunk)
                    self.wfile.flush()
                    if response.after_chunk:
                        response.after_chunk(index)
            self.wfile.flush()
        if response.on_sent:
            response.on_sent()

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_OPTIONS = _dispatch


class _TLSServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, context, owner):
        self.context = context
        self.owner = owner
        super().__init__(address, _Handler)

    def finish_request(self, request, client_address):
        # The handshake runs on the request's own thread, so a client that
        # stalls mid-handshake cannot hold up the accept loop.
        request.settimeout(scaled(60))
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as error:
            # A client that does not trust the certificate ends here.
            self.owner._record_tls_failure(error)
            return
        with self.owner._lock:
            self.owner._connections.add(tls)
        try:
            self.RequestHandlerClass(tls, client_address, self)
        except (ssl.SSLError, OSError):
            pass
        finally:
            with self.owner._lock:
                self.owner._connections.discard(tls)
            with contextlib.suppress(OSError):
                tls.close()


class TestServer:
    """https on 127.0.0.1:<port of host>, serving a folder and test routes.

    Routes: `add_route(path, response_or_callable, method="GET")`; a callable
    gets the request dict (method, path, headers, body, t) and returns a
    `Response`. Everything else comes from `root` (default tests/e2e/pages).
    POST /report records the JSON body; `wait_for_report` waits for one.
    """

    def __init__(self, certs, host=HOSTED_HOST, root=PAGES_DIR):
        self.host = host
        self.root = root
        _, self.port = host_port(host)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(certs.cert, certs.key)
        self._lock = threading.Condition()
        self._connections = set()
        self._routes = {}
        self.reports = []
        self.requests = []
        self.tls_failures = []
        # The port is fixed by the build; another test run on this machine may
        # still hold it for a while.
        self._httpd = wait_until(lambda: self._bind(context), 180,
                                 "port %d to be free" % self.port, interval=0.5)
        self._thread = threading.Thread(target=self._httpd.serve_forever, name="https-" + host,
                                        daemon=True)
        self._thread.start()

    def _bind(self, context):
        try:
            return _TLSServer(("127.0.0.1", self.port), context, self)
        except OSError as error:
            if error.errno != errno.EADDRINUSE:
                raise
            return None

    @property
    def origin(self):
        return "https://" + self.host

    def url(self, path="/"):
        return self.origin + path

    def close(self):
        self._httpd.shutdown()
        self._httpd.server_close()
        # A kept-alive connection would otherwise go on being answered from
        # this server's routes, and a program that outlives it (one program
        # for a whole class) would reach a closed host on its next request.
        with self._lock:
            connections = list(self._connections)
        for connection in connections:
            with contextlib.suppress(OSError):
                connection.shutdown(socket.SHUT_RDWR)
        self._thread.join(timeout=10)

    def reset(self):
        with self._lock:
            self._routes.clear()
            self.reports.clear()
            self.requests.clear()
            self.tls_failures.clear()

    def add_route(self, path, response, method="GET"):
        with self._lock:
            self._routes[(method, path)] = response

    def _route(self, method, path):
        with self._lock:
            return self._routes.get((method, path)) or (
                self._routes.get(("GET", path)) if method == "HEAD" else None)

    def _static(self, method, path):
        if method not in ("GET", "HEAD"):
            return Response("method not allowed", status=405, content_type="text/plain")
        rel = path.lstrip("/") or "index.html"
        if rel.endswith("/"):
            rel += "index.html"
        full = os.path.realpath(os.path.join(self.root, rel))
        if not full.startswith(os.path.realpath(self.root) + os.sep) or not os.path.isfile(full):
            return Response("not found", status=404, content_type="text/plain")
        with open(full, "rb") as f:
            body = f.read()
        ext = os.path.splitext(full)[1]
        return Response(body, content_type=CONTENT_TYPES.get(ext, "application/octet-stream"))

    def _record_request(self, request):
        with self._lock:
            self.requests.append(request)
            self._lock.notify_all()

    def _record_tls_failure(self, error):
        with self._lock:
            self.tls_failures.append({"t": time.monotonic(), "error": str(error)})
            self._lock.notify_all()

    def wait_for_tls_failure(self, timeout=60):
        return wait_until(lambda: self.tls_failures[0] if self.tls_failures else None, timeout,
                          "a failed TLS handshake", interval=0.5, lock=self._lock)

    def _record_report(self, request):
        try:
            data = json.loads(request["body"] or b"null")
        except ValueError:
            data = {"unparsable": request["body"].decode("utf-8", "replace")}
        with self._lock:
            self.reports.append({"t": request["t"], "data": data, "headers": request["headers"]})
            self._lock.notify_all()

    def wait_for_report(self, predicate=lambda data: True, timeout=60, what="a page report",
                        since=None):
        """Returns the first report (its JSON data) matching `predicate`.

        `since` (a monotonic time) ignores older reports.
        """
        return self.wait_for_report_entry(predicate, timeout, what, since)["data"]

    def wait_for_report_entry(self, predicate=lambda data: True, timeout=60,
                              what="a page report", since=None):
        def matching():
            for report in self.reports:
                if since is not None and report["t"] < since:
                    continue
                try:
                    if predicate(report["data"]):
                        return report
                except (KeyError, TypeError, AttributeError):
                    continue
            return None

        def seen():
            return "reports so far: %s" % json.dumps([r["data"] for r in self.reports])[:2000]
        return wait_until(matching, timeout, what, interval=0.5, lock=self._lock, detail=seen)

    def wait_for_request(self, predicate, timeout=60, what="a request"):
        return wait_until(lambda: next((r for r in self.requests if predicate(r)), None), timeout,
                          what, interval=0.5, lock=self._lock)
