#!/usr/bin/python3
"""The AppImage as users run it: the file this build makes, started from a
folder with a space in its name, mounted by its own runtime with FUSE.

The page sees an AppImage; the link handler entry names the AppImage file;
a second launch hands over; an update replaces the file and a restart runs
the new version from it; start and quit leave no mount and no folder; a
missing system library is named in one line.
"""

import base64
import contextlib
import io
import json
import os
import shutil
import signal
import subprocess
import tarfile
import time

import bridge_driver
from bridge_driver import invoke
from kivo_e2e.hosts import Response, TestServer, UPDATE_HOST
from kivo_e2e.processes import kill_group, no_core_dumps, process_tree, spawn
from kivo_e2e.program import KivoProcess
from kivo_e2e.testcase import KivoTestCase, main
from kivo_e2e.waiting import wait_until

APPIMAGE = os.environ.get("KIVO_APPIMAGE", "")
NEXT_APPIMAGE = os.environ.get("KIVO_NEXT_APPIMAGE", "")
NEXT_VERSION = os.environ.get("KIVO_NEXT_VERSION", "")
TEST_DATA = os.path.join(os.environ.get("KIVO_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")),
                         "tests", "data", "update")
MANIFEST_PATH = "/desktop/latest.json"
PACKAGE_PATH = "/desktop/KIVO.AppImage"
HANDLER_ENTRY = "kivo-desktop-handler.desktop"

# Checks, downloads and installs in one call; resolves to {ok} or {error}.
DOWNLOAD_AND_INSTALL = """(async () => {
    const internals = window.__LUMEN_INTERNALS__;
    const offer = await internals.invoke('plugin:updater|check');
    const onEvent = '__CHANNEL__:' + internals.transformCallback(() => {});
    try {
        await internals.invoke('plugin:updater|download_and_install', {rid: offer.rid, onEvent});
        return {ok: true, version: offer.version};
    } catch (error) {
        return {error};
    }
})()"""


def environ_of(pid):
    with contextlib.suppress(OSError):
        with open("/proc/%d/environ" % pid, "rb") as f:
            return dict(item.decode(errors="replace").split("=", 1)
                        for item in f.read().split(b"\0") if b"=" in item)
    return {}


def fuse_mounts(pid, folder):
    """Mount points of FUSE file systems in `folder` that process `pid` sees
    (other tests may mount theirs elsewhere at the same time)."""
    with open("/proc/%d/mounts" % pid) as f:
        points = [line.split()[1].replace("\\040", " ") for line in f if line.split()[2].startswith("fuse")]
    return [point for point in points if os.path.dirname(point) == folder]


