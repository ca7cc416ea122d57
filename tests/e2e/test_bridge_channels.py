#!/usr/bin/python3
"""Page-channel size thresholds in the real window.

The answer to a JSON command may travel on the caller's callback channel when
the page's message over the script message handler reports that the custom
scheme was not blocked. The page here is kept off the custom scheme by a
content-security rule and wraps JSON.stringify so its messages report
customProtocolIpcBlocked false; the deep link given at start-up makes
"plugin:deep-link|get_current" answer with a JSON array of a chosen size.
"""

import bridge_driver
from kivo_e2e.testcase import KivoTestCase, main

# Counts the messages the page sends and clears the blocked flag on them.
PATCH = """(() => {
    window.sentCommands = [];
    const original = JSON.stringify;
    JSON.stringify = function (value, ...rest) {
        if (value && typeof value === 'object' && '__LUMEN_INVOKE_KEY__' in value) {
            window.sentCommands.push(value.cmd);
            value = {...value, options: {...value.options, customProtocolIpcBlocked: false}};
        }
        return original.call(this, value, ...rest);
    };
    return true;
})()"""

GET_CURRENT = """(async () => {
    window.sentCommands.length = 0;
    const links = await window.__LUMEN_INTERNALS__.invoke('plugin:deep-link|get_current');
    return {length: JSON.stringify(links).length, sent: window.sentCommands.slice()};
})()"""


class BridgeChannelTest(KivoTestCase):

    def answer_of_size(self, json_bytes):
        # ["kivo://x/aaa..."] is the URL plus four bytes of JSON.
        link = "kivo://x/" + "a" * (json_bytes - 4 - len("kivo://x/"))
        page = bridge_driver.PageDriver(self.server, headers={"Content-Security-Policy": "connect-src 'self'"})
        proc = self.launch(args=[link])
        page.wait_for_page()
        self.assertTrue(page.value(PATCH))
        # The first call fails over the scheme and switches the page over.
        page.value("window.__LUMEN_INTERNALS__.invoke('plugin:app|version')")
        result = page.value(GET_CURRENT)
        proc.kill()
        return result

    def test_8191_bytes_arrive_inline(self):
        result = self.answer_of_size(8191)
        self.assertEqual(result["length"], 8191)
        self.assertEqual(result["sent"], ["plugin:deep-link|get_current"])

    def test_9000_bytes_arrive_through_one_fetch(self):
        result = self.answer_of_size(9000)
        self.assertEqual(result["length"], 9000)
        self.assertEqual(result["sent"], ["plugin:deep-link|get_current", "plugin:__LUMEN_CHANNEL__|fetch"])


if __name__ == "__main__":
    main()
