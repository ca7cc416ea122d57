#!/usr/bin/python3
"""The update check from the hosted page against a real https update host:
the request the endpoint gets, the offer with the manifest exactly as sent,
the pending update in the page's resource table, the endpoint outcomes (204,
404, time limit) and TLS verification."""

import json
import os
import shutil
import subprocess
import time

import bridge_driver
from bridge_driver import invoke
from kivo_e2e.certificates import TestCertificates
from kivo_e2e.hosts import Response, TestServer, UPDATE_HOST
from kivo_e2e.testcase import KivoTestCase, main

MANIFEST_PATH = "/desktop/latest.json"
# Key order and spacing the page must get back untouched.
MANIFEST = ('{"version": "v0.2.0", "notes": "Faster start", "pub_date": "2026-12-01T10:00:00+01:00",\n'
            ' "platforms": {"linux-x86_64": {"url": "https://%s/kivo.AppImage", "signature": "c2ln"}},\n'
            ' "zz": [3, 1], "aa": {"b": 1.50}}' % UPDATE_HOST)


def json_response(text, status=200):
    return Response(text.encode(), status=status, content_type="application/json")


class UpdateCheckTest(KivoTestCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # Run as the released AppImage is: its package marker says so, which
        # decides the platform keys the check looks for.
        tool = os.environ.get("KIVO_PACKAGE_KIND_TOOL") or ""
        if not os.access(tool, os.X_OK):
            raise RuntimeError("KIVO_PACKAGE_KIND_TOOL not set or not executable: %r" % tool)
        folder = os.path.join(cls.workdir, "appimage")
        os.makedirs(folder)
        copy = os.path.join(folder, os.path.basename(cls.binary))
        shutil.copy2(cls.binary, copy)
        subprocess.run([tool, copy, "APP"], check=True, capture_output=True, timeout=120)
        cls.binary = copy

    def setUp(self):
        super().setUp()
        self.updates = self.update_host(self.certs)
        self.page = bridge_driver.PageDriver(self.server)

    def update_host(self, certs):
        server = TestServer(certs, host=UPDATE_HOST)
        self.addCleanup(server.close)
        return server

    def start(self, trust=True):
        self.launch_and_wait_for_window(trust=trust)
        self.page.wait_for_page()

    def check(self, args=None):
        return self.page.run_js(invoke("plugin:updater|check", args if args is not None else {}))

    def manifest_requests(self):
        return [r for r in self.updates.requests if r["path"] == MANIFEST_PATH]

    def test_an_offer_and_its_pending_update(self):
        self.updates.add_route(MANIFEST_PATH, json_response(MANIFEST))
        self.start()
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
        self.start()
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
        def slow(request):
            time.sleep(3)
            return json_response(MANIFEST)
        self.updates.add_route(MANIFEST_PATH, slow)
        self.start()
        ok, value = self.check({"timeout": 500})
        self.assertFalse(ok)
        self.assertIn("Timeout", value)

    def test_an_update_host_with_an_untrusted_certificate_is_refused(self):
        self.updates.close()
        # Signed by an authority of its own, which nothing on the system trusts.
        stranger = TestCertificates(os.path.join(self.session.root, "stranger-ca")).ensure()
        self.updates = self.update_host(stranger)
        self.updates.add_route(MANIFEST_PATH, json_response(MANIFEST))
        self.start()
        ok, value = self.check()
        self.assertFalse(ok)
        self.assertIn("certificate", value)
        self.assertEqual(self.manifest_requests(), [])


if __name__ == "__main__":
    main()
