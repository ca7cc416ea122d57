#!/usr/bin/python3
"""Desktop notifications from the hosted page: what the notification server on
the session bus receives for each way the page notifies, the page's view of
permission, and a page that keeps answering when the server is missing or
hung. One case runs the desktop's own server (dunst, Debian's notification
daemon, under X11; GNOME Shell's in the GNOME lane)."""

import os

import bridge_driver
from bridge_driver import invoke
from kivo_e2e.notifications import NOTIFICATIONS_NAME, DesktopNotificationServer, RecordingServer
from kivo_e2e.testcase import KivoTestCase, main
from kivo_e2e.waiting import wait_until

OPTIONS_ERROR = "invalid args `options` for command `notify`: "


def notify(title_and_options):
    """A snippet that creates a page notification and answers null."""
    return "(() => { new Notification(%s); return null })()" % title_and_options


class NotificationPageCase(KivoTestCase):

    def start_page(self):
        self.page = bridge_driver.PageDriver(self.server)
        self.proc, self.wid = self.launch_and_wait_for_window()
        self.page.wait_for_page()
        self.exe = os.path.basename(self.binary)

    def expected_call(self, summary, body="", icon=None, hints=None):
        return {
            "signature": "susssasa{sv}i", "app_name": self.exe, "replaces_id": 0,
            "app_icon": self.exe if icon is None else icon, "summary": summary, "body": body,
            "actions": [], "hints": hints or {}, "expire_timeout": -1,
        }


