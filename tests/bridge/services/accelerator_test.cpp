// Accelerator texts as pages write them, and the GTK accelerator each becomes.
#include <gtest/gtest.h>

#include <string>

#include "bridge/services/accelerator.h"

namespace kivo {
namespace {

// One row of the table: the text given to the parser and the result it must have.
struct Case {
    const char* name;
    const char* text;
    const char* gtk;  // null: the text is refused
};

// Modifiers come out in a fixed order whatever the input order, so `Ctrl+Shift+Q` and
// `Shift+Ctrl+q` give the same text, with the letter in lower case. A plus sign is both separator
// and key: `Ctrl++` names the plus key, while `Ctrl+` and `Ctrl++A` are refused. For function keys
// F24 passes, and F0, F25 and F01 don't.
const Case kCases[] = {
    {"letter", "Q", "q"},
    {"control and shift", "Ctrl+Shift+Q", "<Shift><Control>q"},
    {"order of modifiers does not matter", "Shift+Ctrl+q", "<Shift><Control>q"},
    {"command or control is control here", "CmdOrCtrl+S", "<Control>s"},
    {"long spelling", "CommandOrControl+Alt+Delete", "<Control><Alt>Delete"},
    {"super from cmd", "Cmd+K", "<Super>k"},
    {"option is alt", "Option+F4", "<Alt>F4"},
    {"spaces around parts", " Ctrl + Shift + A ", "<Shift><Control>a"},
    {"case-insensitive names", "ctrl+pageup", "<Control>Page_Up"},
    {"function key", "F12", "F12"},
    {"highest function key", "F24", "F24"},
    {"code names", "Alt+KeyZ", "<Alt>z"},
    {"digit code", "Ctrl+Digit1", "<Control>1"},
    {"digit", "Ctrl+0", "<Control>0"},
    {"arrow", "Shift+ArrowUp", "<Shift>Up"},
    {"enter", "Ctrl+Enter", "<Control>Return"},
    {"escape short", "Esc", "Escape"},
    {"space", "Ctrl+Space", "<Control>space"},
    {"plus by name", "Ctrl+Plus", "<Control>plus"},
    {"plus as the key", "Ctrl++", "<Control>plus"},
    {"minus", "Ctrl+-", "<Control>minus"},
    {"punctuation", "Ctrl+/", "<Control>slash"},
    {"closing bracket", "Ctrl+]", "<Control>bracketright"},
    {"empty", "", nullptr},
    {"blank", "  ", nullptr},
    {"only modifiers", "Ctrl+Shift", nullptr},
    {"key before modifier", "A+Ctrl", nullptr},
    {"two keys", "Ctrl+A+B", nullptr},
    {"empty part", "Ctrl++A", nullptr},
    {"trailing plus after modifier only", "Ctrl+", nullptr},
    {"unknown key", "Ctrl+Foo", nullptr},
    {"unknown modifier", "Hyper+A", nullptr},
    {"F0", "F0", nullptr},
    {"F25", "F25", nullptr},
    {"leading zero", "F01", nullptr},
};

TEST(AcceleratorTest, PageTextsBecomeGtkAccelerators) {
    // The ASSERTs leave the whole test, so rows after a failing one are not run. The trace names
    // the row that failed.
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        auto parsed = parseAccelerator(c.text);
        if (c.gtk) {
            // The value may be read only after this check, just as the error below may be read
            // only once parsing is known to have failed.
            ASSERT_TRUE(parsed) << parsed.error();
            EXPECT_EQ(*parsed, c.gtk);
        } else {
            ASSERT_FALSE(parsed) << *parsed;
            // `rfind` with position 0 can match only at the start, which makes this a prefix
            // check. Whatever detail follows the prefix is free to change.
            EXPECT_EQ(parsed.error().rfind("Invalid accelerator format", 0), 0u) << parsed.error();
        }
    }
}

}  // namespace
}  // namespace kivo
