// The "window-state" service through the fixture: the state file read at
// start and written on request and at exit, records carried onto a window
// when it is created and kept up to date from its moves, resizes and close
// request. Windows are fake controls; the file is real, in a temporary
// configuration directory.
#include "state/window_state_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>

#include "fake_window.h"
#include "fake_window_controls.h"
#include "service_fixture.h"
#include "support/temp_folder.h"

namespace kivo {
namespace {

using nlohmann::json;
using testing::FakeWindow;
using testing::FakeWindowControls;
using testing::PageAnswer;
using testing::ServiceFixture;
namespace fs = std::filesystem;

// The place (100,50) differs from the previous place (10,20), so a test can tell which pair was
// used. The text is compact while the service writes indented JSON, so a rewrite shows in the
// bytes even when the values are equal.
constexpr const char* kSaved =
    R"({"main":{"width":900,"height":700,"x":100,"y":50,"prev_x":10,"prev_y":20,)"
    R"("maximized":false,"visible":true,"decorated":true,"fullscreen":false}})";

// The fixture keeps the fakes in maps by label and hands the service seams that look into them. A
// case usually writes a state file, calls start(), creates a window, and then reads the window's
// log or the saved file.
class WindowStateServiceTest : public ::testing::Test {
protected:
    // The state file lies in a folder named after this identifier, so it must be set before the
    // service starts and must match stateFile().
    void SetUp() override {
        f.host.identityValue.identifier = "com.example.kivo";
    }

    fs::path stateFile() const { return config_ / "com.example.kivo" / ".window-state.json"; }

    void writeStateFile(const std::string& text) {
        fs::create_directories(stateFile().parent_path());
        // The temporary stream is closed at the end of the statement, so the text is on disk
        // before a service reads it.
        std::ofstream(stateFile()) << text;
    }