def payloads_of(appimage):
    """Pids of the programs running from `appimage` (the payload, not the runtime)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        with contextlib.suppress(OSError):
            if os.readlink("/proc/%s/exe" % entry).endswith("/usr/bin/kivo-desktop") \
                    and environ_of(int(entry)).get("APPIMAGE") == appimage:
                found.append(int(entry))
    return found


class AppImageTest(KivoTestCase):

    @classmethod
    def setUpClass(cls):
        for name, path in (("KIVO_APPIMAGE", APPIMAGE), ("KIVO_NEXT_APPIMAGE", NEXT_APPIMAGE)):
            if not os.access(path, os.X_OK):
                raise RuntimeError("%s not set or not executable: %r" % (name, path))
        super().setUpClass()

    def setUp(self):
        super().setUp()
        self.page = bridge_driver.PageDriver(self.server)
        # Where a user keeps it: a folder with a space, the release's own name.
        self.apps = os.path.join(self.session.root, "My Apps")
        os.makedirs(self.apps)
        self.appimage = os.path.join(self.apps, os.path.basename(APPIMAGE))
        self.install_release()
        self.addCleanup(self.end_payloads)

    def install_release(self):
        # As a new file: the one there may still be running.
        shutil.copy(APPIMAGE, self.appimage + ".new")
        os.chmod(self.appimage + ".new", 0o755)
        os.rename(self.appimage + ".new", self.appimage)

    def end_payloads(self):
        # A restarted program belongs to no process the test started.
        for pid in payloads_of(self.appimage):
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)

    def launch_appimage(self, args=(), env=None, mounts=()):
        return KivoProcess(self.session, self.appimage, args, env=self.session.env(env),
                           mounts=self.trust_mounts() + list(mounts), name="appimage")

    def payload(self, proc):
        """The program the runtime `proc` started, once its window shows."""
        def shown():
            if not proc.running:
                raise AssertionError("the AppImage ended (%s); stderr:\n%s"
                                     % (proc.describe_status(), proc.stderr()[-3000:]))
            for pid in payloads_of(self.appimage):
                if self.display.windows(pid=pid, name="^KIVO$"):
                    return pid
            return None
        return wait_until(shown, 90, "the KIVO window of the AppImage", interval=0.1)

    def started(self, args=(), env=None):
        since = time.monotonic()
        proc = self.launch_appimage(args, env)
        pid = self.payload(proc)
        self.page.wait_for_page(since=since)
        return proc, pid

    def value(self, command):
        return self.page.value(invoke(command))

    # -- the running AppImage ----------------------------------------------------

    def test_the_page_runs_in_an_appimage_with_its_bundled_libraries(self):
        proc, pid = self.started()
        self.assertEqual(self.value("plugin:app|bundle_type"), "appimage")
        self.assertEqual(self.value("plugin:app|version"), "0.1.10")

        env = environ_of(pid)
        self.assertEqual(env["APPIMAGE"], self.appimage)
        self.assertEqual(env["OWD"], self.session.home)
        appdir = env["APPDIR"]
        self.assertTrue(os.path.basename(appdir).startswith(".mount_"), appdir)
        self.assertEqual(os.path.dirname(appdir), self.session.tmp)
        self.assertIn(appdir, fuse_mounts(pid, self.session.tmp))
        # The libraries the AppImage brings come from its image, the web
        # engine from the system.
        with open("/proc/%d/maps" % pid) as f:
            maps = {line.split()[-1] for line in f if line.split()[-1].startswith("/")}
        self.assertIn(os.path.join(appdir, "usr/lib/libsodium.so.23"), maps)
        self.assertTrue(any(m.startswith(appdir + "/usr/lib/libicuuc.so") for m in maps), sorted(maps))
        self.assertTrue(any("libwebkit2gtk-4.1.so" in m and not m.startswith(appdir) for m in maps))
        # The mount lives in the program's own mount namespace.
        with open(os.path.join("/proc/%d/root" % pid, appdir.lstrip("/"), "usr/bin/kivo-desktop"), "rb") as f:
            self.assertIn(b"__LUMEN_BUNDLE_TYPE_VAR_APP", f.read())

        self.display.close_via_wm(self.display.windows(pid=pid, name="^KIVO$")[0])
        self.assertExitStatus(proc, 0)

    def test_a_link_after_the_app_quit_starts_the_appimage_through_its_entry(self):
        proc, pid = self.started()
        entry = os.path.join(self.session.data_home, "applications", HANDLER_ENTRY)
        with open(entry) as f:
            exec_line = [line for line in f if line.startswith("Exec=")]
        self.assertEqual(exec_line, ['Exec="%s" %%u\n' % self.appimage])
        self.display.close_via_wm(self.display.windows(pid=pid, name="^KIVO$")[0])
        self.assertExitStatus(proc, 0)

        # The desktop's own launcher runs the entry, as for a clicked link.
        since = time.monotonic()
        launcher = KivoProcess(self.session, "/usr/bin/gio", ["launch", entry, "kivo://room/7"],
                               env=self.session.env(), mounts=self.trust_mounts(), name="gio")
        self.assertExitStatus(launcher, 0)
        self.page.wait_for_page(since=since)
        self.assertEqual(self.value("plugin:deep-link|get_current"), ["kivo://room/7"])
        self.assertTrue(payloads_of(self.appimage))

    def test_a_second_launch_hands_over_to_the_first(self):
        first, pid = self.started()
        second = self.launch_appimage(["kivo://room/8"])
        self.assertExitStatus(second, 0)
        self.assertEqual(self.value("plugin:deep-link|get_current"), ["kivo://room/8"])
        self.assertEqual(payloads_of(self.appimage), [pid])
        # The second launch's mount went with it.
        self.assertEqual(fuse_mounts(pid, self.session.tmp), [environ_of(pid)["APPDIR"]])
        self.assertTrue(first.running)

    # -- updating the AppImage ---------------------------------------------------

    def publish(self, package):
        path = os.path.join(self.session.root, "package")
        with open(path, "wb") as f:
            f.write(package)
        subprocess.run(["minisign", "-S", "-s", os.path.join(TEST_DATA, "test.key"), "-m", path,
                        "-x", path + ".minisig", "-t", "timestamp:1\tversion:" + NEXT_VERSION],
                       check=True, capture_output=True, timeout=60)
        with open(path + ".minisig", "rb") as f:
            signature = base64.b64encode(f.read()).decode()
        self.updates.add_route(MANIFEST_PATH, Response(json.dumps({
            "version": NEXT_VERSION, "url": "https://%s%s" % (UPDATE_HOST, PACKAGE_PATH),
            "signature": signature}).encode(), content_type="application/json"))
        self.updates.add_route(PACKAGE_PATH, Response(package, content_type="application/octet-stream"))

    def test_an_update_replaces_the_appimage_and_the_restart_runs_the_new_version(self):
        self.updates = TestServer(self.certs, host=UPDATE_HOST)
        self.addCleanup(self.updates.close)
        with open(NEXT_APPIMAGE, "rb") as f:
            next_release = f.read()
        archive = io.BytesIO()
        with tarfile.open(fileobj=archive, mode="w:gz") as tar:
            info = tarfile.TarInfo("KIVO-%s/KIVO-%s-x86_64.AppImage" % (NEXT_VERSION, NEXT_VERSION))
            info.size, info.mode = len(next_release), 0o755
            tar.addfile(info, io.BytesIO(next_release))
        self.addCleanup(self.end_payloads)
        for form, package in (("the AppImage itself", next_release), ("a .tar.gz holding it", archive.getvalue())):
            with self.subTest(form):
                # A failed round leaves its program running; the next round
                # must start its own, not hand over to that one.
                self.end_payloads()
                self.install_release()
                self.publish(package)
                old, old_pid = self.started()
                old_appdir = environ_of(old_pid)["APPDIR"]

                result = self.page.value(DOWNLOAD_AND_INSTALL, timeout=120)
                self.assertEqual(result, {"ok": True, "version": NEXT_VERSION})
                with open(self.appimage, "rb") as f:
                    self.assertTrue(f.read() == next_release, "the AppImage file holds the new release")
                self.assertEqual(os.stat(self.appimage).st_mode & 0o777, 0o755)
                self.assertEqual(os.listdir(self.apps), [os.path.basename(self.appimage)])

                since = time.monotonic()
                # The restart may end the program before the page reports back.
                self.page.start_js(invoke("plugin:process|restart"))
                self.assertExitStatus(old, 0)
                # The new runtime was started by the old program; its own
                # program is the one that is not the old one.
                new_pid = wait_until(lambda: [p for p in payloads_of(self.appimage) if p != old_pid], 90,
                                     "the restarted program")[0]
                self.page.wait_for_page(since=since)
                self.assertEqual(self.value("plugin:app|version"), NEXT_VERSION)
                self.assertEqual(self.value("plugin:app|bundle_type"), "appimage")
                env = environ_of(new_pid)
                self.assertEqual(env["APPIMAGE"], self.appimage)
                self.assertNotEqual(env["APPDIR"], old_appdir)
                # The old runtime, ended, took its mount and its folder along.
                self.assertNotIn(old_appdir, fuse_mounts(new_pid, self.session.tmp))
                self.assertFalse(os.path.exists(old_appdir))
                self.end_payloads()

    # -- start, quit and the ways out --------------------------------------------

    def test_start_and_quit_leave_no_mount_and_no_folder(self):
        # Run outside a private mount namespace, so that a mount left behind
        # would stay in this one's /proc/mounts. The page is not needed.
        env = self.session.env()

        def start():
            proc = spawn([self.appimage], env=env, cwd=self.session.home, stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, preexec_fn=no_core_dumps)
            self.addCleanup(kill_group, proc)

            def window():
                if proc.poll() is not None:
                    raise AssertionError("the AppImage ended early: %s" % proc.stderr.read()[-3000:])
                for pid in process_tree(proc.pid)[1:]:
                    found = self.display.windows(pid=pid, name="^KIVO$")
                    if found:
                        return pid, found[0]
                return None
            return (proc,) + wait_until(window, 90, "the KIVO window", interval=0.1)

        def ours():
            with open("/proc/self/mounts") as f:
                mounted = [line for line in f if self.session.tmp in line]
            return mounted, [name for name in os.listdir(self.session.tmp) if name.startswith(".mount_")]

        # A few ends of each kind through the whole program show the wiring;
        # many cycles of the runtime's own clean-up run against a small
        # payload in the runtime's tests, at a fraction of the cost.
        ends = [("quit", 0)] * 2 + [("payload killed", -signal.SIGKILL), ("runtime terminated", -signal.SIGTERM)]
        for number, (how, status) in enumerate(ends):
            proc, pid, wid = start()
            if how == "quit":
                self.display.close_via_wm(wid)
            elif how == "payload killed":
                os.kill(pid, signal.SIGKILL)
            else:
                os.kill(proc.pid, signal.SIGTERM)
            self.assertEqual(proc.wait(60), status, "cycle %d (%s): %s" % (number, how, proc.stderr.read()))
            proc.stderr.close()
        self.assertEqual(ours(), ([], []))

    def test_a_missing_system_library_is_named_in_one_line(self):
        empty = os.path.join(self.session.root, "empty")
        open(empty, "w").close()
        engine = subprocess.run(["ldconfig", "-p"], capture_output=True, text=True, check=True).stdout
        paths = {line.split("=>")[1].strip() for line in engine.splitlines()
                 if line.strip().startswith("libwebkit2gtk-4.1.so.0 ")}
        self.assertTrue(paths, "WebKitGTK 4.1 not found")
        proc = KivoProcess(self.session, self.appimage, [], env=self.session.env(),
                           mounts=[(empty, os.path.realpath(path)) for path in paths], name="appimage")
        self.assertExitStatus(proc, 127)
        self.assertEqual(proc.stderr(), "KIVO cannot start: the system library libwebkit2gtk-4.1.so.0 is missing "
                                        "(on Debian and Ubuntu: package libwebkit2gtk-4.1-0)\n")


if __name__ == "__main__":
    main()
