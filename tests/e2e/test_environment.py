#!/usr/bin/python3
"""The user's environment: the private web data directory, and odd settings
that must not stop the program."""

import os
import shutil
import signal
import stat

from kivo_e2e.testcase import KivoTestCase, main
from kivo_e2e.waiting import wait_until

APP_ID = os.environ.get("KIVO_APP_ID", "chat.kivo.desktop")


class EnvironmentTest(KivoTestCase):

    def mode(self, path):
        return stat.S_IMODE(os.stat(path).st_mode)

    def test_web_data_directory_is_private_to_the_user(self):
        data_dir = os.path.join(self.session.data_home, APP_ID)
        proc, _ = self.launch_and_wait_for_window()
        self.wait_for_page()
        self.assertEqual(self.mode(data_dir), 0o700)
        self.assertEqual(self.mode(os.path.join(data_dir, "cookies")) & 0o077, 0)

    def test_an_existing_wider_directory_is_tightened(self):
        data_dir = os.path.join(self.session.data_home, APP_ID)
        os.makedirs(data_dir)
        os.chmod(data_dir, 0o755)
        with open(os.path.join(data_dir, "cookies"), "w"):
            pass
        os.chmod(os.path.join(data_dir, "cookies"), 0o644)
        self.launch_and_wait_for_window()
        self.assertEqual(self.mode(data_dir), 0o700)
        self.assertEqual(self.mode(os.path.join(data_dir, "cookies")), 0o600)

    def test_odd_environments_still_open_the_window(self):
        cases = [
            ("no HOME", {"HOME": None}),
            ("relative XDG directories", {"XDG_DATA_HOME": "rel/data", "XDG_CONFIG_HOME": "rel/config",
                                          "XDG_CACHE_HOME": "rel/cache"}),
            ("no XDG directories", {"XDG_DATA_HOME": None, "XDG_CONFIG_HOME": None, "XDG_CACHE_HOME": None,
                                    "XDG_RUNTIME_DIR": None}),
        ]
        for name, env in cases:
            with self.subTest(name):
                proc, _ = self.launch_and_wait_for_window(env=env)
                self.assertTrue(proc.running, proc.stderr())
                proc.kill()

    def test_relative_data_home_falls_back_to_the_home_directory(self):
        self.launch_and_wait_for_window(env={"XDG_DATA_HOME": "relative"})
        entry = os.path.join(self.session.home, ".local", "share", "applications", "kivo-desktop-handler.desktop")
        wait_until(lambda: os.path.exists(entry), 30, "the desktop entry under HOME")


class TemporaryDataDirectoryTest(KivoTestCase):
    """Without any home directory the web data goes to <tmp>/<identifier>-<uid>,
    a name other users of the machine can take first."""

    def setUp(self):
        super().setUp()
        self.data_dir = os.path.join(self.session.tmp, "%s-%d" % (APP_ID, os.getuid()))

    def launch_without_home(self):
        # HOME and the XDG variables are gone and the user database names no
        # home for the user, as for a system account.
        passwd = os.path.join(self.session.root, "passwd")
        uid = str(os.getuid())
        with open("/etc/passwd") as system, open(passwd, "w") as out:
            for line in system:
                fields = line.rstrip("\n").split(":")
                if len(fields) == 7 and fields[2] == uid:
                    fields[5] = ""
                out.write(":".join(fields) + "\n")
        env = {"HOME": None, "XDG_DATA_HOME": None, "XDG_CONFIG_HOME": None, "XDG_CACHE_HOME": None}
        return self.launch(env=env, mounts=[(passwd, "/etc/passwd")])

    def clear_data_dir(self):
        if os.path.isdir(self.data_dir) and not os.path.islink(self.data_dir):
            shutil.rmtree(self.data_dir)
        elif os.path.lexists(self.data_dir):
            os.unlink(self.data_dir)

    def test_the_directory_is_private_whether_new_or_already_the_users(self):
        cases = [
            ("made by the program", lambda: None),
            ("the user's own, open to others", lambda: os.mkdir(self.data_dir, 0o755)),
        ]
        for name, prepare in cases:
            with self.subTest(name):
                self.clear_data_dir()
                prepare()
                proc = self.launch_without_home()
                # The directory is ready before the window is made. Without a
                # home the start may still end later, at the link-handler
                # registration, which needs a data directory of its own.
                wait_until(
                    lambda: not proc.running or self.display.windows(pid=proc.pid, name="^KIVO$"),
                    90, "the window or the end of the start")
                self.assertNotIn("the data directory", proc.stderr())
                info = os.lstat(self.data_dir)
                self.assertTrue(stat.S_ISDIR(info.st_mode))
                self.assertEqual(info.st_uid, os.getuid())
                self.assertEqual(stat.S_IMODE(info.st_mode), 0o700)
                proc.kill()

    def test_a_name_taken_by_something_else_stops_the_start(self):
        elsewhere = os.path.join(self.session.tmp, "elsewhere")
        os.mkdir(elsewhere, 0o755)
        nowhere = os.path.join(self.session.tmp, "nowhere")

        def others_directory():
            if os.geteuid() != 0:
                self.skipTest("giving a directory to another user needs root")
            os.mkdir(self.data_dir, 0o700)
            os.chown(self.data_dir, 65534, 65534)

        cases = [
            ("a link to a directory", lambda: os.symlink(elsewhere, self.data_dir), "it is a symbolic link"),
            ("a dangling link", lambda: os.symlink(nowhere, self.data_dir),
             "it is a symbolic link"),
            ("a file", lambda: open(self.data_dir, "w").close(), "it is not a directory"),
            ("another user's directory", others_directory,
             "it belongs to uid 65534, not to uid %d" % os.getuid()),
        ]
        for name, prepare, reason in cases:
            with self.subTest(name):
                self.clear_data_dir()
                prepare()
                proc = self.launch_without_home()
                self.assertExitStatus(proc, -signal.SIGABRT)
                self.assertIn("the data directory %s cannot be used: %s" % (self.data_dir, reason),
                              proc.stderr())
                self.assertEqual(self.display.windows(pid=proc.pid, name="^KIVO$"), [])
                self.assertEqual(os.listdir(elsewhere), [])
                self.assertEqual(stat.S_IMODE(os.stat(elsewhere).st_mode), 0o755)
                self.assertFalse(os.path.lexists(nowhere))


if __name__ == "__main__":
    main()
