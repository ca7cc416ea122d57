#!/usr/bin/python3
"""The hosted page loads over https and the shell keeps the normal TLS checks;
the web process that runs it is confined and still does what a page needs."""

import os

import bridge_driver
from kivo_e2e.hosts import HOSTED_HOST
from kivo_e2e.testcase import KivoTestCase, main

# Fonts (two families measure differently), software drawing (a canvas pixel
# read back) and media (a quarter second of silence as WAV, decoded far
# enough to know its length).
PAGE_STILL_WORKS = """(async () => {
    const context = document.createElement('canvas').getContext('2d');
    context.font = '40px serif';
    const serif = context.measureText('KIVO wide text').width;
    context.font = '40px monospace';
    const mono = context.measureText('KIVO wide text').width;
    const canvas = document.createElement('canvas');
    canvas.width = canvas.height = 4;
    const draw = canvas.getContext('2d');
    draw.fillStyle = '#ff0000';
    draw.fillRect(0, 0, 4, 4);
    const pixel = Array.from(draw.getImageData(1, 1, 1, 1).data);
    const rate = 8000, samples = rate / 4;
    const wav = new DataView(new ArrayBuffer(44 + samples));
    const text = (at, s) => { for (let i = 0; i < s.length; i++) wav.setUint8(at + i, s.charCodeAt(i)); };
    text(0, 'RIFF'); wav.setUint32(4, 36 + samples, true); text(8, 'WAVEfmt ');
    wav.setUint32(16, 16, true); wav.setUint16(20, 1, true); wav.setUint16(22, 1, true);
    wav.setUint32(24, rate, true); wav.setUint32(28, rate, true); wav.setUint16(32, 1, true);
    wav.setUint16(34, 8, true); text(36, 'data'); wav.setUint32(40, samples, true);
    for (let i = 0; i < samples; i++) wav.setUint8(44 + i, 128);
    const audio = new Audio();
    const duration = await new Promise((resolve, reject) => {
        audio.onloadedmetadata = () => resolve(audio.duration);
        audio.onerror = () => reject(new Error('media error ' + (audio.error && audio.error.code)));
        audio.src = URL.createObjectURL(new Blob([wav.buffer], {type: 'audio/wav'}));
    });
    return {fontsDiffer: serif !== mono, textWidth: serif > 100 && mono > 100, pixel, duration};
})()"""


def web_process_ids(proc):
    """The program's WebKit web processes (however deep the sandbox puts them)."""
    found = []
    for pid in proc.descendants():
        try:
            with open("/proc/%d/comm" % pid) as f:
                if f.read().strip().startswith("WebKitWebProces"):
                    found.append(pid)
        except OSError:
            continue
    return found


class HostedPageTest(KivoTestCase):

    def test_certificate_from_an_unknown_authority_is_refused(self):
        # Without the test authority in the trust store the engine must abort
        # the handshake: the shell adds no trust of its own in this build.
        proc = self.launch(trust=False)
        self.wait_for_window(proc)
        self.server.wait_for_tls_failure(timeout=90)
        self.assertEqual([r["data"] for r in self.server.reports], [])
        self.assertTrue(proc.running, proc.stderr())

    def test_hosted_page_loads_over_trusted_https_in_a_confined_web_process(self):
        page = bridge_driver.PageDriver(self.server)
        # The engine's own switch for turning the sandbox off does nothing.
        proc = self.launch(env={"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS": "1"})
        self.assertEqual(page.wait_for_page()["href"], "https://%s/" % HOSTED_HOST)
        # Planted after the engine started, in the home directory and in the
        # cache folder the engine once gave its web processes whole.
        planted = [os.path.join(folder, "planted-secret.txt")
                   for folder in (self.session.home, self.session.cache_home)]
        for path in planted:
            with open(path, "w") as f:
                f.write("secret")
        web = web_process_ids(proc)
        self.assertNotEqual(web, [], "no web process among %r" % proc.descendants())
        own_namespace = os.readlink("/proc/%d/ns/mnt" % proc.pid)
        for pid in web:
            with self.subTest(web_process=pid):
                self.assertNotEqual(os.readlink("/proc/%d/ns/mnt" % pid), own_namespace)
                root = "/proc/%d/root" % pid
                # The sentinel: its root is readable from here, and shows the
                # engine's own files.
                self.assertTrue(os.path.isdir(root + "/usr/lib"))
                for path in planted:
                    self.assertFalse(os.path.lexists(root + path), path)
        # What runs inside it still works: text in two different fonts, a
        # canvas drawn and read back in software, and a sound the media
        # engine decodes.
        self.assertEqual(page.value(PAGE_STILL_WORKS, timeout=60), {
            "fontsDiffer": True, "textWidth": True, "pixel": [255, 0, 0, 255], "duration": 0.25})
        self.assertTrue(proc.running, proc.stderr())


if __name__ == "__main__":
    main()
