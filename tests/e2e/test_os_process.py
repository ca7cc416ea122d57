#!/usr/bin/python3
"""OS facts and process control as the hosted page sees them: the facts object
with the version text from lsb_release or the release files, the locale
command, and exit and restart ending the real program."""

import contextlib
import json
import os
import shutil
import signal
import stat
import time

import bridge_driver
from bridge_driver import invoke
from kivo_e2e.testcase import KivoTestCase, main
from kivo_e2e.waiting import wait_until
from kivo_e2e.processes import write_executable

READ_FACTS = """(async () => {
    const d = Object.getOwnPropertyDescriptor(window, '__LUMEN_OS_PLUGIN_INTERNALS__');
    return {
        facts: Object.assign({}, window.__LUMEN_OS_PLUGIN_INTERNALS__),
        hidden: !d.writable && !d.enumerable && !d.configurable
                && !Object.keys(window).includes('__LUMEN_OS_PLUGIN_INTERNALS__'),
        locale: await window.__LUMEN_INTERNALS__.invoke('plugin:os|locale'),
    };
})()"""

LOCALE_VARIABLES = ("LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG")


def fixed_facts(version):
    return {"eol": "\n", "os_type": "linux", "platform": "linux", "family": "unix",
            "version": version, "arch": "x86_64", "exe_extension": ""}


def end_process(pid):
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    try:
        wait_until(lambda: not os.path.exists("/proc/%d" % pid), 10, "process %d to end" % pid)
    except AssertionError:
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGKILL)


