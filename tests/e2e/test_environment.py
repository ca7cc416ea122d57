#!/usr/bin/python3
"""The user's environment: the private web data directory, and odd settings
that must not stop the program."""

import os
import stat

import harness

APP_ID = os.environ.get("KIVO_APP_ID", "chat.kivo.desktop")


class EnvironmentTest(harness.KivoTestCase):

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
        harness.wait_until(lambda: os.path.exists(entry), 30, "the desktop entry under HOME")


if __name__ == "__main__":
    harness.main()
