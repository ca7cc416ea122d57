#!/usr/bin/python3
"""Links and files handed to the desktop, under real pointer input: which
clicks the page script sends to the user's browser, what the web engine does
with the clicks it leaves alone and with window.open, the open_url refusals
and launcher errors, the real xdg-open, and reveal_item_in_dir through a
file manager and the desktop portal on the session bus."""

import json
import os
import subprocess

import bridge_driver
from bridge_driver import invoke
from kivo_e2e.locations import E2E_DIR, PYTHON
from kivo_e2e.processes import die_with_parent, kill_group, process_tree, spawn, write_executable
from kivo_e2e.testcase import KivoTestCase, main
from kivo_e2e.waiting import scaled, wait_until

LAUNCHERS = ("xdg-open", "gio", "gnome-open", "kde-open")
# The key xdotool holds, and the flag of the page's click event it sets. (No
# key of the virtual display's keymap sets the page's metaKey: the Meta rule
# shares its line of the page script with the Alt rule tested here.)
MODIFIER_FLAGS = {"ctrl": "ctrl", "shift": "shift", "alt": "alt"}

PAGE_BODY = """
<div style="display:grid;grid-template-columns:repeat(3,300px);gap:20px;padding:20px">
  <a id="blank-https" href="https://example.com/blank?q=1#f" target="_blank">blank https</a>
  <a id="same-https" href="https://example.com/same">same-window https</a>
  <a id="blank-mailto" href="mailto:ann@example.com?subject=Hi" target="_blank">blank mailto</a>
  <a id="fragment" href="#moved">fragment</a>
  <a id="blank-ftp" href="ftp://example.com/file.txt" target="_blank">blank ftp</a>
  <a id="own-handler" href="https://example.com/handled" target="_blank">page handles it</a>
  <div id="shadow-host"></div>
  <button id="popup">window.open</button>
  <button id="popup-ftp">window.open ftp</button>
  <a id="sentinel" href="https://example.com/sentinel" target="_blank">sentinel</a>
</div>
"""

# Every click the page sees (capture phase, before any handler) and every
# open_url call the page makes, so a test tells the page script's calls from
# what the engine did on its own.
PAGE_SETUP = """(() => {
    document.body.innerHTML = %s;
    document.body.style.margin = '0';
    document.querySelectorAll('a, button').forEach((e) => {
        e.style.display = 'block'; e.style.height = '60px'; e.style.lineHeight = '60px';
    });
    const shadow = document.getElementById('shadow-host').attachShadow({mode: 'open'});
    shadow.innerHTML = '<a id="in-shadow" href="https://example.com/shadow" target="_blank"'
        + ' style="display:block;height:60px">in a shadow tree</a>';
    document.getElementById('own-handler').addEventListener('click', (e) => e.preventDefault());
    document.getElementById('popup').addEventListener('click',
        () => { window.popupResult = String(window.open('https://example.com/popup')); });
    document.getElementById('popup-ftp').addEventListener('click',
        () => { window.popupResult = String(window.open('ftp://example.com/popup')); });
    window.clicks = [];
    window.addEventListener('click', (e) => window.clicks.push(
        {button: e.button, ctrl: e.ctrlKey, shift: e.shiftKey, alt: e.altKey, meta: e.metaKey}), true);
    window.addEventListener('auxclick', (e) => window.clicks.push({button: e.button}), true);
    // The bridge's own functions cannot be replaced; its requests can be
    // seen, and their answers counted.
    window.openCalls = [];
    window.openCallsUnanswered = 0;
    const fetch = window.fetch;
    window.fetch = (url, init) => {
        if (!decodeURIComponent(String(url)).includes('plugin:opener|open_url')) return fetch(url, init);
        window.openCalls.push(JSON.parse(init.body));
        window.openCallsUnanswered++;
        const answered = fetch(url, init);
        const done = () => { window.openCallsUnanswered--; };
        answered.then(done, done);
        return answered;
    };
    return true;
})()""" % json.dumps(PAGE_BODY)


def recorder(path, record):
    """A program that appends its arguments, as a JSON list, to `record`."""
    write_executable(path, "#!%s\nimport json, sys\nwith open(%r, 'a') as f:\n"
                           "    f.write(json.dumps(sys.argv[1:]) + '\\n')\n" % (PYTHON, record))


