"""End-to-end harness for kivo-desktop.

Every e2e test runs the real program the way a desktop would, but inside a
world of its own:

- `Display`: Xvfb on a free display (1920x1080x24) with openbox as the window
  manager, so centring, minimising, closing and focus behave as on a desktop.
- `Session`: per test a fresh HOME and XDG directories, a private session bus,
  and a status-notifier watcher on that bus so tray icons register as with a
  real panel.
- `TestServer`: an https server on 127.0.0.1 for the hosted host (and any other
  host a test needs), with a certificate from a test certificate authority.
  Pages POST JSON to /report; tests wait for a matching report.
- `KivoProcess`: the program, started through `unshare -m` so that a bind mount
  can add the test authority to /etc/ssl/certs/ca-certificates.crt (read by
  WebKit's TLS backend and by libcurl) or hide libraries, without touching
  the machine.
- `TrayItem`: a status-notifier item seen over the bus, with a dbusmenu client
  to read and click its menu.

Importing this module moves the test into a network namespace of its own
(loopback only), so the fixed ports of the test hosts never clash with another
run on the same machine.

Tests subclass `KivoTestCase`. Waits are on conditions with generous limits
(scaled by KIVO_E2E_TIMEOUT_SCALE); fixed sleeps are never assertions.
Every helper process runs in its own process group and is killed at the end
of its test, also when the test is terminated.
"""

import contextlib
import ctypes
import errno
import fcntl
import json
import os
import re
import resource
import select
import shlex
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

import dbus

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("KIVO_SOURCE_DIR") or os.path.abspath(os.path.join(HERE, "..", ".."))
BUILD_DIR = os.environ.get("KIVO_BUILD_DIR") or os.path.join(tempfile.gettempdir(), "kivo-e2e")
HOSTED_HOST = os.environ.get("KIVO_HOSTED_HOST", "localhost:47443")
UPDATE_HOST = os.environ.get("KIVO_UPDATE_HOST", "localhost:47444")
PAGES_DIR = os.path.join(HERE, "pages")
PYTHON = "/usr/bin/python3"

TIMEOUT_SCALE = float(os.environ.get("KIVO_E2E_TIMEOUT_SCALE", "1"))
SCREEN_WIDTH, SCREEN_HEIGHT = 1920, 1080

# File names the program tries for the tray library, in its own order.
INDICATOR_LIBRARIES = (
    "libayatana-appindicator3.so.1",
    "libappindicator3.so.1",
    "libayatana-appindicator3.so",
    "libappindicator3.so",
)
SYSTEM_CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


