/*
 * Checks the two steps that keep a desktop entry current: quoting the program's path for the Exec
 * key, and deciding from the existing file's text whether to write, rewrite or leave it. The
 * planner takes and returns text, so no test touches a file and one plan's content can be fed into
 * the next.
 */
#include "integration/desktop_entry.h"

#include <gtest/gtest.h>

namespace kivo {
namespace {

using Action = DesktopEntryPlan::Action;

// Two layers of escaping add up. A backslash in the path is doubled for the quotes and both are
// doubled again for the key file, which gives four; a quote sign ends up behind two backslashes. A
// newline is written as one backslash and an n. A percent sign is doubled so that it is not read
// as a field code such as %u.
TEST(DesktopExecValue, QuotesAndEscapesThePath) {
    struct Case {
        const char* name;
        const char* path;
        const char* exec;
    } cases[] = {
        {"plain path", "/opt/kivo/kivo-desktop", "\"/opt/kivo/kivo-desktop\" %u"},
        {"blank", "/home/a b/KIVO.AppImage", "\"/home/a b/KIVO.AppImage\" %u"},
        // Inside quotes: \" \` \$ and \\ (then the key file doubles each backslash).
        {"quote", "/x/a\"b", "\"/x/a\\\\\"b\" %u"},
        {"dollar", "/x/$HOME", "\"/x/\\\\$HOME\" %u"},
        {"backtick", "/x/`id`", "\"/x/\\\\`id\\\\`\" %u"},
        {"backslash", "/x/a\\b", "\"/x/a\\\\\\\\b\" %u"},
        {"percent, started through env", "/x/100%", "env \"/x/100%%\" %u"},
        {"percent and the rest", "/x/%u \"$a\"", "env \"/x/%%u \\\\\"\\\\$a\\\\\"\" %u"},
        {"newline", "/x/a\nb", "\"/x/a\\nb\" %u"},
    };
    for (const auto& c : cases) EXPECT_EQ(desktopExecValue(c.path), c.exec) << c.name;
}

TEST(DesktopEntryPlan, FreshFileIsTheSevenLineTemplate) {
    auto plan = planDesktopEntry(std::nullopt, "KIVO", "\"/opt/kivo\" %u", "x-scheme-handler/kivo");
    EXPECT_EQ(plan.action, Action::WriteNew);
    EXPECT_EQ(plan.content,
              "[Desktop Entry]\nType=Application\nName=KIVO\nExec=\"/opt/kivo\" %u\nTerminal=false\n"
              "MimeType=x-scheme-handler/kivo\nNoDisplay=true\n");
}

// Feeds the planned text back in: a planner that did not recognise its own output would ask for a
// write on each run.
TEST(DesktopEntryPlan, UnchangedFileIsLeftAlone) {
    const auto first = planDesktopEntry(std::nullopt, "KIVO", "\"/opt/kivo\" %u", "x-scheme-handler/kivo");
    const auto second = planDesktopEntry(first.content, "KIVO", "\"/opt/kivo\" %u", "x-scheme-handler/kivo");
    EXPECT_EQ(second.action, Action::LeaveUntouched);
}

// The quotes and the dollar sign put backslashes into Exec, so this fails if the planner compares
// an escaped value with an unescaped one.
TEST(DesktopEntryPlan, EscapedExecRoundTripsThroughTheFile) {
    const std::string exec = desktopExecValue("/home/a b/it's \"$x\".AppImage");
    const auto first = planDesktopEntry(std::nullopt, "KIVO", exec, "x-scheme-handler/kivo");
    EXPECT_EQ(planDesktopEntry(first.content, "KIVO", exec, "x-scheme-handler/kivo").action,
              Action::LeaveUntouched);
}

TEST(DesktopEntryPlan, ExistingFileUpdates) {
    struct Case {
        const char* name;
        const char* existing;
        Action action;
        // A fragment, not the whole content, so one existing file can serve two cases: the moved
        // program's file is checked once for the new Exec and once for the kept X-Other.
        const char* mustContain;
    } cases[] = {
        {"mime type put first", "[Desktop Entry]\nExec=\"/opt/kivo\" %u\nMimeType=text/plain;\n", Action::Rewrite,
         "MimeType=x-scheme-handler/kivo;text/plain;\n"},
        {"missing mime type gets a lone ;", "[Desktop Entry]\nExec=\"/opt/kivo\" %u\n", Action::Rewrite,
         "MimeType=x-scheme-handler/kivo;\n"},
        {"mime already listed among others", "[Desktop Entry]\nExec=\"/opt/kivo\" %u\nMimeType=a/b;x-scheme-handler/kivo;\n",
         Action::LeaveUntouched, ""},
        {"moved program rewrites Exec",
         "[Desktop Entry]\nExec=\"/old/kivo\" %u\nMimeType=x-scheme-handler/kivo\nX-Other=kept\n", Action::Rewrite,
         "Exec=\"/opt/kivo\" %u\n"},
        {"other keys kept", "[Desktop Entry]\nExec=\"/old/kivo\" %u\nMimeType=x-scheme-handler/kivo\nX-Other=kept\n",
         Action::Rewrite, "X-Other=kept\n"},
        {"no desktop entry group", "[Other]\nA=b\n", Action::LeaveUntouched, ""},
        {"unparsable file is replaced", "not a key file\n", Action::WriteNew, "NoDisplay=true\n"},
    };
    for (const auto& c : cases) {
        auto plan = planDesktopEntry(std::string(c.existing), "KIVO", "\"/opt/kivo\" %u", "x-scheme-handler/kivo");
        EXPECT_EQ(plan.action, c.action) << c.name;
        EXPECT_NE(plan.content.find(c.mustContain), std::string::npos) << c.name << "\n" << plan.content;
    }
}

}  // namespace
}  // namespace kivo
