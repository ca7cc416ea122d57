#!/usr/bin/python3
"""Download and install from the page with packages signed by the real
minisign tool: an AppImage replaced through APPIMAGE (raw bytes and a
gzip+tar archive), signature refusals that install nothing, and a real deb
installed through the package-manager procedure with a pkexec stand-in."""

import base64
import hashlib
import io
import json
import os
import random
import signal
import stat
import subprocess
import tarfile
import threading
import time

import bridge_driver
from kivo_e2e.hosts import Response, TestServer, UPDATE_HOST
from kivo_e2e.program import marked_copy
from kivo_e2e.testcase import KivoTestCase, main
from kivo_e2e.processes import write_executable

TEST_DATA = os.path.join(os.environ.get("KIVO_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")),
                         "tests", "data", "update")
MANIFEST_PATH = "/desktop/latest.json"
PACKAGE_PATH = "/desktop/package"

# Checks, downloads and installs in one call; resolves to {ok} or {error},
# with the channel's messages.
DOWNLOAD_AND_INSTALL = """(async () => {
    const internals = window.__LUMEN_INTERNALS__;
    const offer = await internals.invoke('plugin:updater|check');
    const events = [];
    const onEvent = '__CHANNEL__:' + internals.transformCallback((m) => events.push(m.message.event));
    try {
        await internals.invoke('plugin:updater|download_and_install', {rid: offer.rid, onEvent});
        return {ok: true, events};
    } catch (error) {
        return {error, events};
    }
})()"""


def sign(path, key, comment, legacy=False):
    """The base64 of the .minisig that the real minisign makes for `path`."""
    subprocess.run(["minisign", "-S", "-s", os.path.join(TEST_DATA, key), "-m", path, "-x", path + ".minisig",
                    "-t", comment] + (["-l"] if legacy else []),
                   check=True, capture_output=True, timeout=60)
    with open(path + ".minisig", "rb") as f:
        return base64.b64encode(f.read()).decode()


# How the elevation stand-ins (pkexec, sudo) name what they were asked to
# run. The shell hands them a fixed script with its values as arguments:
# /bin/sh -c SCRIPT NAME HASH SIZE PACKAGE COMMAND OPTION; it installs a
# root-only copy of PACKAGE when the copy's SHA-256 is HASH.
ELEVATED = '"$8 $9 $7"'