def read_lines(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f if line.endswith("\n")]


class FileManagerServer:
    """file_manager_server.py on the session's bus, ended with the session."""

    def __init__(self, session, roles):
        self.path = os.path.join(session.root, "file-manager-%d.jsonl" % len(session.processes))
        open(self.path, "w").close()
        self._proc = spawn([PYTHON, os.path.join(E2E_DIR, "file_manager_server.py"), self.path, *roles],
                           env=session.env(display=False), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           text=True, preexec_fn=die_with_parent)
        session.track(self)
        if json.loads(self._proc.stdout.readline() or "{}") != {"ready": True}:
            raise RuntimeError("the file manager stand-in did not start")

    def calls(self):
        return read_lines(self.path)

    def kill(self):
        kill_group(self._proc)
        self._proc.stdout.close()


class OpenerTest(KivoTestCase):

    def setUp(self):
        super().setUp()
        self.page = bridge_driver.PageDriver(self.server)
        self.scratch = os.path.join(self.session.root, "opener")
        self.fakes = os.path.join(self.scratch, "bin")
        os.makedirs(self.fakes)
        self.record = os.path.join(self.scratch, "launched.jsonl")
        recorder(os.path.join(self.fakes, "xdg-open"), self.record)
        self.sentinels = 0

    def start(self, path=None, env=None):
        env = dict(env or {})
        env["PATH"] = path or (self.fakes + ":" + self.session.env()["PATH"])
        self.proc, self.wid = self.launch_and_wait_for_window(env=env)
        self.page.wait_for_page()

    def start_with_links(self):
        self.start()
        self.page.value(PAGE_SETUP)
        self.display.activate(self.wid)

    def launched(self):
        return read_lines(self.record)

    def center(self, element_id):
        rect = self.page.value(
            "(() => { const root = document.getElementById(%r) ? document"
            " : document.getElementById('shadow-host').shadowRoot;"
            " const r = root.getElementById(%r).getBoundingClientRect();"
            " return {x: r.left + r.width / 2, y: r.top + 20, w: r.width}; })()" % (element_id, element_id))
        self.assertGreater(rect["w"], 0, element_id)
        origin = self.display.geometry(self.wid)
        return int(origin["x"] + rect["x"]), int(origin["y"] + rect["y"])

    def click(self, element_id, button=1, modifier=None):
        # Clicks on the links alternate with the sentinel's (launches_since),
        # a middle click on a link of its own: no two presses in a row share
        # both place and button, so none makes a double click, however close
        # in time they come.
        before = len(self.page.value("window.clicks"))
        x, y = self.center(element_id)
        self.display.pointer_move(x, y)
        self.display.click(button, modifier)
        clicks = wait_until(lambda: self.page.value("window.clicks")[before:], scaled(10),
                            "the click on %s to reach the page" % element_id)
        return clicks[0]

    def launcher_processes(self):
        """Programs started for this session that still run: processes with
        this session's HOME, apart from this test's own (the program with
        the engine's processes, buses, servers). A launcher the program
        starts is not its child, so it is not among them."""
        ours = set(process_tree(os.getpid()))
        home = ("HOME=" + self.session.home).encode()
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) in ours:
                continue
            try:
                with open("/proc/%s/environ" % entry, "rb") as f:
                    if home in f.read().split(b"\0"):
                        found.append(int(entry))
            except OSError:
                continue
        return found

    def wait_for_launchers_to_end(self):
        """Once a launcher runs, its record is written when it ends."""
        wait_until(lambda: not self.launcher_processes(), scaled(20), "the launchers of this session to end",
                   detail=lambda: "still running: %s" % self.launcher_processes())

    def launches_since(self, before):
        """The launcher's records after the first `before`, once everything
        the page and the engine asked for until now has been started and has
        written its record.

        A page's open_url call is answered once its launcher runs. The new
        windows the engine asks for are started one after the other in the
        order it asked, so the sentinel, a middle click on a link of its own
        made last, is started after every one before it: once its record is
        there, each earlier launcher runs or has ended."""
        wait_until(lambda: self.page.value("window.openCallsUnanswered") == 0, scaled(20),
                   "the answers to the page's open_url calls")
        self.sentinels += 1
        sentinel = "https://example.com/sentinel?n=%d" % self.sentinels
        self.page.value("document.getElementById('sentinel').href = %s, true" % json.dumps(sentinel))
        self.assertEqual(self.click("sentinel", button=2)["button"], 1)
        wait_until(lambda: [sentinel] in self.launched()[before:], scaled(20), "the sentinel's launch")
        self.wait_for_launchers_to_end()
        launched = self.launched()[before:]
        self.assertEqual(launched.count([sentinel]), 1, launched)
        return [entry for entry in launched if entry != [sentinel]]

    def test_links_and_new_windows(self):
        self.start_with_links()
        page_url = self.page.value("location.href")
        # (element, button, modifier, open_url call from the page script, what the launcher got)
        blank = "https://example.com/blank?q=1#f"
        same = "https://example.com/same"
        cases = [
            ("blank-https", 1, None, blank, blank),
            ("same-https", 1, "ctrl", same, same),
            ("same-https", 1, "shift", same, same),
            ("blank-mailto", 1, None, "mailto:ann@example.com?subject=Hi", "mailto:ann@example.com?subject=Hi"),
            ("in-shadow", 1, None, "https://example.com/shadow", "https://example.com/shadow"),
            # Left to the page: it navigates inside itself.
            ("fragment", 1, None, None, None),
            # The page took the click: nothing happens.
            ("own-handler", 1, None, None, None),
            # Left to the engine, which asks for a new window: ftp is dropped,
            # web links go to the browser through the same scope check.
            ("blank-ftp", 1, None, None, None),
            ("blank-https", 1, "alt", None, blank),
            ("blank-https", 2, None, None, blank),
            # A page-made window with a user gesture behind it.
            ("popup", 1, None, None, "https://example.com/popup"),
            ("popup-ftp", 1, None, None, None),
        ]
        for element, button, modifier, call, launched in cases:
            with self.subTest(element=element, button=button, modifier=modifier):
                self.page.value("window.openCalls = []; true")
                before = len(self.launched())
                click = self.click(element, button, modifier)
                self.assertEqual(click["button"], button - 1)
                if modifier:
                    self.assertTrue(click[MODIFIER_FLAGS[modifier]], "the page saw %s held" % modifier)
                # The page script calls while the page handles the click.
                self.assertEqual(self.page.value("window.openCalls"), [{"url": call}] if call else [])
                self.assertEqual(self.launches_since(before), [[launched]] if launched else [])
                # Whatever happened, the hosted page is still the one loaded.
                self.assertEqual(self.page.value("location.href.split('#')[0]"), page_url.split("#")[0])
        self.assertEqual(self.page.value("location.hash"), "#moved")
        self.assertEqual(self.page.value("window.popupResult"), "null")
        self.assertTrue(self.proc.running)

    def test_open_url_refusals_and_start_errors(self):
        self.start()
        cases = [
            ({"url": "file:///etc/passwd"}, (False, "Not allowed to open url file:///etc/passwd")),
            ({"url": "https://example.com/", "with": "firefox"},
             (False, "Not allowed to open url https://example.com/ with firefox")),
            ({"url": "HTTPS://example.com/"}, (False, "Not allowed to open url HTTPS://example.com/")),
            ({"url": "ftp://example.com/"}, (False, "Not allowed to open url ftp://example.com/")),
            ({"url": "tel:+4930123"}, (True, None)),
        ]
        for args, answer in cases:
            with self.subTest(args=args):
                self.assertEqual(self.page.run_js(invoke("plugin:opener|open_url", args)), answer)
        # Each call was answered after its launcher, if any, was running.
        self.wait_for_launchers_to_end()
        self.assertEqual(self.launched(), [["tel:+4930123"]])

    def test_without_any_launcher_the_start_error_reaches_the_page(self):
        # Everything of the usual PATH except the four launchers.
        bare = os.path.join(self.scratch, "bare-bin")
        os.makedirs(bare)
        for directory in self.session.env()["PATH"].split(":"):
            if not os.path.isdir(directory):
                continue
            for name in os.listdir(directory):
                target = os.path.join(bare, name)
                if name not in LAUNCHERS and not os.path.lexists(target):
                    os.symlink(os.path.join(directory, name), target)
        self.start(path=bare)
        self.assertEqual(self.page.run_js(invoke("plugin:opener|open_url", {"url": "https://example.com/"})),
                         (False, "No such file or directory"))

    def test_the_real_xdg_open_hands_the_link_to_the_browser(self):
        browser_record = os.path.join(self.scratch, "browser.jsonl")
        browser = os.path.join(self.scratch, "browser")
        recorder(browser, browser_record)
        # The session's user chose this browser for https links, so whatever
        # browser the machine has and makes its default stays out of it: the
        # user's own mimeapps.list comes first for xdg-open (through xdg-mime)
        # as for every freedesktop launcher.
        applications = os.path.join(self.session.data_home, "applications")
        os.makedirs(applications, exist_ok=True)
        with open(os.path.join(applications, "kivo-test-browser.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Test browser\nExec=%s %%u\n"
                    "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n" % browser)
        os.makedirs(self.session.config_home, exist_ok=True)
        with open(os.path.join(self.session.config_home, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\nx-scheme-handler/http=kivo-test-browser.desktop\n"
                    "x-scheme-handler/https=kivo-test-browser.desktop\n")
        # Outside a known desktop: Debian's xdg-open takes the generic way.
        self.start(path=self.session.env()["PATH"],
                   env={"BROWSER": None, "XDG_CURRENT_DESKTOP": None,
                        "DE": None, "KDE_FULL_SESSION": None, "GNOME_DESKTOP_SESSION_ID": None})
        self.assertEqual(self.page.run_js(invoke("plugin:opener|open_url", {"url": "https://example.com/x?y=1"})),
                         (True, None))
        self.assertEqual(wait_until(lambda: read_lines(browser_record), scaled(20), "the browser to be started"),
                         [["https://example.com/x?y=1"]])

    def test_reveal_item_in_dir(self):
        folder = os.path.join(self.scratch, "my files")
        os.makedirs(folder)
        report = os.path.join(folder, "report #1.txt")
        open(report, "w").close()
        link = os.path.join(self.scratch, "link to files")
        os.symlink(folder, link)
        through_link = os.path.join(link, "report #1.txt")
        url = "file://" + report.replace(" ", "%20").replace("#", "%23")
        self.start()

        with self.subTest("a missing file fails before any bus call"):
            server = FileManagerServer(self.session, ["file-manager"])
            self.assertEqual(self.page.run_js(invoke("plugin:opener|reveal_item_in_dir",
                                                     {"paths": [report, os.path.join(folder, "gone")]})),
                             (False, "No such file or directory"))
            self.assertEqual(server.calls(), [])

        with self.subTest("the file manager shows the resolved file"):
            self.assertEqual(self.page.run_js(invoke("plugin:opener|reveal_item_in_dir", {"paths": [through_link]})),
                             (True, None))
            self.assertEqual(server.calls(), [{"call": "ShowItems", "signature": "ass", "uris": [url],
                                               "startup_id": ""}])
            server.kill()

        with self.subTest("no file manager: the portal gets the file's descriptor"):
            server = FileManagerServer(self.session, ["failing-file-manager", "portal"])
            self.assertEqual(self.page.run_js(invoke("plugin:opener|reveal_item_in_dir",
                                                     {"paths": [through_link, folder]})),
                             (True, None))
            calls = server.calls()
            self.assertEqual(calls[0]["call"], "ShowItems")
            self.assertEqual(calls[0]["uris"], [url, "file://" + folder.replace(" ", "%20")])
            self.assertEqual(calls[1:], [{"call": "OpenDirectory", "signature": "sha{sv}", "parent_window": "",
                                          "file": report, "read_only": True, "options": {}}])
            server.kill()

        with self.subTest("neither: the portal's bus error"):
            self.assertEqual(self.page.run_js(invoke("plugin:opener|reveal_item_in_dir", {"paths": [report]})),
                             (False, "org.freedesktop.DBus.Error.ServiceUnknown: The name "
                                     "org.freedesktop.portal.Desktop was not provided by any .service files"))


if __name__ == "__main__":
    main()
