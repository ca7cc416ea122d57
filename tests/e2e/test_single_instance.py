#!/usr/bin/python3
"""One instance per session: a second launch hands over and leaves."""

import json
import os
import subprocess
import tempfile

from kivo_e2e.locations import E2E_DIR, PYTHON
from kivo_e2e.processes import die_with_parent, kill_group, spawn
from kivo_e2e.program import KivoProcess
from kivo_e2e.testcase import KivoTestCase, main
from kivo_e2e.waiting import wait_until

APP_ID = os.environ.get("KIVO_APP_ID", "chat.kivo.desktop")
BUS_NAME = APP_ID + ".SingleInstance"
OBJECT_PATH = "/" + BUS_NAME.replace(".", "/").replace("-", "_")


class SingleInstanceTest(KivoTestCase):

    def kivo_windows(self):
        return self.display.windows(name="^KIVO$")

    def test_second_launch_exits_0_and_brings_the_window_forward(self):
        first, wid = self.launch_and_wait_for_window()
        wait_until(lambda: self.session.name_owner(BUS_NAME), 30, "the single-instance name")
        self.display.minimize(wid)
        wait_until(lambda: self.display.is_hidden(wid), 30, "the window to be minimised")

        # Launched as the desktop's launcher would: with its activation
        # token, where the desktop gives one (a window may take focus on
        # Wayland only with one).
        second = self.launch(env=self.display.launcher_env(self.binary))
        self.assertExitStatus(second, 0)
        wait_until(lambda: not self.display.is_hidden(wid), 30, "the window to be restored")
        wait_until(lambda: self.display.active_window() == wid, 30, "the window to be focused")
        self.assertEqual(self.kivo_windows(), [wid], "the second launch must not open a window")
        self.assertTrue(first.running)

        # The second launch made its tray entry, with the image written out,
        # before it found the first instance; the files must go with it.
        icons = os.path.join(self.session.runtime_dir, APP_ID, "tray-icons")

        def tray_images(proc):
            return [name for name in os.listdir(icons) if name.startswith("icon-%d-" % proc.pid)]
        self.assertTrue(tray_images(first), "the first instance has no tray image")
        self.assertEqual(tray_images(second), [], os.listdir(icons))

    def test_a_second_launch_with_a_stale_foreign_or_empty_token_still_hands_over(self):
        first, wid = self.launch_and_wait_for_window()
        wait_until(lambda: self.session.name_owner(BUS_NAME), 30, "the single-instance name")
        used = self.display.launcher_env(self.binary)
        self.assertExitStatus(self.launch(env=used), 0)
        cases = [
            ("stale: already used", used),
            ("foreign", {"XDG_ACTIVATION_TOKEN": "not-a-token-of-this-desktop"}),
            ("foreign startup id", {"DESKTOP_STARTUP_ID": "elsewhere/kivo/1-0-host_TIME7"}),
            ("empty", {"XDG_ACTIVATION_TOKEN": "", "DESKTOP_STARTUP_ID": ""}),
            ("at the size limit", {"XDG_ACTIVATION_TOKEN": "t" * 1024}),
            # One Wayland message could not carry it to the shell.
            ("past the size limit", {"XDG_ACTIVATION_TOKEN": "t" * 4096}),
        ]
        for name, env in cases:
            with self.subTest(name):
                self.assertExitStatus(self.launch(env=env), 0)
                self.assertEqual(self.kivo_windows(), [wid])
                self.assertTrue(first.running)
        # The first instance took each token to the shell after it answered
        # (a token Wayland cannot carry would end it then): one more launch
        # still finds it there and hands over.
        self.assertExitStatus(self.launch(), 0)
        self.assertEqual(self.kivo_windows(), [wid])
        self.assertTrue(first.running)

    def test_wrong_argument_types_get_an_error_reply(self):
        self.launch_and_wait_for_window()
        wait_until(lambda: self.session.name_owner(BUS_NAME), 30, "the single-instance name")
        env = self.session.env()
        result = subprocess.run(
            ["dbus-send", "--session", "--print-reply", "--dest=" + BUS_NAME, OBJECT_PATH,
             "org.SingleInstance.DBus.ExecuteCallback", "string:a", "string:b"],
            env=env, capture_output=True, text=True, timeout=30)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("org.freedesktop.DBus.Error.InvalidArgs", result.stderr)
        introspection = subprocess.run(
            ["gdbus", "introspect", "--session", "--dest", BUS_NAME, "--object-path", OBJECT_PATH],
            env=env, capture_output=True, text=True, timeout=30).stdout
        self.assertIn("ExecuteCallback(in  as argv,", introspection)
        self.assertIn("in  s cwd);", introspection)

    def test_no_session_bus_every_launch_is_a_full_instance(self):
        missing = {"DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(self.session.root, "no-such-bus")}
        first, wid = self.launch_and_wait_for_window(env=missing)
        second, wid2 = self.launch_and_wait_for_window(env=missing)
        self.assertNotEqual(wid, wid2)
        self.assertTrue(first.running and second.running)


class DashedIdentifierTest(KivoTestCase):
    """A build whose identifier has a "-": the name keeps it, the path has "_"."""

    def test_bus_name_keeps_the_dash_and_the_path_has_an_underscore(self):
        binary = os.environ.get("KIVO_DASH_BINARY")
        app_id = os.environ.get("KIVO_DASH_APP_ID", "")
        # ctest always builds and passes the dashed variant.
        self.assertTrue(binary and "-" in app_id,
                        "no dashed-identifier build: KIVO_DASH_BINARY=%r KIVO_DASH_APP_ID=%r" % (binary, app_id))
        self.binary = binary
        bus_name = app_id + ".SingleInstance"
        path = "/" + bus_name.replace(".", "/").replace("-", "_")
        self.assertIn("_", path)
        first, wid = self.launch_and_wait_for_window()
        wait_until(lambda: self.session.name_owner(bus_name), 30, "the dashed bus name")
        introspection = subprocess.run(
            ["gdbus", "introspect", "--session", "--dest", bus_name, "--object-path", path],
            env=self.session.env(), capture_output=True, text=True, timeout=30)
        self.assertIn("interface org.SingleInstance.DBus", introspection.stdout, introspection.stderr)
        self.assertExitStatus(self.launch(), 0)
        self.assertEqual(self.display.windows(name="^KIVO$"), [wid])


class HandOverTest(KivoTestCase):
    """A stand-in first instance records what the second launch sends."""

    watcher = True

    def start_fake_instance(self):
        proc = spawn([PYTHON, os.path.join(E2E_DIR, "fake_instance.py"), BUS_NAME, OBJECT_PATH],
                     env=self.session.env(display=False), stdout=subprocess.PIPE, text=True,
                     preexec_fn=die_with_parent)
        self.addCleanup(proc.stdout.close)
        self.addCleanup(kill_group, proc)
        self.assertEqual(json.loads(proc.stdout.readline()), {"ready": True})
        return proc

    def test_hands_over_argv_and_cwd(self):
        fake = self.start_fake_instance()
        workdir = tempfile.mkdtemp(dir=self.session.tmp)
        second = self.launch(args=["kivo://room/42"], cwd=workdir)
        self.assertExitStatus(second, 0)
        call = json.loads(fake.stdout.readline())
        self.assertEqual(call["argv"], [self.binary, "kivo://room/42"])
        self.assertEqual(call["cwd"], workdir)
        self.assertEqual(self.display.windows(pid=second.pid), [])

    def test_an_instance_without_the_token_method_still_gets_the_hand_over(self):
        # The stand-in knows only ExecuteCallback, like a running instance of
        # a version before the token: the token call fails, the hand-over not.
        fake = self.start_fake_instance()
        second = self.launch(args=["kivo://room/7"], env={"XDG_ACTIVATION_TOKEN": "token-for-an-old-instance"})
        self.assertExitStatus(second, 0)
        call = json.loads(fake.stdout.readline())
        self.assertEqual(call["argv"], [self.binary, "kivo://room/7"])

    def test_deleted_working_directory_hands_over_an_empty_cwd(self):
        fake = self.start_fake_instance()
        workdir = tempfile.mkdtemp(dir=self.session.tmp)
        # A shell starts in the directory, removes it and then becomes the
        # program, whose working directory is then gone.
        second = KivoProcess(
            self.session, "/bin/sh", ["-c", 'rmdir "$PWD" && exec "$0" "$@"', self.binary, "a", "b"],
            env=self.session.env(), mounts=self.trust_mounts(), cwd=workdir)
        self.assertExitStatus(second, 0)
        call = json.loads(fake.stdout.readline())
        self.assertEqual(call["argv"][1:], ["a", "b"])
        self.assertEqual(call["cwd"], "")


if __name__ == "__main__":
    main()