class NotifyTest(NotificationPageCase, bridge_driver.OneProgramPageTest):
    """A recording server answers every call. One program and one server for
    every case: each case counts the calls from where it started."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.notifications = RecordingServer(cls.session)
        cls.exe = os.path.basename(cls.binary)

    def start(self):
        proc, type(self).wid = self.launch_and_wait_for_window()
        return proc

    def test_each_way_of_notifying_reaches_the_server_as_one_call(self):
        cases = [
            ("constructor with a title", notify('"Hello"'), self.expected_call("Hello")),
            ("constructor without a title", notify(""), self.expected_call("KIVO")),
            ("body", notify('"T", {body: "Line one\\nLine two"}'),
             self.expected_call("T", body="Line one\nLine two")),
            ("sound name", notify('"T", {sound: "message-new-instant"}'),
             self.expected_call("T", hints={"sound-name": {"type": "s", "value": "message-new-instant"}})),
            ("icon name", notify('"T", {icon: "mail-unread"}'), self.expected_call("T", icon="mail-unread")),
            ("icon path", notify('"T", {icon: "/usr/share/icons/hicolor/48x48/apps/kivo.png"}'),
             self.expected_call("T", icon="/usr/share/icons/hicolor/48x48/apps/kivo.png")),
            ("ignored fields of the right type", notify('"T", {id: 7, summary: "S", silent: true, extra: {}}'),
             self.expected_call("T")),
            ("bridge call without a title", invoke("plugin:notification|notify", {"options": {}}),
             self.expected_call("KIVO")),
            ("bridge call with a title and body",
             invoke("plugin:notification|notify", {"options": {"title": "A", "body": "B"}}),
             self.expected_call("A", body="B")),
        ]
        for name, snippet, expected in cases:
            with self.subTest(name):
                before = len(self.notifications.calls())
                self.assertEqual(self.page.run_js(snippet), (True, None))
                # A notification after it is the next thing the server gets,
                # so anything the first one sent twice would come before it.
                self.page.run_js(notify('"marker"'))
                calls = self.notifications.wait_for_calls(before + 2)
                self.assertEqual(calls[before:], [expected, self.expected_call("marker")],
                                 "one call per notification")

    def test_wrong_options_are_rejected_and_nothing_is_shown(self):
        # Each case: the bridge call and its rejection, and the same options
        # through the page's constructor (None where it cannot send them).
        cases = [
            ("groupSummary as a string", {"options": {"title": "T", "groupSummary": "yes"}},
             OPTIONS_ERROR + 'groupSummary: invalid type: string "yes", expected a boolean',
             notify('"T", {groupSummary: "yes"}')),
            ("title as a number", {"options": {"title": 5}},
             OPTIONS_ERROR + "title: invalid type: integer `5`, expected a string", notify("5")),
            ("attachment without a URL", {"options": {"attachments": [{"id": "a"}]}},
             OPTIONS_ERROR + "attachments[0].url: missing field `url`",
             notify('"T", {attachments: [{id: "a"}]}')),
            ("no options", {}, OPTIONS_ERROR + "command notify missing required key options", None),
        ]
        for name, args, error, constructed in cases:
            with self.subTest(name):
                before = len(self.notifications.calls())
                self.assertEqual(self.page.run_js(invoke("plugin:notification|notify", args)), (False, error))
                # The constructor hides the rejection from page code.
                if constructed:
                    self.assertEqual(self.page.run_js(constructed), (True, None))
                # A notification after them is the next thing the server gets.
                self.page.run_js(notify('"marker"'))
                self.notifications.wait_for_calls(before + 1)
                self.assertEqual([c["summary"] for c in self.notifications.calls()[before:]], ["marker"])

    def test_the_callers_options_get_the_title_and_are_frozen(self):
        before = len(self.notifications.calls())
        self.assertEqual(self.page.value(
            "(() => { const o = {body: 'b'}; new Notification('T', o);"
            " return [o.title, Object.isFrozen(o)] })()"), ["T", True])
        self.assertEqual(self.notifications.wait_for_calls(before + 1)[before]["body"], "b")

    def test_permission_as_the_page_sees_it(self):
        wait_until(lambda: self.page.value("Notification.permission") == "granted", 30,
                   "the load-time permission query to answer")
        readonly = ("(() => { try { Notification.permission = 'denied'; return 'assigned' }"
                    " catch (e) { return [e.constructor.name, e.message] } })()")
        self.assertEqual(self.page.value(readonly), ["Error", "Readonly property"])
        self.assertEqual(self.page.value("Notification.permission"), "granted")
        self.assertEqual(self.page.value("Object.keys(Notification)"), ["requestPermission", "permission"])
        self.assertEqual(self.page.value("Notification.requestPermission()"), "granted")
        self.assertEqual(self.page.value("Notification.permission"), "granted")
        self.assertEqual(self.page.run_js(invoke("plugin:notification|is_permission_granted")), (True, True))
        self.assertEqual(self.page.run_js(invoke("plugin:notification|request_permission")), (True, "granted"))

    def test_granted_names_this_desktop_lacks_are_not_found(self):
        for name in ("show", "batch", "cancel", "get_pending", "get_active", "remove_active",
                     "register_action_types", "register_listener", "check_permissions", "permission_state",
                     "list_channels", "create_channel", "delete_channel"):
            with self.subTest(name):
                self.assertEqual(self.page.run_js(invoke("plugin:notification|" + name, {})),
                                 (False, "Command %s not found" % name))


class MarkupServerTest(NotificationPageCase):
    """A server that renders markup in bodies (it says so in its capabilities)."""

    def setUp(self):
        super().setUp()
        self.notifications = RecordingServer(self.session, markup=True)
        self.start_page()

    def test_the_page_text_reaches_it_escaped(self):
        self.assertEqual(self.page.run_js(notify('"<b>T</b>", {body: "<a href=\'file:///etc\'>x</a> & <i>y</i>"}')),
                         (True, None))
        self.assertEqual(self.notifications.wait_for_calls(1),
                         [self.expected_call("<b>T</b>", body="&lt;a href='file:///etc'&gt;x&lt;/a&gt; &amp; "
                                                             "&lt;i&gt;y&lt;/i&gt;")])


class NoServerTest(NotificationPageCase):

    def setUp(self):
        super().setUp()
        self.start_page()

    def test_notify_still_answers_null(self):
        self.assertIsNone(self.session.name_owner(NOTIFICATIONS_NAME))
        self.assertEqual(self.page.run_js(invoke("plugin:notification|notify", {"options": {"title": "T"}})),
                         (True, None))
        self.assertEqual(self.page.run_js(notify('"Hello"')), (True, None))
        self.assertEqual(self.page.run_js(invoke("plugin:app|version")), (True, "0.1.10"))
        # A server that comes later gets the next notification.
        notifications = RecordingServer(self.session)
        self.assertEqual(self.page.run_js(notify('"later"')), (True, None))
        self.assertEqual(notifications.wait_for_calls(1)[0]["summary"], "later")


class HungServerTest(NotificationPageCase):
    """The server takes every call and never answers."""

    BURST = 50

    def setUp(self):
        super().setUp()
        self.notifications = RecordingServer(self.session, reply=False)
        self.start_page()

    def test_a_burst_does_not_hold_up_other_commands_or_later_notifications(self):
        burst = ("(async () => { const answers = [];"
                 " for (let i = 0; i < %d; i++)"
                 "   answers.push(window.__LUMEN_INTERNALS__.invoke('plugin:notification|notify',"
                 "     {options: {title: 'n' + i}}));"
                 " return (await Promise.all(answers)).filter((a) => a === null).length })()" % self.BURST)
        self.assertEqual(self.page.value(burst), self.BURST)
        # The server never answers: a command held up behind the burst would
        # never answer either.
        self.assertEqual(self.page.value(invoke("plugin:app|version")), "0.1.10",
                         "app|version waited for the hung server")
        # Every call reaches the server although none was answered: nothing
        # waits for an answer before sending the next. The burst goes out in
        # batches, each in the order the page called.
        calls = self.notifications.wait_for_calls(self.BURST, timeout=10)
        self.assertEqual([c["summary"] for c in calls], ["n%d" % i for i in range(self.BURST)])
        self.assertEqual(self.page.run_js(notify('"after"')), (True, None))
        self.assertEqual(self.notifications.wait_for_calls(self.BURST + 1, timeout=10)[-1]["summary"], "after")


class RealDaemonTest(NotificationPageCase):
    """The desktop's own notification server on the session's bus: dunst,
    Debian's notification daemon, under X11; GNOME Shell's own server."""

    def setUp(self):
        super().setUp()
        self.daemon = DesktopNotificationServer(self.session)
        self.calls = self.session.monitor("type='method_call',interface='%s',member='Notify'" % NOTIFICATIONS_NAME)
        self.replies = self.session.monitor("type='method_return'")
        self.start_page()

    def test_the_daemon_accepts_and_shows_the_notification(self):
        daemon_name = self.session.name_owner(NOTIFICATIONS_NAME)
        self.assertEqual(self.page.run_js(notify('"Hello from KIVO", {body: "Real daemon"}')), (True, None))
        call = wait_until(lambda: self.calls.messages("Notify"), 30, "the Notify call on the bus")[0]
        self.assertIn('string "Hello from KIVO"', call)
        self.assertIn('string "Real daemon"', call)
        serial = call.split("serial=", 1)[1].split()[0]

        def reply():
            for block in self.replies.text().split("method return")[1:]:
                header = block.split("\n", 1)[0]
                if "sender=%s " % daemon_name in header and "reply_serial=%s" % serial in header:
                    return block
            return None
        answer = wait_until(reply, 30, "the daemon's reply to Notify",
                            detail=lambda: self.replies.text()[-2000:])
        notification_id = int(answer.split("uint32", 1)[1].split()[0])
        self.assertGreater(notification_id, 0)
        # The daemon shows it, once.
        displayed = wait_until(lambda: self.daemon.shown("Hello from KIVO"), 30,
                               "the daemon to show the notification")
        self.assertEqual(displayed, 1)


if __name__ == "__main__":
    main()
