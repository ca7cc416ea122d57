"""Certificates: a test certificate authority and a "localhost" certificate
signed by it, for the https test hosts.

The program trusts the authority through a bind mount over the system bundle
(`SYSTEM_CA_BUNDLE`, read by WebKit's TLS backend and by libcurl), built by
`TestCertificates.write_trust_bundle`; see program.py. Certificates for other
names or a second authority belong here too.
"""

import fcntl
import os
import subprocess

from .locations import BUILD_DIR

SYSTEM_CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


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