class OsProcessTest(KivoTestCase):

    def setUp(self):
        super().setUp()
        self.page = bridge_driver.PageDriver(self.server)
        self.scratch = os.path.join(self.session.root, "os-process")
        os.makedirs(self.scratch, exist_ok=True)

    def start_page(self, env=None, mounts=(), args=()):
        since = time.monotonic()
        proc, wid = self.launch_and_wait_for_window(env=env, mounts=mounts, args=args)
        self.page.wait_for_page(since=since)
        return proc

    def fake_lsb_release(self, name, output):
        """A directory holding an lsb_release that prints `output`."""
        directory = os.path.join(self.scratch, name)
        os.makedirs(directory, exist_ok=True)
        write_executable(os.path.join(directory, "lsb_release"),
                         "#!/bin/sh\ncat <<'END'\n%sEND\n" % output)
        return directory

    def test_facts_and_locale(self):
        path = self.session.env()["PATH"]
        no_locale = {name: None for name in LOCALE_VARIABLES}
        cases = [
            ("lsb_release 22.04, LANG en_GB",
             {"PATH": self.fake_lsb_release("jammy", "Distributor ID:\tUbuntu\nRelease:\t22.04\n") + ":" + path,
              **no_locale, "LANG": "en_GB.UTF-8"},
             "22.4.0", "en-GB"),
            ("lsb_release rolling, LANGUAGE fr_CA:fr",
             {"PATH": self.fake_lsb_release("arch", "Distributor ID:\tArch\nRelease:\trolling\n") + ":" + path,
              **no_locale, "LANGUAGE": "fr_CA:fr", "LANG": "en_GB.UTF-8"},
             "Rolling Release", "fr-CA"),
            ("lsb_release without a Release line, no locale variables",
             {"PATH": self.fake_lsb_release("bare", "Distributor ID:\tNothing\n") + ":" + path,
              **no_locale},
             "Unknown", None),
            ("lsb_release with a modifier locale",
             {"PATH": self.fake_lsb_release("sid", "Release:\t12\n") + ":" + path,
              **no_locale, "LC_MESSAGES": "sr_RS@latin"},
             "12.0.0", "sr-RS"),
        ]
        for name, env, version, locale in cases:
            with self.subTest(name):
                proc = self.start_page(env=env)
                self.assertEqual(self.page.value(READ_FACTS),
                                 {"facts": fixed_facts(version), "hidden": True, "locale": locale})
                proc.kill()

    def test_an_lsb_release_slower_than_the_page_still_gives_the_first_document_its_facts(self):
        # The window and its load start before the lookup ends; the page's
        # scripts, the facts among them, must still be in its first document.
        # lsb_release here ends only when the test lets it, so the page's
        # response comes first and waits for the scripts. On a machine so busy
        # that the lookup reaches its own time limit first, lsb_release is cut
        # off having printed nothing, and the version is "Unknown"; the order
        # is checked for whichever came first.
        slow = os.path.join(self.scratch, "slow")
        gate = os.path.join(self.scratch, "lsb-release-may-end")
        os.makedirs(slow, exist_ok=True)
        write_executable(os.path.join(slow, "lsb_release"),
                         "#!/bin/sh\nwhile [ ! -e '%s' ]; do sleep 0.05; done\nprintf 'Release:\\t22.04\\n'\n" % gate)
        since = time.monotonic()
        proc, wid = self.launch_and_wait_for_window(
            env={"PATH": slow + ":" + self.session.env()["PATH"], "KIVO_TRACE_STARTUP": "1"})

        def marks():
            return [line.split(" ", 3)[3] for line in proc.stderr().splitlines() if line.startswith("kivo-startup ")]
        waited = "page response waits for its scripts"
        wait_until(lambda: {waited, "page scripts assembled"} & set(marks()), 60,
                   "the page's response to wait for its scripts, or the lookup to give up")
        held = waited in marks()
        open(gate, "w").close()
        self.page.wait_for_page(since=since)
        steps = ["window created", waited, "page scripts assembled", "first byte of the page"]
        self.assertEqual([mark for mark in marks() if mark in steps], steps if held else steps[:1] + steps[2:])
        # The first document has the facts: lsb_release's answer, or what a
        # cut-off lsb_release that printed nothing gives.
        facts = self.page.value(READ_FACTS)["facts"]
        self.assertIn(facts["version"], ("22.4.0", "Unknown"))
        self.assertEqual(facts, fixed_facts(facts["version"]))

    def test_without_lsb_release_the_os_release_file_gives_the_version(self):
        os_release = os.path.join(self.scratch, "os-release")
        with open(os_release, "w") as f:
            f.write('NAME="Ubuntu"\nID=ubuntu\nVERSION_ID="24.04"\n')
        mounts = [(os_release, "/etc/os-release")]
        # lsb_release may be on this machine: put a file that cannot be run in
        # its place, so that starting it fails the way a missing one does.
        installed = shutil.which("lsb_release", path=self.session.env()["PATH"])
        if installed:
            blocked = os.path.join(self.scratch, "not-a-program")
            open(blocked, "w").close()
            os.chmod(blocked, stat.S_IRUSR | stat.S_IWUSR)
            mounts.append((blocked, os.path.realpath(installed)))
        self.start_page(mounts=mounts)
        self.assertEqual(self.page.value(READ_FACTS)["facts"], fixed_facts("24.4.0"))

    def test_fact_commands_are_not_found(self):
        self.start_page()
        for fact in ("arch", "exe_extension", "family", "os_type", "platform", "version"):
            with self.subTest(fact):
                self.assertEqual(self.page.run_js(invoke("plugin:os|" + fact)),
                                 (False, "Command %s not found" % fact))

    def test_exit_ends_the_program_with_the_page_s_code(self):
        for code in (3, 0):
            with self.subTest(code=code):
                proc = self.start_page()
                # The program ends with the call: no outcome comes back.
                self.page.start_js(invoke("plugin:process|exit", {"code": code}))
                self.assertExitStatus(proc, code)

    def test_exit_with_a_bad_code_is_an_argument_error_and_the_program_stays(self):
        proc = self.start_page()
        self.assertEqual(
            self.page.run_js(invoke("plugin:process|exit", {"code": "3"})),
            (False, 'invalid args `code` for command `exit`: invalid type: string "3", expected i32'))
        self.assertEqual(
            self.page.run_js(invoke("plugin:process|exit")),
            (False, "invalid args `code` for command `exit`: command exit missing required key code"))
        self.assertTrue(proc.running)

    def test_restart_starts_the_appimage_with_the_same_arguments(self):
        record = os.path.join(self.scratch, "relaunched.json")
        appimage = os.path.join(self.scratch, "KIVO.AppImage")
        # Stands in for the AppImage: records how it was started.
        write_executable(appimage, "#!/usr/bin/python3\nimport json, sys\n"
                                   "json.dump(sys.argv, open(%r, 'w'))\n" % record)
        args = ["kivo://chat/room?id=7"]
        proc = self.start_page(env={"APPIMAGE": appimage}, args=args)
        self.page.start_js(invoke("plugin:process|restart"))
        self.assertExitStatus(proc, 0)
        wait_until(lambda: os.path.exists(record) and os.path.getsize(record) > 0, 30,
                   "the AppImage stand-in to be started")
        with open(record) as f:
            self.assertEqual(json.load(f), [appimage] + args)

    def test_restart_without_an_appimage_starts_the_running_executable_again(self):
        args = ["kivo://chat/room?id=8"]
        proc = self.start_page(env={"APPIMAGE": None}, args=args)
        since = time.monotonic()
        self.page.start_js(invoke("plugin:process|restart"))
        self.assertExitStatus(proc, 0)
        # The new process shows its window and loads the page again.
        self.page.wait_for_page(since=since)
        # (A desktop may hand the new window the old one's id: tell them apart by pid.)
        def new_pids():
            pids = set()
            for wid in self.display.windows(name="^KIVO$"):
                pid = self.display.window_pid(wid)
                if pid is not None and pid != proc.pid:
                    pids.add(pid)
            return sorted(pids)
        pid = wait_until(new_pids, 90, "the restarted program's window")[0]
        self.addCleanup(end_process, pid)
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            argv = f.read().split(b"\0")[:-1]
        self.assertEqual([os.path.realpath(argv[0].decode())] + [a.decode() for a in argv[1:]],
                         [os.path.realpath(self.binary)] + args)


if __name__ == "__main__":
    main()
