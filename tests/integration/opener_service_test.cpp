// The link opener: which URLs the scope lets through, which programs are
// started for them and in what order, and how files are shown.
#include "integration/opener_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.h"
#include "integration/launcher.h"
#include "service_fixture.h"
#include "support/temp_folder.h"

namespace kivo {
namespace {

using nlohmann::json;
using testing::PageAnswer;
using testing::ServiceFixture;
using testing::StaticScopes;
using Argv = std::vector<std::string>;

// The scope this build registers for the opener.
ScopeLists buildScope() {
    // The first list allows and the second denies. No entry has an app rule, so under this scope a
    // call that names a program is refused even for an allowed URL.
    return {{json{{"url", "mailto:*"}}, json{{"url", "tel:*"}}, json{{"url", "http://*"}}, json{{"url", "https://*"}}},
            {}};
}

// Records each program it is asked to start; the programs named in `missing`
// fail to start the way an absent program does.
struct RecordingStarter {
    std::vector<std::string> missing;
    // Shared with the functions made below, so a test can read what was started through the copy
    // that the service holds.
    std::shared_ptr<std::vector<Argv>> started = std::make_shared<std::vector<Argv>>();

    OpenerService::StartProgram function() const {
        // The missing names are copied at this point, so they have to be set before function() is
        // called.
        return [missing = missing, started = started](const Argv& argv) -> Status {
            // Recorded before the failure check, so an attempt that fails is listed as well.
            started->push_back(argv);
            for (const auto& name : missing)
                if (argv.front() == name) return makeError("No such file or directory");
            return {};
        };
    }
};

// An opener with recorded program starts and scopes that a test can still change through the
// shared pointer. Nothing real is launched by its open_url calls.
struct OpenerFixture {
    ServiceFixture f;
    RecordingStarter starter;
    std::shared_ptr<StaticScopes> scopes = std::make_shared<StaticScopes>();
    std::shared_ptr<OpenerService> opener;

    explicit OpenerFixture(std::vector<std::string> missing = {}, ScopeLists global = buildScope()) {
        // Has to come before the service is built below, because starter.function() copies the
        // list.
        starter.missing = std::move(missing);
        scopes->global["opener"] = std::move(global);
        f.host.scopeSource = scopes;
        // With WSL switched off, the launcher list is the same on whichever machine the tests run.
        // The bus address names no socket, so a call that gets as far as the bus fails instead of
        // reaching a desktop.
        opener = f.add(std::make_shared<OpenerService>(OpenerService::Options{
            .start = starter.function(), .underWsl = false, .busAddress = "unix:path=/nonexistent/bus"}));
    }