    // A missing file reads as an empty string. savedRecord() then throws in the JSON parse, so a
    // save that never happened fails the test.
    std::string readStateFile() const {
        std::ifstream in(stateFile());
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    json savedRecord(const std::string& label = "main") const { return json::parse(readStateFile()).at(label); }

    // Starts the service (which reads the file) with the fake window system.
    std::shared_ptr<WindowStateService> start() { return f.add(std::make_shared<WindowStateService>(fakeSeams())); }

    WindowStateSeams fakeSeams() {
        WindowStateSeams seams;
        // The map is searched when the service asks, not when the seams are made, so windows
        // created after the start are found. A label without an entry gives null.
        seams.controls = [this](const std::shared_ptr<Window>& window) -> std::shared_ptr<WindowControls> {
            auto it = controls.find(window->label());
            return it == controls.end() ? nullptr : it->second;
        };
        // Keeps the service's callback so that a test can play the window system and report moves
        // and resizes itself. Following the same label again replaces the earlier callback.
        seams.follow = [this](const std::shared_ptr<Window>& window, std::function<void(const WindowChange&)> report) {
            changes[window->label()] = std::move(report);
        };
        // The directory is copied into the lambda as a string. `HOME` points to a folder that
        // should not exist, so a fallback to it would not reach the real configuration.
        seams.env = [config = config_.string()](std::string_view name) -> std::optional<std::string> {
            if (name == "XDG_CONFIG_HOME") return config;
            if (name == "HOME") return "/nonexistent-home";
            return std::nullopt;
        };
        return seams;
    }

    // A window "main" that the service then sees created.
    FakeWindowControls& createWindow(WindowStateService& service, const std::string& label = "main") {
        auto window = std::make_shared<FakeWindow>(label);
        windows[label] = window;
        // The host's window and its fake controls must both be registered before
        // onWindowCreated(), because the service gets only a label and has to find the rest from
        // it during that call.
        f.host.windowsByLabel[label] = window;
        auto fake = std::make_shared<FakeWindowControls>();
        controls[label] = fake;
        service.onWindowCreated(label);
        // The map shares ownership of the fake, so the reference stays good until the label is
        // created again or `controls` is cleared.
        return *fake;
    }

    ServiceFixture f;
    // Must stay above `config_`, whose initialiser reads this folder's path; members are
    // initialised in the order they are declared.
    TempFolder folder_{"window-state"};
    // Made by the service, or by the case that needs it there first.
    fs::path config_ = folder_.path() / "config";
    std::map<std::string, std::shared_ptr<FakeWindowControls>> controls;
    std::map<std::string, std::shared_ptr<FakeWindow>> windows;
    std::map<std::string, std::function<void(const WindowChange&)>> changes;
};

// 64 is the first bit above the six valid ones. 4294967295 fits an unsigned 32-bit value and so
// fails only at the flag check, while -1 already fails at the conversion. The last two cases leave
// the flags out, which is accepted.
TEST_F(WindowStateServiceTest, CommandArgumentsAndTheirTexts) {
    auto service = start();
    createWindow(*service);
    struct Case {
        const char* command;
        json body;
        PageAnswer answer;
    } cases[] = {
        {"filename", json::object(), PageAnswer::of(".window-state.json")},
        {"save_window_state", {{"flags", 64}}, PageAnswer::error("Invalid state flags bits: 64")},
        {"save_window_state", {{"flags", 4294967295u}}, PageAnswer::error("Invalid state flags bits: 4294967295")},
        {"save_window_state", {{"flags", -1}},
         PageAnswer::error("invalid args `flags` for command `save_window_state`: invalid value: integer `-1`, "
                           "expected u32")},
        {"restore_state", {{"label", "main"}, {"flags", 64}}, PageAnswer::error("Invalid state flags bits: 64")},
        {"restore_state", {{"label", "settings"}}, PageAnswer::error("Couldn't find window with label: settings")},
        {"restore_state", json::object(),
         PageAnswer::error("invalid args `label` for command `restore_state`: command restore_state missing "
                           "required key label")},
        {"restore_state", {{"label", "main"}}, PageAnswer::of(nullptr)},
        {"save_window_state", json::object(), PageAnswer::of(nullptr)},
    };
    for (const auto& c : cases) EXPECT_EQ(f.invoke(*service, c.command, c.body), c.answer) << c.command << c.body;
}

TEST_F(WindowStateServiceTest, FirstStartRecordsTheWindowShowsItAndSavesItAtExit) {
    auto service = start();
    auto& window = createWindow(*service);
    EXPECT_EQ(window.log, std::vector<std::string>{"showAndFocus"});
    // The record made at creation holds the visibility read before the window was shown. The exit
    // save reads the window again, which is why the file says `visible` is true.
    service->onEvent({AppEventKind::Exit, std::nullopt});
    EXPECT_EQ(json::parse(readStateFile()),
              json::parse(R"({"main":{"width":1280,"height":800,"x":320,"y":140,"prev_x":0,"prev_y":0,)"
                          R"("maximized":false,"visible":true,"decorated":true,"fullscreen":false}})"));
}

TEST_F(WindowStateServiceTest, ASavedRecordIsCarriedOntoTheNewWindow) {
    writeStateFile(kSaved);
    auto service = start();
    auto& window = createWindow(*service);
    // The record is not maximised, so the window goes to x and y (100,50) and not to the previous
    // place (10,20). Showing comes last, once the geometry is set.
    EXPECT_EQ(window.log, (std::vector<std::string>{"setDecorated(true)", "setOuterPosition(100,50)",
                                                    "setInnerSize(900x700)", "setFullscreen(false)", "showAndFocus"}));
}

// Only a regular file of at most 4 MiB holding valid records is read; any
// other leaves the window its configured geometry. A FIFO is not waited on.
TEST_F(WindowStateServiceTest, OnlyAStateFileOfOursIsRead) {
    const std::string badRecord = R"({"main":{"width":900,"height":700,"x":100,"y":50,"prev_y":20,)"
                                  R"("maximized":false,"visible":true,"decorated":true,"fullscreen":false}})";
    // 4u << 20 is 4194304 bytes. JSON allows trailing spaces, so padding the valid text with `cap
    // - saved.size()` of them reaches exactly the limit without changing the record; one more
    // space makes the file too large.
    const std::size_t cap = 4u << 20;
    const std::vector<std::string> restored{"setDecorated(true)", "setOuterPosition(100,50)", "setInnerSize(900x700)",
                                            "setFullscreen(false)", "showAndFocus"};
    const std::vector<std::string> configured{"showAndFocus"};
    const std::string saved = kSaved;
    struct Case {
        const char* name;
        std::function<void()> make;
        std::vector<std::string> operations;
    };
    const Case cases[] = {
        {"a file of valid records", [&] { writeStateFile(kSaved); }, restored},
        {"a record without prev_x", [&] { writeStateFile(badRecord); }, configured},
        {"the largest file read", [&] { writeStateFile(saved + std::string(cap - saved.size(), ' ')); }, restored},
        {"one byte more", [&] { writeStateFile(saved + std::string(cap + 1 - saved.size(), ' ')); }, configured},
        {"a FIFO", [&] {
             // No process writes to this FIFO, so a plain blocking open for reading would hang the
             // test. The assertion below returns only from this lambda: a failed mkfifo marks the
             // test as failed, but the loop goes on.
             fs::create_directories(stateFile().parent_path());
             ASSERT_EQ(mkfifo(stateFile().c_str(), 0600), 0);
         },
         configured},
        {"a folder", [&] { fs::create_directories(stateFile()); }, configured},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears whatever the case before left, be it a file, a FIFO or a folder. The folder case,
        // for one, could not create its directory where the FIFO still stood.
        fs::remove_all(stateFile());
        c.make();
        // The file is read at start, so each case needs a service of its own. attach() comes
        // before start() because the host holds the identifier that names the file's folder.
        auto service = std::make_shared<WindowStateService>(fakeSeams());
        service->attach(f.host);
        ASSERT_TRUE(service->start(nullptr));
        EXPECT_EQ(createWindow(*service).log, c.operations);
    }
}

TEST_F(WindowStateServiceTest, MovesResizesAndTheCloseRequestReachTheExitSave) {
    auto service = start();
    auto& window = createWindow(*service);
    auto report = changes.at("main");
    // The fake starts at 320,140. This move makes 400,300 the current place, and the later move to
    // 0,0 turns it into the previous one, which is the `prev_x` and `prev_y` expected at the end.
    report({WindowChange::Kind::Moved, {400, 300}, {}});
    report({WindowChange::Kind::Resized, {}, {1000, 640}});
    // Set before the next reports, which carry only a kind and geometry: the service has to learn
    // from the controls that the window is maximised. The saved size therefore stays 1000x640.
    window.maximized = true;
    report({WindowChange::Kind::Resized, {}, {1920, 1080}});  // while maximised: not the size to return to
    report({WindowChange::Kind::Moved, {0, 0}, {}});

    // The close request is the last look at the window; after it the window is gone.
    window.position = {0, 0};
    // The service records the window while this request is handled, and it must not hold the
    // window open, so the answer is false.
    EXPECT_FALSE(windows.at("main")->closeRequests.keepsOpen());
    // From here the window counts as gone, so the exit save has to write the record taken at the
    // close request without needing another read.
    window.present = false;
    service->onEvent({AppEventKind::Exit, std::nullopt});
    EXPECT_EQ(savedRecord(), json::parse(R"({"width":1000,"height":640,"x":0,"y":0,"prev_x":400,"prev_y":300,)"
                                         R"("maximized":true,"visible":true,"decorated":true,"fullscreen":false})"));
}

TEST_F(WindowStateServiceTest, AWindowOpenedMaximisedKeepsThePlaceToReturnToThroughItsFirstReports) {
    writeStateFile(R"({"main":{"width":1000,"height":700,"x":0,"y":0,"prev_x":200,"prev_y":150,)"
                   R"("maximized":true,"visible":true,"decorated":true,"fullscreen":false}})");
    auto service = start();
    auto& window = createWindow(*service);
    // A maximised record is placed at its previous place, 200,150, and sized before it is
    // maximised, so that un-maximising has a normal geometry to return to. Its x and y, 0,0, are
    // only the maximised corner.
    EXPECT_EQ(window.log, (std::vector<std::string>{"setDecorated(true)", "setOuterPosition(200,150)",
                                                    "setInnerSize(1000x700)", "maximize", "setFullscreen(false)",
                                                    "showAndFocus"}));
    // Mapped maximised, the window is reported at its frame's corner, then
    // at the work area's.
    auto report = changes.at("main");
    // Taken as ordinary moves, these two reports would shift the previous place first to 0,0 and
    // then to -1,-1. The service must know from the restore that the window already stands at its
    // maximised place.
    report({WindowChange::Kind::Moved, {-1, -1}, {}});
    report({WindowChange::Kind::Moved, {0, 0}, {}});
    service->onEvent({AppEventKind::Exit, std::nullopt});
    const json saved = savedRecord();
    EXPECT_EQ((std::pair{saved.at("prev_x").get<int>(), saved.at("prev_y").get<int>()}), (std::pair{200, 150}));
    EXPECT_TRUE(saved.at("maximized").get<bool>());
}

TEST_F(WindowStateServiceTest, SaveWithSizeFlagRefreshesOnlySizes) {
    writeStateFile(kSaved);
    auto service = start();
    auto& window = createWindow(*service);
    // Size, place and full-screen state all change, so the partial save below shows both what it
    // takes and what it leaves alone.
    window.size = {1111, 777};
    window.position = {5, 6};
    window.fullscreen = true;
    // Flag 1 selects the size alone: the file gets 1111x777 but keeps 100,50 and `fullscreen`
    // false.
    EXPECT_EQ(f.invoke(*service, "save_window_state", {{"flags", 1}}), PageAnswer::of(nullptr));
    EXPECT_EQ(savedRecord(), json::parse(R"({"width":1111,"height":777,"x":100,"y":50,"prev_x":10,"prev_y":20,)"
                                         R"("maximized":false,"visible":true,"decorated":true,"fullscreen":false})"));
    // With no flags, everything.
    EXPECT_EQ(f.invoke(*service, "save_window_state"), PageAnswer::of(nullptr));
    EXPECT_EQ(savedRecord()["x"], 5);
    EXPECT_EQ(savedRecord()["fullscreen"], true);
}

TEST_F(WindowStateServiceTest, AFailingWindowReadEndsTheSaveBeforeAnythingIsWritten) {
    writeStateFile(kSaved);
    auto service = start();
    auto& window = createWindow(*service);
    // The key is the name of the read that fails, and the value is the error text, which must
    // reach the page unchanged.
    window.failing["isVisible"] = "window not found";
    EXPECT_EQ(f.invoke(*service, "save_window_state"), PageAnswer::error("window not found"));
    // Compares raw text, not parsed JSON, so that a rewrite with equal values would also be
    // noticed.
    EXPECT_EQ(readStateFile(), kSaved);
}

TEST_F(WindowStateServiceTest, AFileSystemErrorReachesThePage) {
    auto service = start();
    createWindow(*service);
    // The configuration directory's place is taken by a file.
    fs::create_directories(config_);
    // Done after the start, so that only the save meets the obstacle. A regular file now has the
    // name of the state file's folder, and a path below it fails with the system's text for that
    // error.
    std::ofstream(config_ / "com.example.kivo") << "not a directory";
    auto answer = f.invoke(*service, "save_window_state");
    EXPECT_EQ(answer, PageAnswer::error("Not a directory"));
}

TEST_F(WindowStateServiceTest, RestoreCarriesTheRecordAgain) {
    writeStateFile(kSaved);
    auto service = start();
    auto& window = createWindow(*service);
    // Drops the operations of the restore at creation, so the log holds only what the command
    // does.
    window.log.clear();
    // Flags 3 combine position and size. The decoration, full-screen state and visibility are
    // therefore left alone, and the window is not shown again.
    EXPECT_EQ(f.invoke(*service, "restore_state", {{"label", "main"}, {"flags", 3}}), PageAnswer::of(nullptr));
    EXPECT_EQ(window.log, (std::vector<std::string>{"setOuterPosition(100,50)", "setInnerSize(900x700)"}));
}

// A window in `neverTracked` is neither changed nor saved. One in `notRestored` ignores its saved
// record at creation but still has its state saved at exit.
TEST_F(WindowStateServiceTest, WindowsTheSettingsExcludeAreLeftAsTheyAre) {
    WindowStateSettings settings;
    settings.neverTracked = {"never"};
    settings.notRestored = {"fresh"};
    // Uses the array form of a record. Its 900x700 must not reach the window, and the exit save
    // must replace it.
    writeStateFile(R"({"fresh":[900,700,100,50,10,20,false,true,true,false]})");
    WindowStateSeams seams;
    seams.controls = [this](const std::shared_ptr<Window>& window) -> std::shared_ptr<WindowControls> {
        return controls.at(window->label());
    };
    seams.env = [config = config_.string()](std::string_view name) -> std::optional<std::string> {
        if (name == "XDG_CONFIG_HOME") return config;
        return std::nullopt;
    };
    auto service = f.add(std::make_shared<WindowStateService>(seams, settings));
    auto& never = createWindow(*service, "never");
    auto& fresh = createWindow(*service, "fresh");
    EXPECT_TRUE(never.log.empty());
    EXPECT_TRUE(fresh.log.empty()) << "followed, not restored";
    // No report announces this size, so the exit save has to read it from the window.
    fresh.size = {1000, 640};
    service->onEvent({AppEventKind::Exit, std::nullopt});
    const json saved = json::parse(readStateFile());
    EXPECT_FALSE(saved.contains("never"));
    EXPECT_EQ(saved["fresh"]["width"], 1000);
}

// Under a window system that gives no place (Wayland), restarts keep the
// saved place as it was and carry size, maximised and full-screen state.
TEST_F(WindowStateServiceTest, WithoutPlacesSizeAndStateRoundTripAndThePlaceStays) {
    writeStateFile(kSaved);
    auto service = start();
    auto& window = createWindow(*service);
    // Turned off only after creation, so the restore still made its move but later saves get no
    // place from the window.
    window.positionKnown = false;
    EXPECT_EQ(window.log, (std::vector<std::string>{"setDecorated(true)", "setOuterPosition(100,50)",
                                                    "setInnerSize(900x700)", "setFullscreen(false)", "showAndFocus"}))
        << "made before the window was known to give no place";
    window.size = {1000, 640};
    window.fullscreen = true;
    EXPECT_EQ(f.invoke(*service, "save_window_state"), PageAnswer::of(nullptr));
    // The first save took 1000x640 from the normal window. Now that it is maximised, the second
    // save must record that state and leave 1920x1080 out of the size. The place stays 100,50
    // throughout.
    window.maximized = true;
    window.size = {1920, 1080};
    EXPECT_EQ(f.invoke(*service, "save_window_state"), PageAnswer::of(nullptr));
    EXPECT_EQ(savedRecord(), json::parse(R"({"width":1000,"height":640,"x":100,"y":50,"prev_x":10,"prev_y":20,)"
                                         R"("maximized":true,"visible":true,"decorated":true,"fullscreen":true})"));

    // The next start: the record comes back without a move.
    auto next = std::make_shared<WindowStateService>(fakeSeams());
    next->attach(f.host);
    ASSERT_TRUE(next->start(nullptr));
    // Makes room for a fake that has no place from the beginning. The map may have been the last
    // owner of the old fake, so `window` must not be used after this line.
    controls.clear();
    auto placeless = std::make_shared<FakeWindowControls>();
    placeless->positionKnown = false;
    controls["main"] = placeless;
    // Called directly because createWindow() would register a new fake whose place is known. The
    // host still has the window "main" from the first creation.
    next->onWindowCreated("main");
    EXPECT_EQ(placeless->log, (std::vector<std::string>{"setDecorated(true)", "setInnerSize(1000x640)", "maximize",
                                                        "setFullscreen(true)", "showAndFocus"}));
}

}  // namespace
}  // namespace kivo
