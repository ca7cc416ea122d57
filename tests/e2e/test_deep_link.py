#!/usr/bin/python3
"""kivo:// deep links: delivery to the page and the desktop registration."""

import os
import signal
import subprocess
import time

from kivo_e2e.hosts import PAGES_DIR, Response
from kivo_e2e.locations import PYTHON
from kivo_e2e.testcase import KivoTestCase, main
from kivo_e2e.waiting import wait_until
from kivo_e2e.processes import write_executable

DESKTOP_FILE = "kivo-desktop-handler.desktop"


class DeepLinkPageTest(KivoTestCase):
    """What the page sees: get_current and the new-url event."""

    def setUp(self):
        super().setUp()
        with open(os.path.join(PAGES_DIR, "deep-link.html"), "rb") as f:
            self.server.add_route("/", Response(f.read()))

    def current_link(self, args):
        since = time.monotonic()
        proc = self.launch(args=args)
        report = self.server.wait_for_report(lambda d: d.get("event") in ("current", "error"), 90,
                                             "get_current from the page", since)
        self.assertEqual(report["event"], "current", report)
        return proc, report["current"]

    def test_start_up_links(self):
        cases = [
            ("one link", ["kivo://room/42"], ["kivo://room/42"]),
            ("scheme lower-cased", ["KIVO://room/42"], ["kivo://room/42"]),
            ("two arguments", ["kivo://room/42", "kivo://room/43"], None),
            ("web address", ["https://example.com/room/42"], None),
        ]
        for name, args, expected in cases:
            with self.subTest(name):
                proc, current = self.current_link(args)
                self.assertEqual(current, expected)
                proc.kill()

    def test_second_launches_deliver_links_to_the_running_page(self):
        first, current = self.current_link([])
        self.assertIsNone(current)
        since = time.monotonic()
        self.assertExitStatus(self.launch(args=["kivo://a"]), 0)
        self.assertExitStatus(self.launch(args=["kivo://b"]), 0)
        # Two arguments only bring the window forward.
        self.assertExitStatus(self.launch(args=["kivo://c", "x"]), 0)
        first_event = self.server.wait_for_report(lambda d: d.get("event") == "new-url", 60,
                                                  "the first new-url event", since)
        self.assertEqual(first_event["payload"], ["kivo://a"])
        self.server.wait_for_report(lambda d: d.get("payload") == ["kivo://b"], 60,
                                    "the second new-url event", since)
        payloads = [r["data"]["payload"] for r in self.server.reports
                    if r["data"].get("event") == "new-url"]
        self.assertEqual(payloads, [["kivo://a"], ["kivo://b"]])
        self.assertTrue(first.running)


class DesktopEntryTest(KivoTestCase):
    """The handler desktop entry, checked with the real freedesktop tools."""

    @property
    def applications(self):
        return os.path.join(self.session.data_home, "applications")

    @property
    def entry_path(self):
        return os.path.join(self.applications, DESKTOP_FILE)

    def start_and_quit(self, env=None):
        proc, _ = self.launch_and_wait_for_window(env=env)
        self.shell_tray_item(proc).click("Quit KIVO")
        self.assertExitStatus(proc, 0)

    def read_entry(self):
        with open(self.entry_path, "rb") as f:
            return f.read().decode()

    def validate(self):
        result = subprocess.run(["desktop-file-validate", self.entry_path], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_fresh_entry_then_untouched_on_the_next_start(self):
        self.start_and_quit()
        self.assertEqual(self.read_entry(),
                         "[Desktop Entry]\nType=Application\nName=KIVO\nExec=\"%s\" %%u\nTerminal=false\n"
                         "MimeType=x-scheme-handler/kivo\nNoDisplay=true\n" % os.path.realpath(self.binary))
        self.validate()
        query = subprocess.run(["xdg-mime", "query", "default", "x-scheme-handler/kivo"],
                               env=self.session.env(), capture_output=True, text=True)
        self.assertEqual(query.stdout.strip(), DESKTOP_FILE)
        before = os.stat(self.entry_path)
        content = self.read_entry()
        self.start_and_quit()
        self.assertEqual(self.read_entry(), content)
        self.assertEqual(os.stat(self.entry_path).st_mtime_ns, before.st_mtime_ns)

    def test_existing_entry_gets_the_mime_type_first(self):
        os.makedirs(self.applications)
        with open(self.entry_path, "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Old\nExec=\"%s\" %%u\nMimeType=text/plain;\n"
                    % os.path.realpath(self.binary))
        self.start_and_quit()
        self.assertIn("MimeType=x-scheme-handler/kivo;text/plain;\n", self.read_entry())
        self.assertIn("Name=Old\n", self.read_entry())

    def make_appimage(self, directory, name):
        """A stand-in AppImage: records how the desktop launched it."""
        os.makedirs(directory, exist_ok=True)
        path = os.path.join(directory, name)
        marker = os.path.join(self.session.tmp, "launched")
        write_executable(path, "#!/bin/sh\nprintf '%%s\\n' \"$0\" \"$@\" > '%s'\n" % marker)
        return path, marker

    def test_appimage_path_is_quoted_and_follows_a_move(self):
        first = os.path.join(self.session.tmp, "apps", "KIVO.AppImage")
        self.start_and_quit(env={"APPIMAGE": first})
        self.assertIn('Exec="%s" %%u\n' % first, self.read_entry())
        moved = os.path.join(self.session.tmp, "moved", "KIVO.AppImage")
        self.start_and_quit(env={"APPIMAGE": moved})
        self.assertIn('Exec="%s" %%u\n' % moved, self.read_entry())
        self.validate()

    def test_awkward_path_launches_the_right_file(self):
        # A "%" too, which GIO takes only through env (a field code introducer).
        path, marker = self.make_appimage(os.path.join(self.session.tmp, "my 100% apps"), 'it\'s "$HOME".AppImage')
        self.start_and_quit(env={"APPIMAGE": path})
        self.validate()
        # Let GIO launch the entry as a desktop would for a kivo link.
        launch = ("import sys\nfrom gi.repository import Gio\n"
                  "info = Gio.DesktopAppInfo.new_from_filename(sys.argv[1])\n"
                  "info.launch_uris(['kivo://room/42'], None)\n")
        subprocess.run([PYTHON, "-c", launch, self.entry_path], env=self.session.env(), check=True,
                       timeout=30)
        wait_until(lambda: os.path.exists(marker) and os.path.getsize(marker) > 0, 30,
                   "the stand-in AppImage to run")
        with open(marker) as f:
            self.assertEqual(f.read().splitlines(), [path, "kivo://room/42"])

    def test_missing_update_desktop_database_is_fatal(self):
        # A PATH holding every usual program except update-desktop-database.
        bin_dir = os.path.join(self.session.tmp, "bin")
        os.makedirs(bin_dir)
        for directory in ("/usr/local/bin", "/usr/bin", "/bin"):
            if not os.path.isdir(directory):
                continue
            for name in os.listdir(directory):
                target = os.path.join(bin_dir, name)
                if name != "update-desktop-database" and not os.path.lexists(target):
                    os.symlink(os.path.join(directory, name), target)
        proc = self.launch(env={"PATH": bin_dir})
        self.assertExitStatus(proc, -signal.SIGABRT, timeout=90)
        self.assertIn("Failed to setup app: error encountered during setup hook: No such file or directory",
                      proc.stderr())


if __name__ == "__main__":
    main()
