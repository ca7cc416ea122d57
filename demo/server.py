#!/usr/bin/python3
"""Demo host for the development build of KIVO desktop.

Serves demo/site over https on localhost (port 8443 unless --port or
KIVO_DEMO_PORT says otherwise). The certificate is self-signed for localhost
and 127.0.0.1 and is made with openssl on first run in demo/certs/; the dev
build trusts exactly that certificate for its hosted host.

  demo/server.py                 serve until interrupted
  demo/server.py --cert-only     only make the certificate if it is missing
"""

import argparse
import os
import ssl
import subprocess
import sys
from functools import partial
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
SITE = os.path.join(HERE, "site")
CERT_DIR = os.path.join(HERE, "certs")
CERT = os.path.join(CERT_DIR, "demo-cert.pem")
KEY = os.path.join(CERT_DIR, "demo-key.pem")


def ensure_certificate():
    if os.path.exists(CERT) and os.path.exists(KEY):
        return
    os.makedirs(CERT_DIR, exist_ok=True)
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", KEY, "-out", CERT, "-days", "825",
         "-subj", "/CN=localhost",
         "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
         "-addext", "extendedKeyUsage=serverAuth"],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    os.chmod(KEY, 0o600)
    print("demo server: made %s" % os.path.relpath(CERT), file=sys.stderr)


class Handler(SimpleHTTPRequestHandler):
    extensions_map = dict(SimpleHTTPRequestHandler.extensions_map,
                          **{".js": "text/javascript", ".css": "text/css"})

    def end_headers(self):
        self.send_header("Cache-Control", "no-store")
        super().end_headers()

    def log_message(self, fmt, *args):
        sys.stderr.write("demo server: %s\n" % (fmt % args))


class TLSServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, handler, context):
        self.context = context
        super().__init__(address, handler)

    def finish_request(self, request, client_address):
        # Handshake on the request thread: one stuck client cannot block others.
        try:
            request = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            super().finish_request(request, client_address)
        finally:
            request.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=int(os.environ.get("KIVO_DEMO_PORT", "8443")))
    parser.add_argument("--cert-only", action="store_true",
                        help="make the certificate if missing, then exit")
    args = parser.parse_args()

    ensure_certificate()
    if args.cert_only:
        return
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(CERT, KEY)
    server = TLSServer(("127.0.0.1", args.port), partial(Handler, directory=SITE), context)
    print("demo server: https://localhost:%d/ (Ctrl+C stops it)" % args.port, file=sys.stderr)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
