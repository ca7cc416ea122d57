// The atomic write that keeps the window-state file (and every other file the
// program saves whole) killed at each system call of a stream of saves: at
// every point the file is one whole save, the one being made or the one
// before it, never a mix, a cut or nothing; and a save made after the kill
// (the program started again) works over whatever the kill left.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/file_io.h"
#include "kill_points.h"
#include "support/temp_folder.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;

// What is at `path` now; a missing file reads as nothing.
std::string readFile(const std::string& path) { return readWholeFile(path).value_or(""); }

// State files of the shape the program saves, of lengths that grow and
// shrink, so a file cut short or left longer than its save shows.
std::vector<std::string> savesInARow(int count) {
    std::vector<std::string> saves;
    for (int i = 0; i < count; ++i) {
        const int width = 900 + i;
        saves.push_back("{\n  \"main\": {\n    \"width\": " + std::to_string(width) + ",\n    \"height\": 600,\n"
                        "    \"x\": " + std::to_string(i * 7) + ",\n    \"y\": 0,\n    \"prev_x\": 0,\n"
                        "    \"prev_y\": 0,\n    \"maximized\": false,\n    \"visible\": true,\n"
                        "    \"decorated\": true,\n    \"fullscreen\": false,\n    \"pad\": \"" +
                        std::string(static_cast<std::size_t>((i * 997) % 3000), 'x') + "\"\n  }\n}\n");
    }
    return saves;
}

// Each save of the stream starts from the file the save before it left, so the
// stream is killed save by save: the points are the same as in one long run,
// and the cost grows with their number rather than with its square.
TEST(AtomicWriteKilled, EveryPointOfAStreamOfSavesLeavesAWholeSave) {
    // A file system in memory: the saves' fsyncs cost nothing there, and
    // what is on it after a kill is what a kill leaves on any other.
    const TempFolder folder("atomic", fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path());
    ASSERT_FALSE(folder.path().empty());
    const std::string root = folder.path().string();
    const std::string path = root + "/config/.window-state.json";
    std::vector<std::string> files = {"{\"main\": {\"width\": 1280}}\n"};  // the file before the stream
    for (auto& save : savesInARow(120)) files.push_back(std::move(save));

    long points = 0;
    for (std::size_t next = 1; next < files.size(); ++next) {
        const std::string& previous = files[next - 1];
        const std::string& save = files[next];
        for (long point = 1;; ++point, ++points) {
            fs::remove_all(root + "/config");
            fs::create_directories(root + "/config");
            std::ofstream(path) << previous;
            const KillOutcome outcome = killAtSystemCall(point, [&] { _exit(writeFileAtomically(path, save) ? 0 : 1); });
            const std::string now = readFile(path);
            ASSERT_TRUE(now == previous || now == save)
                << "save " << next << " killed at its system call " << point << ": " << now.size()
                << " bytes that are neither the save before it nor itself";
            if (outcome == KillOutcome::Finished) {
                ASSERT_EQ(now, save) << "save " << next << " finished without being there";
                break;
            }
            // The program started again saves over whatever the kill left.
            ASSERT_TRUE(writeFileAtomically(path, save)) << "save " << next << " after a kill at " << point;
            ASSERT_EQ(readFile(path), save);
        }
    }
    EXPECT_GE(points, 1000) << "fewer kill points than asked for";
    RecordProperty("kill_points", std::to_string(points));
}

}  // namespace
}  // namespace kivo