def _enter_private_network():
    """Moves this process (and so every helper it starts) into a network
    namespace of its own with only a loopback interface.

    The hosted and update hosts have fixed ports, so two test runs on one
    machine would otherwise fight over them; inside the namespace they cannot,
    and nothing a test serves is reachable from outside. Xvfb's abstract
    socket lives in the same namespace, so it must be entered before Xvfb
    starts: this runs at import, while the process has a single thread.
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


PRIVATE_NETWORK = _enter_private_network()


def scaled(seconds):
    return seconds * TIMEOUT_SCALE


def host_port(host):
    """Splits "name:port" (port defaults to 443)."""
    name, _, port = host.rpartition(":")
    if not name:
        return host, 443
    return name, int(port)


def wait_until(condition, timeout, what, interval=0.05):
    """Polls `condition` until it returns something truthy and returns that.

    Raises AssertionError naming `what` once `timeout` (scaled) has passed.
    """
    deadline = time.monotonic() + scaled(timeout)
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError("timed out after %.0f s waiting for %s" % (scaled(timeout), what))
        time.sleep(interval)


# Process groups and folders this test made, for the SIGTERM handler below.
_live_groups = set()
_temp_dirs = set()


def _spawn(cmd, **kwargs):
    """Popen in a session of its own, remembered until `_kill_group`."""
    proc = subprocess.Popen(cmd, start_new_session=True, **kwargs)
    _live_groups.add(proc.pid)
    return proc


def _temp_dir(prefix):
    path = tempfile.mkdtemp(prefix=prefix)
    _temp_dirs.add(path)
    return path


def _on_terminate(signum, frame):
    # A test stopped from outside (a ctest time-out, Ctrl+C in a shell script)
    # still takes its display, buses and programs with it.
    for pgid in list(_live_groups):
        with contextlib.suppress(ProcessLookupError, PermissionError):
            os.killpg(pgid, signal.SIGKILL)
    for path in list(_temp_dirs):
        shutil.rmtree(path, ignore_errors=True)
    os._exit(128 + signum)


for _signal in (signal.SIGTERM, signal.SIGHUP):
    signal.signal(_signal, _on_terminate)


def _kill_group(proc, grace=3.0):
    """Ends a process started in its own session and everything in its group."""
    if proc is None:
        return
    _live_groups.discard(proc.pid)
    for sig, wait in ((signal.SIGTERM, grace), (signal.SIGKILL, 10.0)):
        with contextlib.suppress(ProcessLookupError, PermissionError):
            os.killpg(proc.pid, sig)
        try:
            proc.wait(timeout=wait)
        except subprocess.TimeoutExpired:
            continue
        # The leader is gone; stragglers in its group get no grace.
        with contextlib.suppress(ProcessLookupError, PermissionError):
            os.killpg(proc.pid, signal.SIGKILL)
        return


_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1


def _die_with_parent():
    # If the test itself is killed (a ctest time-out), its helpers must not
    # outlive it: Xvfb, buses and programs all run in sessions of their own.
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def _no_core_dumps():
    # Fatal paths abort on purpose; a core file per test only costs time.
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    _die_with_parent()


def run(cmd, env=None, timeout=30, check=True):
    return subprocess.run(cmd, env=env, timeout=scaled(timeout), check=check,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True)


# --------------------------------------------------------------------------
# Certificates

class TestCertificates:
    """A test certificate authority and a "localhost" leaf signed by it.

    Generated once and cached in the build directory; regenerated when missing
    or about to expire.
    """

    def __init__(self, directory=None):
        self.directory = directory or os.path.join(BUILD_DIR, "e2e-certs")
        self.ca_cert = os.path.join(self.directory, "ca.pem")
        self.ca_key = os.path.join(self.directory, "ca.key")
        self.cert = os.path.join(self.directory, "localhost.pem")
        self.key = os.path.join(self.directory, "localhost.key")

    def ensure(self):
        os.makedirs(self.directory, exist_ok=True)
        with open(os.path.join(self.directory, ".lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            if not self._valid():
                self._generate()
        return self

    def _valid(self):
        for path in (self.ca_cert, self.ca_key, self.cert, self.key):
            if not os.path.exists(path):
                return False
        result = subprocess.run(["openssl", "x509", "-checkend", str(30 * 86400), "-noout",
                                 "-in", self.cert], capture_output=True)
        return result.returncode == 0

    def _generate(self):
        d = self.directory
        ext = os.path.join(d, "localhost.ext")
        with open(ext, "w") as f:
            f.write("basicConstraints = critical, CA:FALSE\n"
                    "keyUsage = critical, digitalSignature, keyEncipherment\n"
                    "extendedKeyUsage = serverAuth\n"
                    "subjectAltName = DNS:localhost, IP:127.0.0.1\n")
        csr = os.path.join(d, "localhost.csr")
        steps = [
            ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", self.ca_key, "-out", self.ca_cert, "-days", "3650",
             "-subj", "/CN=KIVO e2e test authority",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign"],
            ["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", self.key, "-out", csr, "-subj", "/CN=localhost"],
            ["openssl", "x509", "-req", "-in", csr, "-CA", self.ca_cert, "-CAkey", self.ca_key,
             "-set_serial", str(int.from_bytes(os.urandom(8), "big")), "-days", "825",
             "-extfile", ext, "-out", self.cert],
        ]
        for step in steps:
            subprocess.run(step, check=True, capture_output=True)

    def write_trust_bundle(self, path):
        """The system bundle plus the test authority, for the bind mount."""
        with open(path, "wb") as out:
            if os.path.exists(SYSTEM_CA_BUNDLE):
                with open(SYSTEM_CA_BUNDLE, "rb") as system:
                    data = system.read()
                out.write(data)
                if data and not data.endswith(b"\n"):
                    out.write(b"\n")
            with open(self.ca_cert, "rb") as ca:
                out.write(ca.read())
        return path


# --------------------------------------------------------------------------
# https test server

class Response:
    def __init__(self, body=b"", status=200, headers=None, content_type="text/html; charset=utf-8"):
        self.body = body.encode() if isinstance(body, str) else body
        self.status = status
        self.headers = dict(headers or {})
        self.headers.setdefault("Content-Type", content_type)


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
        self.send_header("Content-Length", str(len(response.body)))
        # Nothing is cached unless a test's response says otherwise (a page
        # that must be able to enter the back-forward cache).
        if "Cache-Control" not in response.headers:
            self.send_header("Cache-Control", "no-store")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(response.body)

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
        try:
            self.RequestHandlerClass(tls, client_address, self)
        except (ssl.SSLError, OSError):
            pass
        finally:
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
        deadline = time.monotonic() + scaled(timeout)
        with self._lock:
            while not self.tls_failures:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise AssertionError("timed out after %.0f s waiting for a failed TLS handshake"
                                         % scaled(timeout))
                self._lock.wait(min(remaining, 0.5))
            return self.tls_failures[0]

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
        deadline = time.monotonic() + scaled(timeout)
        with self._lock:
            while True:
                for report in self.reports:
                    if since is not None and report["t"] < since:
                        continue
                    try:
                        if predicate(report["data"]):
                            return report
                    except (KeyError, TypeError, AttributeError):
                        continue
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    seen = [r["data"] for r in self.reports]
                    raise AssertionError("timed out after %.0f s waiting for %s; reports so far: %s"
                                         % (scaled(timeout), what, json.dumps(seen)[:2000]))
                self._lock.wait(min(remaining, 0.5))

    def wait_for_request(self, predicate, timeout=60, what="a request"):
        deadline = time.monotonic() + scaled(timeout)
        with self._lock:
            while True:
                for request in self.requests:
                    if predicate(request):
                        return request
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise AssertionError("timed out after %.0f s waiting for %s"
                                         % (scaled(timeout), what))
                self._lock.wait(min(remaining, 0.5))


# --------------------------------------------------------------------------
# Display: Xvfb + openbox

class Display:
    """Xvfb on a free display number with openbox managing its windows."""

    def __init__(self, width=SCREEN_WIDTH, height=SCREEN_HEIGHT):
        self.width, self.height = width, height
        self._xvfb = None
        self._wm = None
        self.name = None
        self._logdir = _temp_dir("kivo-display-")

    def start(self):
        read_fd, write_fd = os.pipe()
        try:
            with open(os.path.join(self._logdir, "xvfb.log"), "wb") as log:
                self._xvfb = _spawn(
                    ["Xvfb", "-displayfd", str(write_fd), "-screen", "0",
                     "%dx%dx24" % (self.width, self.height), "-nolisten", "tcp", "-noreset"],
                    pass_fds=(write_fd,), stdin=subprocess.DEVNULL,
                    stdout=subprocess.DEVNULL, stderr=log, preexec_fn=_die_with_parent)
            os.close(write_fd)
            write_fd = None
            number = self._read_display_number(read_fd)
        finally:
            if write_fd is not None:
                os.close(write_fd)
            os.close(read_fd)
        self.name = ":" + number
        with open(os.path.join(self._logdir, "openbox.log"), "wb") as log:
            self._wm = _spawn(
                ["openbox", "--sm-disable", "--config-file", os.path.join(HERE, "openbox-rc.xml")],
                env=self._wm_env(), stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL, stderr=log, preexec_fn=_die_with_parent)
        wait_until(self._wm_running, 30, "openbox to manage display " + self.name, interval=0.1)
        return self

    def _read_display_number(self, fd):
        deadline = time.monotonic() + scaled(30)
        data = b""
        while not data.endswith(b"\n"):
            if time.monotonic() > deadline or self._xvfb.poll() is not None:
                raise RuntimeError("Xvfb did not start: " + self.log("xvfb.log"))
            ready, _, _ = select.select([fd], [], [], 0.2)
            if ready:
                chunk = os.read(fd, 64)
                if not chunk:
                    break
                data += chunk
        number = data.decode().strip()
        if not number.isdigit():
            raise RuntimeError("Xvfb reported no display: " + self.log("xvfb.log"))
        return number

    def log(self, name):
        with contextlib.suppress(OSError), open(os.path.join(self._logdir, name), errors="replace") as f:
            return f.read()[-4000:]
        return ""

    def _wm_running(self):
        if self._wm.poll() is not None:
            raise RuntimeError("openbox exited: " + self.log("openbox.log"))
        out = self.xprop_root("_NET_SUPPORTING_WM_CHECK")
        return "window id" in out

    def _wm_env(self):
        env = self.env()
        # The window manager needs no session bus; keep it off the caller's.
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        env["HOME"] = self._logdir
        return env

    def env(self, base=None):
        env = dict(base if base is not None else os.environ)
        env["DISPLAY"] = self.name
        env.pop("WAYLAND_DISPLAY", None)
        env.pop("XAUTHORITY", None)
        return env

    def stop(self):
        _kill_group(self._wm)
        _kill_group(self._xvfb)
        shutil.rmtree(self._logdir, ignore_errors=True)

    # X helpers ---------------------------------------------------------------

    def x(self, *cmd, check=True, timeout=30):
        return run(list(cmd), env=self.env(), check=check, timeout=timeout)

    def xprop_root(self, prop):
        return self.x("xprop", "-root", prop, check=False).stdout

    def windows(self, pid=None, name=None, only_visible=True):
        cmd = ["xdotool", "search"]
        if only_visible:
            cmd.append("--onlyvisible")
        if pid is not None:
            cmd += ["--pid", str(pid)]
        if pid is not None and name is not None:
            # xdotool matches any one condition unless told to need all; the
            # pattern must stay the last argument.
            cmd.append("--all")
        if name is not None:
            cmd += ["--name", name]
        elif pid is None:
            cmd += ["--name", "."]
        out = self.x(*cmd, check=False).stdout
        return [int(w) for w in out.split()]

    def wait_for_window(self, pid=None, name="^KIVO$", timeout=60, only_visible=True):
        found = wait_until(lambda: self.windows(pid, name, only_visible), timeout,
                           "a window named %r" % name, interval=0.1)
        return found[0]

    def geometry(self, wid):
        """Client (inner) area: dict x, y (absolute), width, height."""
        out = self.x("xwininfo", "-id", str(wid)).stdout
        fields = {}
        for key, label in (("x", "Absolute upper-left X"), ("y", "Absolute upper-left Y"),
                           ("width", "Width"), ("height", "Height")):
            m = re.search(r"^\s*%s:\s*(-?\d+)" % re.escape(label), out, re.M)
            fields[key] = int(m.group(1))
        return fields

    def property(self, wid, prop):
        return self.x("xprop", "-id", str(wid), prop, check=False).stdout

    def frame_extents(self, wid):
        """(left, right, top, bottom) decoration sizes, or zeros when unknown."""
        m = re.search(r"=\s*(\d+),\s*(\d+),\s*(\d+),\s*(\d+)", self.property(wid, "_NET_FRAME_EXTENTS"))
        return tuple(int(v) for v in m.groups()) if m else (0, 0, 0, 0)

    def wm_state(self, wid):
        """The set of _NET_WM_STATE atoms, e.g. {"_NET_WM_STATE_HIDDEN"}."""
        out = self.property(wid, "_NET_WM_STATE")
        if "=" not in out:
            return set()
        return {a.strip() for a in out.split("=", 1)[1].split(",") if a.strip()}

    def normal_hints(self, wid):
        return self.property(wid, "WM_NORMAL_HINTS")

    def active_window(self):
        out = self.x("xdotool", "getactivewindow", check=False).stdout.strip()
        return int(out) if out.isdigit() else None

    def is_hidden(self, wid):
        return "_NET_WM_STATE_HIDDEN" in self.wm_state(wid)

    def close_via_wm(self, wid):
        """The title-bar close: the WM sends WM_DELETE_WINDOW."""
        self.x("wmctrl", "-i", "-c", "0x%08x" % wid)

    def minimize(self, wid):
        self.x("xdotool", "windowminimize", str(wid))

    def activate(self, wid):
        self.x("wmctrl", "-i", "-a", "0x%08x" % wid)

    def resize(self, wid, width, height):
        self.x("xdotool", "windowsize", str(wid), str(width), str(height))

    def screenshot(self, path):
        """Saves the whole screen as a PNG (for looking at a failure)."""
        script = ("import sys, gi\n"
                  "gi.require_version('Gdk', '3.0')\n"
                  "from gi.repository import Gdk\n"
                  "root = Gdk.get_default_root_window()\n"
                  "Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height())"
                  ".savev(sys.argv[1], 'png', [], [])\n")
        self.x(PYTHON, "-c", script, path)
        return path


# --------------------------------------------------------------------------
# Session: private bus, fresh home, tray watcher

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
{servicedirs}
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


class Session:
    """One desktop session: directories, a private session bus, a tray watcher.

    The bus listens on $XDG_RUNTIME_DIR/bus, the address a program derives when
    DBUS_SESSION_BUS_ADDRESS is unset. It activates no system services; pass
    `service_dirs` for test services started on demand.
    """

    def __init__(self, display, watcher=True, service_dirs=()):
        self.display = display
        self.root = _temp_dir("kivo-session-")
        self.home = os.path.join(self.root, "home")
        self.data_home = os.path.join(self.home, ".local", "share")
        self.config_home = os.path.join(self.home, ".config")
        self.cache_home = os.path.join(self.home, ".cache")
        self.runtime_dir = os.path.join(self.root, "runtime")
        self.tmp = os.path.join(self.root, "tmp")
        for d in (self.data_home, self.config_home, self.cache_home, self.tmp):
            os.makedirs(d)
        os.makedirs(self.runtime_dir, mode=0o700)
        os.chmod(self.runtime_dir, 0o700)
        self.bus_address = None
        self._bus_proc = None
        self._watcher = None
        self._watcher_events = []
        self._watcher_cond = threading.Condition()
        self._bus = None
        self._processes = []
        self._start_bus(service_dirs)
        if watcher:
            self.start_watcher()

    # -- bus -------------------------------------------------------------------

    def _start_bus(self, service_dirs):
        socket_path = os.path.join(self.runtime_dir, "bus")
        config = os.path.join(self.root, "bus.conf")
        dirs = "\n".join("  <servicedir>%s</servicedir>" % d for d in service_dirs)
        with open(config, "w") as f:
            f.write(BUS_CONFIG.format(socket=socket_path, servicedirs=dirs))
        self._bus_proc = _spawn(
            ["dbus-daemon", "--config-file", config, "--nofork", "--print-address=1"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            env=self.env(with_bus=False), preexec_fn=_die_with_parent)
        line = self._bus_proc.stdout.readline().decode().strip()
        if not line:
            raise RuntimeError("dbus-daemon did not start")
        self.bus_address = line

    @property
    def bus(self):
        """A python-dbus connection to the private bus (for test-side calls)."""
        if self._bus is None:
            self._bus = dbus.bus.BusConnection(self.bus_address)
        return self._bus

    def name_owner(self, name):
        try:
            return str(self.bus.get_name_owner(name))
        except dbus.exceptions.DBusException:
            return None

    # -- environment -----------------------------------------------------------

    def env(self, extra=None, with_bus=True, display=True):
        env = {
            "PATH": os.environ.get("PATH", "/usr/local/bin:/usr/bin:/bin"),
            "HOME": self.home,
            "USER": os.environ.get("USER", "root"),
            "LOGNAME": os.environ.get("LOGNAME", os.environ.get("USER", "root")),
            "LANG": "C.UTF-8",
            "XDG_DATA_HOME": self.data_home,
            "XDG_CONFIG_HOME": self.config_home,
            "XDG_CACHE_HOME": self.cache_home,
            "XDG_RUNTIME_DIR": self.runtime_dir,
            "TMPDIR": self.tmp,
            # Keep the program off services the private bus does not have.
            "NO_AT_BRIDGE": "1",
            "GTK_A11Y": "none",
            "GSETTINGS_BACKEND": "memory",
            "GDK_BACKEND": "x11",
        }
        if with_bus and self.bus_address:
            env["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address
        if display and self.display is not None:
            env["DISPLAY"] = self.display.name
        for key, value in (extra or {}).items():
            if value is None:
                env.pop(key, None)
            else:
                env[key] = value
        return env

    # -- tray watcher ----------------------------------------------------------

    def start_watcher(self):
        with open(os.path.join(self.root, "watcher.log"), "wb") as log:
            self._watcher = _spawn(
                [PYTHON, os.path.join(HERE, "sni_watcher.py")], env=self.env(display=False),
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log,
                preexec_fn=_die_with_parent)
        threading.Thread(target=self._read_watcher, daemon=True).start()
        self.wait_for_watcher_event(lambda e: e["event"] == "ready", 30, "the tray watcher")

    def _read_watcher(self):
        for line in self._watcher.stdout:
            try:
                event = json.loads(line)
            except ValueError:
                continue
            with self._watcher_cond:
                self._watcher_events.append(event)
                self._watcher_cond.notify_all()

    def watcher_events(self, kind=None):
        with self._watcher_cond:
            return [e for e in self._watcher_events if kind is None or e["event"] == kind]

    def wait_for_watcher_event(self, predicate, timeout, what):
        deadline = time.monotonic() + scaled(timeout)
        with self._watcher_cond:
            while True:
                for event in self._watcher_events:
                    if predicate(event):
                        return event
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise AssertionError("timed out after %.0f s waiting for %s; watcher saw %s"
                                         % (scaled(timeout), what, self._watcher_events))
                self._watcher_cond.wait(min(remaining, 0.5))

    def wait_for_tray_items(self, count, timeout=60, sender=None):
        """Waits until `count` items are registered (by `sender` if given)."""
        def registered():
            items = [e for e in self.watcher_events("item-registered")
                     if sender is None or e["sender"] == sender]
            return items if len(items) >= count else None
        items = wait_until(registered, timeout, "%d tray item registrations" % count)
        return [TrayItem(self.bus, e["bus_name"], e["path"], e) for e in items]

    # -- processes -------------------------------------------------------------

    def track(self, proc):
        self._processes.append(proc)
        return proc

    def close(self):
        for proc in reversed(self._processes):
            proc.kill()
        if self._bus is not None:
            with contextlib.suppress(Exception):
                self._bus.close()
        _kill_group(self._watcher)
        _kill_group(self._bus_proc)
        if self._watcher is not None and self._watcher.stdout:
            self._watcher.stdout.close()
        if self._bus_proc is not None and self._bus_proc.stdout:
            self._bus_proc.stdout.close()
        shutil.rmtree(self.root, ignore_errors=True)


# --------------------------------------------------------------------------
# Tray items and their menus over the bus

SNI_IFACE = "org.kde.StatusNotifierItem"
DBUSMENU_IFACE = "com.canonical.dbusmenu"


class MenuEntry:
    def __init__(self, layout):
        item_id, props, children = layout
        self.id = int(item_id)
        self.props = {str(k): _plain(v) for k, v in props.items()}
        self.children = [MenuEntry(c) for c in children]

    @property
    def label(self):
        return self.props.get("label")

    @property
    def is_separator(self):
        return self.props.get("type") == "separator"

    @property
    def visible(self):
        return self.props.get("visible", True)

    @property
    def enabled(self):
        return self.props.get("enabled", True)

    def __repr__(self):
        return "MenuEntry(%d, %r)" % (self.id, self.props)


def _plain(value):
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16, dbus.UInt32,
                          dbus.UInt64, dbus.Byte)):
        return int(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath)):
        return str(value)
    if isinstance(value, dbus.Double):
        return float(value)
    if isinstance(value, dbus.Array):
        return [_plain(v) for v in value]
    if isinstance(value, dbus.Struct):
        return tuple(_plain(v) for v in value)
    if isinstance(value, dbus.Dictionary):
        return {_plain(k): _plain(v) for k, v in value.items()}
    return value


class TrayItem:
    """A registered status-notifier item and its dbusmenu."""

    def __init__(self, bus, bus_name, path, registration=None):
        self.bus = bus
        self.bus_name = bus_name
        self.path = path
        self.registration = registration or {}

    def _object(self, path):
        return self.bus.get_object(self.bus_name, path, introspect=False)

    def properties(self):
        props = self._object(self.path).GetAll(
            SNI_IFACE, dbus_interface="org.freedesktop.DBus.Properties")
        return {str(k): _plain(v) for k, v in props.items()}

    def property(self, name):
        return _plain(self._object(self.path).Get(
            SNI_IFACE, name, dbus_interface="org.freedesktop.DBus.Properties"))

    def menu_path(self):
        with contextlib.suppress(dbus.exceptions.DBusException):
            path = self.property("Menu")
            if path and path != "/":
                return path
        return None

    def menu(self):
        """The root entry of the menu (children are the visible items)."""
        path = self.menu_path()
        if path is None:
            return None
        menu = dbus.Interface(self._object(path), DBUSMENU_IFACE)
        _revision, layout = menu.GetLayout(dbus.Int32(0), dbus.Int32(-1),
                                           dbus.Array([], signature="s"))
        return MenuEntry(layout)

    def menu_entries(self):
        root = self.menu()
        return root.children if root is not None else []

    def click(self, label):
        """Activates the entry with `label` as a panel would on a click."""
        path = self.menu_path()
        if path is None:
            raise AssertionError("tray item %s%s has no menu" % (self.bus_name, self.path))
        entry = next((e for e in self.menu_entries() if e.label == label), None)
        if entry is None:
            raise AssertionError("no menu entry %r in %r" % (label, self.menu_entries()))
        menu = dbus.Interface(self._object(path), DBUSMENU_IFACE)
        # Panels announce the menu before showing it; exporters may fill it then.
        with contextlib.suppress(dbus.exceptions.DBusException):
            menu.AboutToShow(dbus.Int32(0))
        menu.Event(dbus.Int32(entry.id), "clicked", dbus.Int32(0, variant_level=1),
                   dbus.UInt32(int(time.time()) & 0xFFFFFFFF), signature="isvu")

    def __repr__(self):
        return "TrayItem(%s, %s)" % (self.bus_name, self.path)


# --------------------------------------------------------------------------
# The program

class KivoProcess:
    """The program under test, run through a private mount namespace.

    `mounts` are (source, target) bind mounts applied before exec; the process
    id is the program's own (unshare and sh both exec), so exit status and
    signals are the program's.
    """

    def __init__(self, session, binary, args=(), env=None, mounts=(), cwd=None, name="kivo"):
        self.session = session
        self.binary = binary
        self.args = list(args)
        logdir = os.path.join(session.root, "logs")
        os.makedirs(logdir, exist_ok=True)
        stamp = "%s-%d" % (name, len(session._processes))
        self.stdout_path = os.path.join(logdir, stamp + ".out")
        self.stderr_path = os.path.join(logdir, stamp + ".err")
        self.started = time.monotonic()
        cmd = namespace_command(mounts) + [binary] + self.args
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.proc = _spawn(
                cmd, env=env, cwd=cwd or session.home, stdin=subprocess.DEVNULL,
                stdout=out, stderr=err, preexec_fn=_no_core_dumps)
        self.pid = self.proc.pid
        session.track(self)

    def poll(self):
        return self.proc.poll()

    @property
    def running(self):
        return self.proc.poll() is None

    def wait(self, timeout=60):
        """Waits for the program to end and returns its status (negative: signal)."""
        try:
            return self.proc.wait(timeout=scaled(timeout))
        except subprocess.TimeoutExpired:
            raise AssertionError("%s still running after %.0f s; stderr:\n%s"
                                 % (os.path.basename(self.binary), scaled(timeout),
                                    self.stderr()[-3000:]))

    def stderr(self):
        with open(self.stderr_path, errors="replace") as f:
            return f.read()

    def stdout(self):
        with open(self.stdout_path, errors="replace") as f:
            return f.read()

    def describe_status(self, status=None):
        status = self.proc.returncode if status is None else status
        if status is None:
            return "still running"
        if status < 0:
            return "killed by %s" % signal.Signals(-status).name
        return "exit status %d" % status

    def kill(self):
        _kill_group(self.proc, grace=2.0)

    def descendants(self):
        """The program's pid and those of all its descendants (e.g. WebKit's)."""
        return process_tree(self.pid)


def namespace_command(mounts):
    """argv prefix that runs the rest in a private mount namespace with binds."""
    script = "set -e\n"
    for source, target in mounts:
        script += "mount --bind %s %s\n" % (shlex.quote(source), shlex.quote(target))
    if os.geteuid() == 0:
        script += 'exec "$@"\n'
        return ["unshare", "--mount", "--propagation", "private", "--",
                "/bin/sh", "-c", script, "kivo-namespace"]
    # Without root: mount as root of a user namespace, then run the program in
    # a nested one that maps back to the real ids, so that the session bus
    # (which checks the caller's uid) still accepts it.
    script += 'exec unshare --user --map-user=%d --map-group=%d -- "$@"\n' % (
        os.getuid(), os.getgid())
    return ["unshare", "--map-root-user", "--mount", "--propagation", "private", "--",
            "/bin/sh", "-c", script, "kivo-namespace"]


def process_tree(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        with contextlib.suppress(OSError):
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
            ppid = int(stat.rsplit(")", 1)[1].split()[1])
            children.setdefault(ppid, []).append(int(entry))
    tree, todo = [], [pid]
    while todo:
        p = todo.pop()
        tree.append(p)
        todo.extend(children.get(p, []))
    return tree


def indicator_library_files():
    """Real files behind every name the program tries for the tray library."""
    dirs = ["/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu", "/usr/lib64", "/lib64",
            "/usr/lib", "/lib", "/usr/local/lib"]
    found = []
    for d in dirs:
        for name in INDICATOR_LIBRARIES:
            path = os.path.join(d, name)
            if os.path.exists(path):
                real = os.path.realpath(path)
                if real not in found:
                    found.append(real)
    return found


# --------------------------------------------------------------------------
# Test case base

def kivo_binary():
    return os.environ.get("KIVO_BINARY") or ""


class KivoTestCase(unittest.TestCase):
    """Base class: one display and https host per class, one session per test."""

    display = None
    server = None
    certs = None
    watcher = True

    @classmethod
    def setUpClass(cls):
        binary = kivo_binary()
        if not binary or not os.access(binary, os.X_OK):
            # ctest always sets it, so a missing program is a broken build, not a
            # reason to skip the whole file.
            raise RuntimeError("KIVO_BINARY not set or not executable: %r" % binary)
        cls.binary = binary
        cls.certs = TestCertificates().ensure()
        cls.workdir = _temp_dir("kivo-e2e-")
        cls.addClassCleanup(shutil.rmtree, cls.workdir, True)
        cls.trust_bundle = cls.certs.write_trust_bundle(os.path.join(cls.workdir, "ca-bundle.crt"))
        cls.display = Display().start()
        cls.addClassCleanup(cls.display.stop)
        cls.server = TestServer(cls.certs)
        cls.addClassCleanup(cls.server.close)

    def setUp(self):
        self.server.reset()
        self.session = Session(self.display, watcher=self.watcher)
        self.addCleanup(self.session.close)

    # -- launching -------------------------------------------------------------

    def trust_mounts(self):
        return [(self.trust_bundle, SYSTEM_CA_BUNDLE)]

    def launch(self, args=(), env=None, trust=True, mounts=(), session=None, cwd=None):
        """Starts the program; `env` entries override (None removes)."""
        session = session or self.session
        all_mounts = (self.trust_mounts() if trust else []) + list(mounts)
        return KivoProcess(session, self.binary, args, env=session.env(env), mounts=all_mounts,
                           cwd=cwd)

    def launch_and_wait_for_window(self, **kwargs):
        proc = self.launch(**kwargs)
        wid = self.wait_for_window(proc)
        return proc, wid

    def wait_for_window(self, proc, timeout=90):
        def window():
            if not proc.running:
                raise AssertionError("program ended (%s) before showing its window; stderr:\n%s"
                                     % (proc.describe_status(), proc.stderr()[-3000:]))
            return self.display.windows(pid=proc.pid, name="^KIVO$")
        return wait_until(window, timeout, "the KIVO window", interval=0.1)[0]

    def wait_for_page(self, timeout=90, since=None):
        """The test page's DOMContentLoaded report."""
        return self.server.wait_for_report(lambda d: d.get("event") == "DOMContentLoaded",
                                           timeout, "the page's DOMContentLoaded report", since)

    def shell_tray_item(self, proc, timeout=90):
        """The tray item whose menu holds "Open KIVO" (the shell tray icon)."""
        def find():
            if not proc.running:
                raise AssertionError("program ended (%s); stderr:\n%s"
                                     % (proc.describe_status(), proc.stderr()[-3000:]))
            for event in self.session.watcher_events("item-registered"):
                item = TrayItem(self.session.bus, event["bus_name"], event["path"], event)
                with contextlib.suppress(dbus.exceptions.DBusException):
                    if any(e.label == "Open KIVO" for e in item.menu_entries()):
                        return item
            return None
        return wait_until(find, timeout, "the tray icon with the Open KIVO menu", interval=0.2)

    # -- assertions --------------------------------------------------------------

    def assertExitStatus(self, proc, expected, timeout=60):
        status = proc.wait(timeout)
        self.assertEqual(status, expected, "expected %s, got %s; stderr:\n%s"
                         % (proc.describe_status(expected), proc.describe_status(status),
                            proc.stderr()[-3000:]))


# ctest reports a test file that exits with this code as skipped (see
# tests/e2e/CMakeLists.txt), so a case that could not run shows in the ctest
# summary instead of hiding inside a pass.
SKIPPED_EXIT_CODE = 77


def main():
    result = unittest.main(verbosity=2, exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    if result.testsRun == 0:
        sys.stderr.write("FAILED: no test ran\n")
        sys.exit(1)
    if result.skipped:
        sys.stderr.write("\n%s\nSKIPPED: %d case(s) did not run; every other case passed:\n"
                         % ("=" * 70, len(result.skipped)))
        for test, reason in result.skipped:
            sys.stderr.write("  %s: %s\n" % (test.id(), reason))
        sys.exit(SKIPPED_EXIT_CODE)
