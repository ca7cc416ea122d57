#!/usr/bin/python3
"""The hosted page loads over https and the shell keeps the normal TLS checks."""

from kivo_e2e.hosts import HOSTED_HOST
from kivo_e2e.testcase import KivoTestCase, main


class HostedPageTest(KivoTestCase):

    def test_hosted_page_loads_over_trusted_https(self):
        proc = self.launch()
        report = self.wait_for_page()
        self.assertEqual(report["href"], "https://%s/" % HOSTED_HOST)
        self.assertTrue(proc.running, proc.stderr())

    def test_certificate_from_an_unknown_authority_is_refused(self):
        # Without the test authority in the trust store the engine must abort
        # the handshake: the shell adds no trust of its own in this build.
        proc = self.launch(trust=False)
        self.wait_for_window(proc)
        self.server.wait_for_tls_failure(timeout=90)
        self.assertEqual([r["data"] for r in self.server.reports], [])
        self.assertTrue(proc.running, proc.stderr())


if __name__ == "__main__":
    main()