def tar_gz(entries):
    """A gzip-compressed tar of (name, bytes, mode) entries."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz") as archive:
        for name, data, mode in entries:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = mode
            archive.addfile(info, io.BytesIO(data))
    return out.getvalue()


class UpdateInstallTest(KivoTestCase):

    def setUp(self):
        super().setUp()
        self.updates = TestServer(self.certs, host=UPDATE_HOST)
        self.addCleanup(self.updates.close)
        self.page = bridge_driver.PageDriver(self.server)
        self.scratch = os.path.join(self.session.root, "update")
        os.makedirs(self.scratch)

    def publish(self, payload, signature_comment="timestamp:1\tversion:0.2.0", key="test.key", legacy=False,
                served=None):
        """Serves `payload` signed as given (and `served` instead, when set)."""
        path = os.path.join(self.scratch, "payload-%d" % len(os.listdir(self.scratch)))
        with open(path, "wb") as f:
            f.write(payload)
        signature = sign(path, key, signature_comment, legacy)
        self.updates.add_route(MANIFEST_PATH, Response(json.dumps({
            "version": "0.2.0", "url": "https://%s%s" % (UPDATE_HOST, PACKAGE_PATH),
            "signature": signature}).encode(), content_type="application/json"))
        self.updates.add_route(PACKAGE_PATH, Response(served if served is not None else payload,
                                                      content_type="application/octet-stream"))

    def stand_in_appimage(self, mode=0o750):
        appimage = os.path.join(self.session.root, "Apps", "KIVO.AppImage")
        os.makedirs(os.path.dirname(appimage), exist_ok=True)
        with open(appimage, "wb") as f:
            f.write(b"old program")
        os.chmod(appimage, mode)
        return appimage

    def stand_ins(self, programs):
        """A folder of stand-in programs ({name: shell script body}) and the
        PATH that finds them first."""
        fakes = os.path.join(self.scratch, "bin")
        os.makedirs(fakes, exist_ok=True)
        for name, body in programs.items():
            write_executable(os.path.join(fakes, name), "#!/bin/sh\n" + body)
        return {"PATH": fakes + ":" + self.session.env()["PATH"]}

    def read(self, path):
        with open(path, "rb") as f:
            return f.read(), stat.S_IMODE(os.stat(path).st_mode)

    def test_appimage_installs_and_refusals(self):
        appimage = self.stand_in_appimage()
        self.launch_and_wait_for_window(env={"APPIMAGE": appimage})
        self.page.wait_for_page()
        new = b"new program\n" * 1000
        cases = [
            ("raw bytes, prehashed signature", dict(payload=new), None, (new, 0o750)),
            ("archive: its AppImage with its bits", dict(payload=tar_gz([
                ("notes.txt", b"notes", 0o644), ("kivo/KIVO-0.2.0.AppImage", new + b"archived", 0o755)])),
             None, (new + b"archived", 0o755)),
            # Raw bytes keep the bits the file has: the archive's from here on.
            ("legacy signature", dict(payload=new + b"legacy", legacy=True), None, (new + b"legacy", 0o755)),
            ("archive without an AppImage", dict(payload=tar_gz([("app.appimage", b"x", 0o755)])),
             "binary for the current target not found in the archive", None),
            ("another key", dict(payload=new, key="other-key-for-tests"), "other-key", None),
            ("a flipped byte", dict(payload=new, served=b"N" + new[1:]), "The signature verification failed", None),
            ("signed for another version", dict(payload=new, signature_comment="timestamp:1\tversion:0.2.1"),
             "The update was signed for version 0.2.1 but the update endpoint announced version 0.2.0. The endpoint "
             "response may have been tampered with to force installing a different release.", None),
            ("no version named", dict(payload=new + b"unnamed", signature_comment="timestamp:1"), None,
             (new + b"unnamed", 0o755)),
        ]
        for name, publish, error, installed in cases:
            with self.subTest(name):
                if publish.get("key") == "other-key-for-tests":
                    # Signed with a key the build does not trust.
                    self.publish_with_other_key(publish["payload"])
                    error = "The signature was created with a different key than the one provided"
                else:
                    self.publish(**publish)
                before = self.read(appimage)
                result = self.page.value(DOWNLOAD_AND_INSTALL)
                if error is None:
                    self.assertEqual(result, {"ok": True, "events": result["events"]})
                    self.assertEqual(self.read(appimage), installed)
                else:
                    self.assertEqual(result.get("error"), error)
                    self.assertEqual(self.read(appimage), before, "nothing installed")
                self.assertEqual(result["events"][0], "Started")
                self.assertEqual(result["events"][-1], "Finished")
                # Nothing of the install is left beside the AppImage.
                self.assertEqual(os.listdir(os.path.dirname(appimage)), ["KIVO.AppImage"])

    def test_a_killed_install_leaves_the_old_or_the_new_program(self):
        appimage = self.stand_in_appimage()
        old = self.read(appimage)
        new = os.urandom(32 << 20)
        sent = threading.Event()
        self.publish(new)
        self.updates.add_route(PACKAGE_PATH, Response(new, content_type="application/octet-stream",
                                                      on_sent=sent.set))
        # A few kills through the whole program show the wiring; every point
        # of the swap itself is killed in tests/update/appimage_swap_kill_test.
        # Where a kill lands depends on the machine's speed, so either end is
        # right and neither has to be reached.
        random.seed(7)
        for attempt in range(4):
            sent.clear()
            since = time.monotonic()
            proc, _ = self.launch_and_wait_for_window(env={"APPIMAGE": appimage})
            self.page.wait_for_page(since=since)
            # Started without waiting: the answer never comes.
            self.page.value("(window.__LUMEN_INTERNALS__.invoke('plugin:updater|check').then((o) => "
                            "window.__LUMEN_INTERNALS__.invoke('plugin:updater|download_and_install', "
                            "{rid: o.rid, onEvent: '__CHANNEL__:' + "
                            "window.__LUMEN_INTERNALS__.transformCallback(() => {})})), null)")
            self.assertTrue(sent.wait(60), "the package was sent")
            # Verification and the install follow within a few hundred ms.
            time.sleep(random.uniform(0, 0.6))
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait()
            content = self.read(appimage)
            self.assertIn(content, (old, (new, old[1])), "attempt %d: neither the old nor the new program"
                          % attempt)
            if content != old:
                with open(appimage, "wb") as f:
                    f.write(old[0])

    def test_a_temporary_folder_on_another_file_system_is_passed_over(self):
        # The backup of the old program must be a second name for it on its
        # own file system. A temporary folder on a small tmpfs cannot hold a
        # copy, so an install that used it would fail for want of space.
        appimage = self.stand_in_appimage()
        old = os.urandom(2 << 20)
        with open(appimage, "wb") as f:
            f.write(old)
        small_tmp = os.path.join(self.session.root, "small-tmp")
        os.makedirs(small_tmp)
        self.launch_and_wait_for_window(env={"APPIMAGE": appimage, "TMPDIR": small_tmp},
                                        mounts=[("tmpfs:size=256k", small_tmp)])
        self.page.wait_for_page()
        new = os.urandom(2 << 20)
        self.publish(new)
        result = self.page.value(DOWNLOAD_AND_INSTALL)
        self.assertEqual(result.get("ok"), True, result)
        self.assertEqual(self.read(appimage), (new, 0o750))
        self.assertEqual(os.listdir(os.path.dirname(appimage)), ["KIVO.AppImage"])

    def publish_with_other_key(self, payload):
        key_dir = os.path.join(self.scratch, "other-key")
        os.makedirs(key_dir, exist_ok=True)
        key = os.path.join(key_dir, "other.key")
        if not os.path.exists(key):
            subprocess.run(["minisign", "-G", "-W", "-p", os.path.join(key_dir, "other.pub"), "-s", key],
                           check=True, capture_output=True, timeout=60)
        path = os.path.join(self.scratch, "other-payload")
        with open(path, "wb") as f:
            f.write(payload)
        subprocess.run(["minisign", "-S", "-s", key, "-m", path, "-t", "version:0.2.0"], check=True,
                       capture_output=True, timeout=60)
        with open(path + ".minisig", "rb") as f:
            signature = base64.b64encode(f.read()).decode()
        self.updates.add_route(MANIFEST_PATH, Response(json.dumps({
            "version": "0.2.0", "url": "https://%s%s" % (UPDATE_HOST, PACKAGE_PATH),
            "signature": signature}).encode(), content_type="application/json"))
        self.updates.add_route(PACKAGE_PATH, Response(payload, content_type="application/octet-stream"))

    def test_a_real_deb_through_the_package_manager(self):
        if os.geteuid() != 0:
            self.skipTest("installs a package with dpkg: needs root (CI runs as root)")
        package = "kivo-e2e-update-probe"
        root = os.path.join(self.scratch, "deb")
        os.makedirs(os.path.join(root, "DEBIAN"))
        os.makedirs(os.path.join(root, "usr", "share", package))
        with open(os.path.join(root, "DEBIAN", "control"), "w") as f:
            f.write("Package: %s\nVersion: 0.2.0\nArchitecture: all\nMaintainer: KIVO <dev@kivo.chat>\n"
                    "Description: end-to-end probe of the update install\n" % package)
        with open(os.path.join(root, "usr", "share", package, "marker"), "w") as f:
            f.write("installed by the update\n")
        deb = os.path.join(self.scratch, package + ".deb")
        subprocess.run(["dpkg-deb", "--root-owner-group", "--build", root, deb], check=True, capture_output=True)
        self.addCleanup(subprocess.run, ["dpkg", "--purge", package], capture_output=True)
        with open(deb, "rb") as f:
            self.publish(f.read())

        # pkexec stand-in: records the command and the hash it was given,
        # then runs it (the test is root).
        record = os.path.join(self.scratch, "pkexec.log")
        env = self.stand_ins({"pkexec": "echo %s \"$5\" >> %s\nexec \"$@\"\n" % (ELEVATED, record)})
        self.binary = self.deb_marked_copy()
        self.launch_and_wait_for_window(env=env)
        self.page.wait_for_page()
        result = self.page.value(DOWNLOAD_AND_INSTALL)
        self.assertEqual(result.get("ok"), True, result)
        with open(record) as f:
            words = f.read().split()
        self.assertEqual(words[:2], ["dpkg", "-i"])
        self.assertTrue(words[2].endswith("/package.deb"), words)
        self.assertFalse(os.path.exists(os.path.dirname(words[2])), "the package's directory is removed")
        with open(deb, "rb") as f:
            self.assertEqual(words[3], hashlib.sha256(f.read()).hexdigest(), "the hash of the verified bytes")
        status = subprocess.run(["dpkg", "-s", package], capture_output=True, text=True)
        self.assertIn("Status: install ok installed", status.stdout)

    def test_an_rpm_reaches_the_package_manager(self):
        top = os.path.join(self.scratch, "rpmbuild")
        os.makedirs(top)
        # rpmbuild's own recipe format; it takes the file under any name.
        recipe = os.path.join(top, "probe.recipe")
        with open(recipe, "w") as f:
            f.write("Name: kivo-e2e-update-probe\nVersion: 0.2.0\nRelease: 1\nSummary: probe\nLicense: MIT\n"
                    "BuildArch: noarch\n%description\nend-to-end probe of the update install\n%files\n")
        subprocess.run(["rpmbuild", "--define", "_topdir " + top, "-bb", recipe], check=True, capture_output=True,
                       timeout=120)
        rpm = os.path.join(top, "RPMS", "noarch", "kivo-e2e-update-probe-0.2.0-1.noarch.rpm")
        with open(rpm, "rb") as f:
            self.publish(f.read())
        record = os.path.join(self.scratch, "rpm.log")
        # pkexec runs what it is given; rpm records its arguments and the
        # first bytes of the package it got (root's copy).
        env = self.stand_ins({"pkexec": "exec \"$@\"\n",
                              "rpm": "echo \"rpm $* $(head -c 4 \"$2\" | od -An -tx1 | tr -d ' ')\" >> %s\n"
                                     % record})
        self.binary = self.marked_copy("RPM")
        self.launch_and_wait_for_window(env=env)
        self.page.wait_for_page()
        self.assertEqual(self.page.value(DOWNLOAD_AND_INSTALL).get("ok"), True)
        with open(record) as f:
            words = f.read().split()
        self.assertEqual(words[:2], ["rpm", "-U"])
        self.assertTrue(words[2].endswith("/package.rpm"), words)
        self.assertEqual(words[3], "edabeedb")

    def test_password_dialogs_and_plain_sudo_after_pkexec_fails(self):
        # The magic check is all the procedure reads of an rpm.
        self.publish(b"\xed\xab\xee\xdb" + bytes(200))
        self.binary = self.marked_copy("RPM")
        log = os.path.join(self.scratch, "calls.log")

        # One program for every case: the shell looks its helpers up on PATH
        # each time it installs, so each case rewrites the stand-ins there.
        def stand_ins(zenity, kdialog, with_password_status, plain_status):
            # A dialog of None is gone, as on a desktop without it (127, as the shell says).
            def dialog(name, answer):
                return "exit 127\n" if answer is None else "echo \"%s $*\" >> %s\necho '%s'\n" % (name, log, answer)
            return self.stand_ins({
                "pkexec": "echo \"pkexec \"%s >> %s\nexit 126\n" % (ELEVATED, log),
                "zenity": dialog("zenity", zenity),
                "kdialog": dialog("kdialog", kdialog),
                "sudo": ("if [ \"$1\" = -S ]; then shift; read -r pw; echo \"sudo -S [$pw] \"{what} >> {log}; exit {s}; fi\n"
                         "echo \"sudo \"{what} >> {log}\nexit {p}\n").format(log=log, s=with_password_status,
                                                                          p=plain_status, what=ELEVATED),
            })

        cases = [
            ("zenity asks, sudo -S installs", ("hunter2", None), (0, 1), None,
             ["pkexec rpm -U", "zenity --password", "sudo -S [hunter2] rpm -U"]),
            ("kdialog when zenity is missing", (None, "s3cret"), (0, 1), None,
             ["pkexec rpm -U", "kdialog --password", "sudo -S [s3cret] rpm -U"]),
            ("plain sudo when no dialog answers", (None, None), (1, 0), None,
             ["pkexec rpm -U", "sudo rpm -U"]),
            ("a wrong password, then plain sudo fails too", ("wrong", None), (1, 1), "Failed to install package",
             ["pkexec rpm -U", "zenity --password", "sudo -S [wrong] rpm -U", "sudo rpm -U"]),
        ]
        proc = None
        for name, (zenity, kdialog), statuses, error, calls in cases:
            with self.subTest(name):
                env = stand_ins(zenity, kdialog, *statuses)
                if os.path.exists(log):
                    os.unlink(log)
                if proc is None:
                    proc, wid = self.launch_and_wait_for_window(env=env)
                    self.page.wait_for_page()
                result = self.page.value(DOWNLOAD_AND_INSTALL)
                self.assertEqual(result.get("error"), error, result)
                with open(log) as f:
                    lines = [line.strip() for line in f]
                # Each line starts as expected and ends with the package's path.
                self.assertEqual(len(lines), len(calls), lines)
                for line, start in zip(lines, calls):
                    self.assertTrue(line.startswith(start), (line, start))
                    if "rpm -U" in start:
                        self.assertTrue(line.endswith("/package.rpm"), line)
        self.display.close_via_wm(wid)
        self.assertExitStatus(proc, 0)

    def deb_marked_copy(self):
        return self.marked_copy("DEB")

    def marked_copy(self, code):
        return marked_copy(type(self).binary, code, os.path.join(self.scratch, code.lower() + "-program"))


if __name__ == "__main__":
    main()