    // The ids select entries of scopes->command, which count for this call in addition to the
    // global scope.
    PageAnswer openUrl(json body, std::vector<std::uint64_t> scopeIds = {}) {
        f.callScopes = scopes.get();
        f.callScopeIds = std::move(scopeIds);
        return f.invoke(*opener, "open_url", std::move(body));
    }
};

TEST(OpenerService, OpensOnlyWhatTheScopeAllows) {
    // The refused URL follows this text, and after it " with " and the program if the call named
    // one.
    const std::string notAllowed = "Not allowed to open url ";
    struct Case {
        const char* name;
        json body;
        PageAnswer answer;
        std::vector<Argv> started;
    };
    const Case cases[] = {
        {"https", {{"url", "https://kivo.chat/a?b#c"}}, PageAnswer::of(nullptr),
         {{"xdg-open", "https://kivo.chat/a?b#c"}}},
        {"http", {{"url", "http://example.com/"}}, PageAnswer::of(nullptr), {{"xdg-open", "http://example.com/"}}},
        {"mailto", {{"url", "mailto:a@b.c"}}, PageAnswer::of(nullptr), {{"xdg-open", "mailto:a@b.c"}}},
        {"tel", {{"url", "tel:+4930123"}}, PageAnswer::of(nullptr), {{"xdg-open", "tel:+4930123"}}},
        {"file URL", {{"url", "file:///etc/passwd"}}, PageAnswer::error(notAllowed + "file:///etc/passwd"), {}},
        {"ftp", {{"url", "ftp://example.com/f"}}, PageAnswer::error(notAllowed + "ftp://example.com/f"), {}},
        {"scheme in capitals", {{"url", "HTTPS://kivo.chat/"}}, PageAnswer::error(notAllowed + "HTTPS://kivo.chat/"),
         {}},
        {"allowed URL with a program", {{"url", "https://kivo.chat/"}, {"with", "firefox"}},
         PageAnswer::error(notAllowed + "https://kivo.chat/ with firefox"), {}},
        {"with null counts as absent", {{"url", "https://kivo.chat/"}, {"with", nullptr}}, PageAnswer::of(nullptr),
         {{"xdg-open", "https://kivo.chat/"}}},
        {"prefix only", {{"url", "https:"}}, PageAnswer::error(notAllowed + "https:"), {}},
        {"javascript", {{"url", "javascript:alert(1)"}}, PageAnswer::error(notAllowed + "javascript:alert(1)"), {}},
        {"missing url", json::object(),
         PageAnswer::error("invalid args `url` for command `open_url`: command open_url missing required key url"),
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture per case, so the started programs are those of this call alone.
        OpenerFixture o;
        EXPECT_EQ(o.openUrl(c.body), c.answer);
        EXPECT_EQ(*o.starter.started, c.started);
    }
}

TEST(OpenerService, DenyEntriesWinAndAppRulesNameThePrograms) {
    struct Case {
        const char* name;
        ScopeLists scope;
        json body;
        bool opened;
    };
    // True covers a call with any program and also one that names none.
    const json anyProgram{{"url", "https://*"}, {"app", true}};
    // A string covers that one program only, so a call that names none is refused.
    const json onlyFirefox{{"url", "https://*"}, {"app", "firefox"}};
    // In the patterns, ? stands for exactly one character, so tel:? does not match tel:12. The
    // pattern tel:[0-9]* asks for one digit and then anything, so tel:0301 matches with 0 and the
    // remaining 301.
    const Case cases[] = {
        {"deny before allow", {buildScope().allow, {json{{"url", "https://evil.example/*"}}}},
         {{"url", "https://evil.example/x"}}, false},
        {"deny leaves the rest", {buildScope().allow, {json{{"url", "https://evil.example/*"}}}},
         {{"url", "https://kivo.chat/x"}}, true},
        {"deny without app rule does not cover calls naming one", {{anyProgram}, {json{{"url", "https://*"}}}},
         {{"url", "https://kivo.chat/"}, {"with", "firefox"}}, true},
        {"app true allows any program", {{anyProgram}, {}}, {{"url", "https://kivo.chat/"}, {"with", "chromium"}},
         true},
        {"app true allows none named", {{anyProgram}, {}}, {{"url", "https://kivo.chat/"}}, true},
        {"app string allows that program", {{onlyFirefox}, {}}, {{"url", "https://kivo.chat/"}, {"with", "firefox"}},
         true},
        {"app string refuses another", {{onlyFirefox}, {}}, {{"url", "https://kivo.chat/"}, {"with", "chromium"}},
         false},
        {"app string refuses none named", {{onlyFirefox}, {}}, {{"url", "https://kivo.chat/"}}, false},
        {"question mark is one character", {{json{{"url", "tel:?"}}}, {}}, {{"url", "tel:12"}}, false},
        {"class", {{json{{"url", "tel:[0-9]*"}}}, {}}, {{"url", "tel:0301"}}, true},
        {"empty scope", {{}, {}}, {{"url", "https://kivo.chat/"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OpenerFixture o({}, c.scope);
        const PageAnswer answer = o.openUrl(c.body);
        EXPECT_EQ(answer.kind == PageAnswer::Kind::Value, c.opened) << answer.value;
        // A program is started exactly when the call succeeds, so a refusal that came after the
        // start would be caught here.
        EXPECT_EQ(o.starter.started->empty(), !c.opened);
    }
}

// The scopes of the command and the global one are judged together: a deny in the command scope
// beats a global allow, and an allow there is enough when the global scope is empty.
TEST(OpenerService, CommandScopesComeFirstAndBadValuesFailTheCall) {
    {
        SCOPED_TRACE("a command scope that denies");
        OpenerFixture o;
        o.scopes->command[7] = {{}, {json{{"url", "https://kivo.chat/*"}}}};
        EXPECT_EQ(o.openUrl({{"url", "https://kivo.chat/x"}}, {7}),
                  PageAnswer::error("Not allowed to open url https://kivo.chat/x"));
    }
    {
        SCOPED_TRACE("a command scope that allows");
        OpenerFixture o({}, {});
        o.scopes->command[7] = {{json{{"url", "ftp://*"}}}, {}};
        EXPECT_EQ(o.openUrl({{"url", "ftp://h/f"}}, {7}), PageAnswer::of(nullptr));
    }
    {
        SCOPED_TRACE("a scope id that names nothing");
        // The global scope would allow this URL, but an id without a scope fails the call instead
        // of being skipped.
        OpenerFixture o;
        EXPECT_EQ(o.openUrl({{"url", "https://kivo.chat/"}}, {9}),
                  PageAnswer::error("missing command scope for key 9"));
    }
    // In turn: a url that is not text, an entry without a url, an app rule that is neither true
    // nor text, and a bare string where an object belongs. The last one sits in the deny list, so
    // a malformed deny entry has to fail the call too and may not be ignored.
    const ScopeLists badScopes[] = {
        {{json{{"url", 5}}}, {}},
        {{json{{"href", "https://*"}}}, {}},
        {{json{{"url", "https://*"}, {"app", 3}}}, {}},
        {{}, {json("https://*")}},
    };
    for (const auto& scope : badScopes) {
        SCOPED_TRACE(json(scope.allow).dump() + json(scope.deny).dump());
        OpenerFixture o({}, scope);
        const PageAnswer answer = o.openUrl({{"url", "https://kivo.chat/"}});
        // The next line reads the value as a string, which would throw for a value of another
        // type.
        ASSERT_EQ(answer.kind, PageAnswer::Kind::Error);
        EXPECT_TRUE(answer.value.get<std::string>().starts_with("error deserializing scope: ")) << answer.value;
        EXPECT_TRUE(o.starter.started->empty());
    }
}

// Each launcher that fails to start is still recorded, so the lists show the whole sequence of
// attempts. If all four fail, the page gets the error of the last one.
TEST(OpenerService, TriesTheLaunchersInOrderUntilOneStarts) {
    struct Case {
        const char* name;
        std::vector<std::string> missing;
        std::string url;
        PageAnswer answer;
        std::vector<Argv> started;
    };
    const std::string url = "https://kivo.chat/";
    const Case cases[] = {
        {"xdg-open there", {}, url, PageAnswer::of(nullptr), {{"xdg-open", url}}},
        {"falls back to gio", {"xdg-open"}, url, PageAnswer::of(nullptr), {{"xdg-open", url}, {"gio", "open", url}}},
        {"then gnome-open and kde-open", {"xdg-open", "gio", "gnome-open"}, url, PageAnswer::of(nullptr),
         {{"xdg-open", url}, {"gio", "open", url}, {"gnome-open", url}, {"kde-open", "--", url}}},
        {"none there: the last start error", {"xdg-open", "gio", "gnome-open", "kde-open"}, url,
         PageAnswer::error("No such file or directory"),
         {{"xdg-open", url}, {"gio", "open", url}, {"gnome-open", url}, {"kde-open", "--", url}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OpenerFixture o(c.missing);
        EXPECT_EQ(o.openUrl({{"url", c.url}}), c.answer);
        EXPECT_EQ(*o.starter.started, c.started);
    }
}

// A target with a leading dash would be taken for an option. For three launchers it gets ./ in
// front, so -evil:x becomes ./-evil:x; kde-open gets it unchanged after --, which ends the
// options.
TEST(OpenerService, ATargetThatLooksLikeAnOptionIsNotReadAsOne) {
    const auto commands = launcherCommands("-evil:x", false);
    const std::vector<Argv> expected = {
        {"xdg-open", "./-evil:x"}, {"gio", "open", "./-evil:x"}, {"gnome-open", "./-evil:x"}, {"kde-open", "--", "-evil:x"}};
    EXPECT_EQ(commands, expected);

    // Through the page, with a scope that lets such a URL through.
    OpenerFixture o({}, {{json{{"url", "*"}}}, {}});
    EXPECT_EQ(o.openUrl({{"url", "--help"}}), PageAnswer::of(nullptr));
    // The scope let --help through as the page wrote it; the prefix is added only when the command
    // line is built.
    EXPECT_EQ(*o.starter.started, (std::vector<Argv>{{"xdg-open", "./--help"}}));
}

TEST(OpenerService, UnderWslWindowsOpensTheUrlFirstWithoutItReachingAShell) {
    // Both spellings of Microsoft are recognised, and the line break at the end of the release
    // text does no harm.
    EXPECT_TRUE(isWslKernelRelease("5.15.153.1-microsoft-standard-WSL2\n"));
    EXPECT_TRUE(isWslKernelRelease("4.4.0-19041-Microsoft"));
    EXPECT_FALSE(isWslKernelRelease("6.1.0-28-amd64\n"));

    // The URL travels as a single-quoted string of an encoded command: every
    // quote PowerShell knows is doubled, nothing else changes.
    const std::string url = "https://x/'a\u2019b;$(calc)";
    const auto commands = launcherCommands(url, true);
    // PowerShell comes in front of the four launchers used elsewhere, which remain as fallbacks
    // and get the URL unaltered.
    ASSERT_EQ(commands.size(), 5u);
    EXPECT_EQ(commands[1], (Argv{"xdg-open", url}));
    const Argv& windows = commands[0];
    // Five arguments, the last of which is the encoded command that the test takes apart below.
    ASSERT_EQ(windows.size(), 5u);
    EXPECT_EQ(windows[0], "powershell.exe");
    EXPECT_EQ(windows[3], "-EncodedCommand");
    auto bytes = base64Decode(windows[4]);
    ASSERT_TRUE(bytes);
    // The command is encoded as UTF-16, two bytes to a unit, so an odd length would mean a broken
    // one and the loop below would read past the end.
    ASSERT_EQ(bytes->size() % 2, 0u);
    std::u16string utf16;
    // The low byte comes first: the S of Start-Process arrives as 53 00 and is put together as
    // 0x0053.
    for (std::size_t i = 0; i < bytes->size(); i += 2)
        utf16.push_back(static_cast<char16_t>((*bytes)[i] | ((*bytes)[i + 1] << 8)));
    // Both the straight quote and U+2019 end a single-quoted string in PowerShell, so each is
    // doubled. The $(calc) can stay as it is, because nothing is expanded inside single quotes.
    EXPECT_EQ(utf16, u"Start-Process -FilePath 'https://x/''a\u2019\u2019b;$(calc)'");
}

// Slashes are kept, while characters that would end or alter the path are encoded: # as %23, ? as
// %3F and % itself as %25. Text outside ASCII is encoded byte by byte, so the two bytes of an
// accented e become %C3%A9. A path that does not start with a slash has no file URL.
TEST(OpenerService, FileUrlsEncodeWhatAPathMayNotHold) {
    struct Case {
        const char* path;
        std::optional<std::string> url;
    };
    const Case cases[] = {
        {"/", "file:///"},
        {"/home/ann/report.pdf", "file:///home/ann/report.pdf"},
        {"/tmp/a b/c#d?e%f", "file:///tmp/a%20b/c%23d%3Fe%25f"},
        {"/tmp/\xc3\xa9t\xc3\xa9", "file:///tmp/%C3%A9t%C3%A9"},
        {"/tmp/dir/", "file:///tmp/dir/"},
        {"relative/path", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(fileUrlOfPath(c.path), c.url) << c.path;
}

TEST(OpenerService, RevealReportsAMissingFileBeforeAnyBusCall) {
    OpenerFixture o;
    // The bus address names nothing: reaching the bus would give its error.
    EXPECT_EQ(o.f.invoke(*o.opener, "reveal_item_in_dir", {{"paths", {"/nonexistent/kivo-file"}}}),
              PageAnswer::error("No such file or directory"));
    // The root folder exists, so this call passes the file check and fails at the bus, which shows
    // that the error above came from the earlier check.
    const PageAnswer noBus = o.f.invoke(*o.opener, "reveal_item_in_dir", {{"paths", {"/"}}});
    ASSERT_EQ(noBus.kind, PageAnswer::Kind::Error);
    EXPECT_NE(noBus.value.get<std::string>().find("org.freedesktop.DBus.Error"), std::string::npos) << noBus.value;
    // The paths have to be a list; a single string is refused even though the path it holds
    // exists.
    EXPECT_EQ(o.f.invoke(*o.opener, "reveal_item_in_dir", {{"paths", "/"}}).kind, PageAnswer::Kind::Error);
}

TEST(OpenerService, NewWindowTargetsAreOnlyExternalLinks) {
    for (const char* url : {"https://a/", "http://a/", "mailto:a@b", "tel:1", "HTTPS://a/"})
        EXPECT_TRUE(isExternalLinkScheme(url)) << url;
    for (const char* url : {"about:blank", "", "ftp://a/", "file:///etc", "data:text/html,x", "javascript:1", "lumen://x"})
        EXPECT_FALSE(isExternalLinkScheme(url)) << url;
}

// Holds the first program it is asked to start until released, and records
// every one, so a start that did not wait for the one before shows first.
struct HeldStarter {
    // Kept behind a shared pointer, because the function runs from the service's copy while the
    // test waits on the same mutex and condition.
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        // Set by the first start and never reset, so only that one is held and later ones pass
        // straight through.
        bool holding = false;
        bool released = false;
        std::vector<Argv> started;
    };
    std::shared_ptr<State> state = std::make_shared<State>();

    OpenerService::StartProgram function() const {
        return [state = state](const Argv& argv) -> Status {
            std::unique_lock lock(state->mutex);
            if (!state->holding) {
                state->holding = true;
                // Waiting gives up the mutex, so a second start running at the same time could
                // enter and be recorded first. That wrong order is what the tests look for. If
                // release() came earlier, the predicate is already true and there is no wait.
                state->changed.wait(lock, [&] { return state->released; });
            }
            state->started.push_back(argv);
            state->changed.notify_all();
            return {};
        };
    }

    // The flag stays set, so a second release, such as the one in a destructor after the test's
    // own, changes nothing.
    void release() const {
        std::lock_guard lock(state->mutex);
        state->released = true;
        state->changed.notify_all();
    }

    // Gives up after ten seconds and returns whatever has been recorded, so a start that never
    // comes shows as a failed comparison and not as a hang.
    std::vector<Argv> waitFor(std::size_t count) const {
        std::unique_lock lock(state->mutex);
        state->changed.wait_for(lock, std::chrono::seconds(10), [&] { return state->started.size() >= count; });
        return state->started;
    }
};

// Six requests lead to five starts: the ftp link is outside the scope and is dropped without
// holding up those behind it.
TEST(OpenerService, NewWindowRequestsStartInTheOrderTheyCame) {
    HeldStarter starter;
    ServiceFixture f;
    auto scopes = std::make_shared<StaticScopes>();
    scopes->global["opener"] = buildScope();
    f.host.scopeSource = scopes;
    auto opener = f.add(std::make_shared<OpenerService>(OpenerService::Options{
        .start = starter.function(), .underWsl = false, .busAddress = "unix:path=/nonexistent/bus"}));
    const std::vector<std::string> urls = {"https://kivo.chat/1", "ftp://dropped/", "mailto:a@b.c",
                                           "https://kivo.chat/3", "tel:4", "https://kivo.chat/5"};
    // The first start is held until release() below, so this loop only finishes if a request
    // returns without waiting for its program.
    for (const auto& url : urls) opener->openNewWindowRequest(url);
    starter.release();
    EXPECT_EQ(starter.waitFor(5), (std::vector<Argv>{{"xdg-open", "https://kivo.chat/1"},
                                                    {"xdg-open", "mailto:a@b.c"},
                                                    {"xdg-open", "https://kivo.chat/3"},
                                                    {"xdg-open", "tel:4"},
                                                    {"xdg-open", "https://kivo.chat/5"}}));
}

// Linux lists each thread of the process as an entry of this folder. A thread can end between the
// listing and the check, and exists() leaves such an entry out.
std::size_t threadCount() {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) count += entry.exists();
    return count;
}

// The opener of this build's scope over a held starter, with the lines about
// dropped launches kept.
struct HeldOpener {
    HeldStarter starter;
    ServiceFixture f;
    std::shared_ptr<StaticScopes> scopes = std::make_shared<StaticScopes>();
    // The log function holds its own references to this mutex and the list, so both live as long
    // as the function does, whichever thread calls it.
    std::shared_ptr<std::mutex> linesMutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<OpenerService> opener;

    HeldOpener() {
        scopes->global["opener"] = buildScope();
        f.host.scopeSource = scopes;
        // Lets a test invoke open_url straight through the fixture, without a helper that sets the
        // scopes for each call.
        f.callScopes = scopes.get();
        opener = f.add(std::make_shared<OpenerService>(
            OpenerService::Options{
                .start = starter.function(), .underWsl = false, .busAddress = "unix:path=/nonexistent/bus"},
            [lines = lines, mutex = linesMutex](const std::string& line) {
                std::lock_guard lock(*mutex);
                lines->push_back(line);
            }));
    }
    // A case that failed while the starter held a launch still ends.
    ~HeldOpener() { starter.release(); }

    std::vector<std::string> loggedLines() const {
        std::lock_guard lock(*linesMutex);
        return *lines;
    }
};

// While the first launch is held, 64 more can wait, which makes 65. The other 9,935 of the 10,000
// requests are dropped, and together they may log only one line.
TEST(OpenerService, ABurstOfNewWindowRequestsCostsOneThreadAndWhatCannotWaitIsDroppedWithOneLine) {
    HeldOpener o;
    // Taken once the service exists, so threads that belong to the fixture are not counted against
    // the burst.
    const std::size_t before = threadCount();
    std::size_t most = before;
    for (int i = 0; i < 10'000; ++i) {
        o.opener->openNewWindowRequest("https://kivo.chat/" + std::to_string(i));
        // Counting reads a folder, so only every hundredth request is sampled. The last index,
        // 9999, is not among them, hence the extra count after the loop.
        if (i % 100 == 0) most = std::max(most, threadCount());
    }
    most = std::max(most, threadCount());
    EXPECT_LE(most, before + 1) << "one launching thread, whatever the burst";
    EXPECT_EQ(o.loggedLines(),
              std::vector<std::string>{"links to open: 65 running or waiting, so a new one was dropped"});
    // The first, held, and the 64 that could wait start, in order.
    o.starter.release();
    const auto started = o.starter.waitFor(65);
    // The wait can time out with fewer entries, so the size is settled before they are compared
    // one by one.
    ASSERT_EQ(started.size(), 65u);
    for (std::size_t i = 0; i < started.size(); ++i)
        EXPECT_EQ(started[i], (Argv{"xdg-open", "https://kivo.chat/" + std::to_string(i)}));
    // A request after the burst is the next one started: none of the
    // dropped ones was kept.
    o.opener->openNewWindowRequest("https://kivo.chat/after");
    // The first 65 entries are still in the list, so the new request has to be the 66th.
    const auto all = o.starter.waitFor(66);
    ASSERT_EQ(all.size(), 66u);
    EXPECT_EQ(all.back(), (Argv{"xdg-open", "https://kivo.chat/after"}));
}

// With the queue full, the call must get its error while the first launch is still held; waiting
// for room would block here, because release() only comes afterwards.
TEST(OpenerService, OpenUrlCallsBeyondWhatCanWaitAreAnsweredAtOnce) {
    HeldOpener o;
    // 65 links fill the queue (the first is held).
    for (int i = 0; i < 65; ++i) o.opener->openNewWindowRequest("https://kivo.chat/" + std::to_string(i));
    EXPECT_EQ(o.f.invoke(*o.opener, "open_url", {{"url", "https://kivo.chat/late"}}),
              PageAnswer::error("Too many links are waiting to be opened"));
    o.starter.release();
    // Waits until the queue has drained, so that the next call finds room again.
    ASSERT_EQ(o.starter.waitFor(65).size(), 65u);
    EXPECT_EQ(o.f.invoke(*o.opener, "open_url", {{"url", "https://kivo.chat/later"}}), PageAnswer::of(nullptr));
    EXPECT_EQ(o.starter.waitFor(66).back(), (Argv{"xdg-open", "https://kivo.chat/later"}));
}

// The real launcher, with a program that reports how it was started.
class StartDetached : public ::testing::Test {
protected:
    // The default mode makes the script executable; the test of a refused start passes 0644
    // instead.
    std::string writeScript(const std::string& name, const std::string& body, mode_t mode = 0755) {
        const std::string path = dir_ + "/" + name;
        // The stream is a temporary that closes at the end of this statement. Linux refuses to
        // execute a file that is still open for writing.
        std::ofstream(path) << "#!/bin/sh\n" << body;
        // Sets the mode exactly as given, whatever the umask made of it when the file was created.
        chmod(path.c_str(), mode);
        return path;
    }

    // The file's text once the program has written it completely.
    std::string waitForFile(const std::string& path) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(path);
            std::stringstream text;
            text << in.rdbuf();
            // The shell creates the output file before the commands have filled it, so existing is
            // not enough: the script prints "end" last, and only then is the text complete.
            if (text.str().find("end\n") != std::string::npos) return text.str();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // An empty text tells the caller that the time ran out.
        return {};
    }

    // Declared before dir_, whose initialiser reads it; members are initialised in the order of
    // their declaration.
    TempFolder folder_{"launcher"};
    std::string dir_ = folder_.path().string();
};

TEST_F(StartDetached, RunsInItsOwnSessionWithNullStreamsAndItsArgumentsUntouched) {
    const std::string out = dir_ + "/out";
    // The script looks up where its output streams lead before it opens the braces, because inside
    // them standard output is already the report file. Each argument is printed with a bar after
    // it, which keeps their boundaries visible.
    const std::string program = writeScript(
        "report", "read -r stat < /proc/$$/stat\n"
                  "streams=\"$(readlink /proc/$$/fd/1) $(readlink /proc/$$/fd/2)\"\n"
                  "{ echo \"$stat\"; readlink /proc/$$/fd/0; echo \"$streams\"; printf '%s|' \"$@\"; echo; "
                  "ls /proc/$$/fd | wc -l; echo end; } > " + out + "\n");
    // Had a shell seen these, the blank would split the first argument, $(x) would be run and the
    // semicolon would end the command.
    ASSERT_TRUE(startDetached({program, "a b", "$(x)", ";", "./-y"}));
    const std::string text = waitForFile(out);
    ASSERT_FALSE(text.empty());
    std::istringstream lines(text);
    std::string stat, stdinTarget, stdoutTarget, args, fdCount;
    std::getline(lines, stat);
    std::getline(lines, stdinTarget);
    std::getline(lines, stdoutTarget);
    std::getline(lines, args);
    std::getline(lines, fdCount);
    // pid (comm) state ppid pgrp session …
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string state;
    long ppid = 0, pgrp = 0, session = 0;
    // The split starts after the last closing parenthesis, because the program name in front of it
    // may itself contain blanks or parentheses; the offset of 2 skips the parenthesis and the
    // blank.
    fields >> state >> ppid >> pgrp >> session;
    // The number conversion stops at the first blank, so this reads only the process id at the
    // start of the line.
    const long pid = std::stol(stat);
    EXPECT_EQ(session, pid) << "a session leader of its own";
    EXPECT_NE(ppid, static_cast<long>(getpid())) << "not a child of the application";
    EXPECT_EQ(stdinTarget, "/dev/null");
    EXPECT_EQ(stdoutTarget, "/dev/null /dev/null");
    EXPECT_EQ(args, "a b|$(x)|;|./-y|");
    // The shell's own standard streams and the descriptor of its listing:
    // nothing of ours leaked in.
    EXPECT_LE(std::stoi(fdCount), 5) << fdCount;
}

// The error reaches the caller although the program would run detached. A bare name that is not on
// the search path and a path to no file both give the same message, while an existing file without
// execute permission gives a different one.
TEST_F(StartDetached, AFailedStartGivesTheOperatingSystemsMessage) {
    EXPECT_EQ(startDetached({"kivo-no-such-program-anywhere"}).error(), "No such file or directory");
    EXPECT_EQ(startDetached({dir_ + "/missing"}).error(), "No such file or directory");
    const std::string notExecutable = writeScript("plain", "exit 0\n", 0644);
    EXPECT_EQ(startDetached({notExecutable}).error(), "Permission denied");
}

}  // namespace
}  // namespace kivo
