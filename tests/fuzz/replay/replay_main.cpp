// Replays fuzz inputs through a libFuzzer entry point without libFuzzer, so
// any compiler with the sanitizers can run a corpus as a test.
//
//   url_fuzz_replay tests/fuzz/corpus/url [more folders or files...]
//
// Every regular file of each folder (not recursively, in name order, so a
// report names the same input on every run) is passed once to
// LLVMFuzzerTestOneInput, after LLVMFuzzerInitialize when the target defines
// it. A fault ends the run through the sanitizer or the target's own abort,
// and a leak is looked for after each input; the name of each input is
// printed before it runs, so a report follows the culprit's name. An argument
// that is missing, unreadable or a folder without inputs fails the run: a
// corpus that quietly replays nothing proves nothing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);
// From LeakSanitizer when it is linked in: checks for leaks now rather than
// at exit, so a leak is pinned on the input that caused it.
extern "C" __attribute__((weak)) int __lsan_do_recoverable_leak_check();

namespace {

namespace fs = std::filesystem;

bool inputsOf(const fs::path& argument, std::vector<fs::path>& inputs) {
    std::error_code error;
    if (fs::is_regular_file(argument, error)) {
        inputs.push_back(argument);
        return true;
    }
    if (!fs::is_directory(argument, error)) {
        std::fprintf(stderr, "replay: %s is neither a file nor a folder\n", argument.c_str());
        return false;
    }
    std::vector<fs::path> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(argument, error)) {
        if (entry.is_regular_file(error)) files.push_back(entry.path());
    }
    if (error) {
        std::fprintf(stderr, "replay: cannot list %s: %s\n", argument.c_str(), error.message().c_str());
        return false;
    }
    if (files.empty()) {
        std::fprintf(stderr, "replay: %s holds no inputs\n", argument.c_str());
        return false;
    }
    std::sort(files.begin(), files.end());
    inputs.insert(inputs.end(), files.begin(), files.end());
    return true;
}

bool readInput(const fs::path& path, std::vector<std::uint8_t>& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s CORPUS_FOLDER_OR_FILE...\n", argv[0]);
        return 2;
    }
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);

    std::vector<fs::path> inputs;
    for (int i = 1; i < argc; ++i) {
        if (!inputsOf(argv[i], inputs)) return 1;
    }
    std::vector<std::uint8_t> bytes;
    for (const fs::path& input : inputs) {
        if (!readInput(input, bytes)) {
            std::fprintf(stderr, "replay: cannot read %s\n", input.c_str());
            return 1;
        }
        std::fprintf(stderr, "replay: %s (%zu bytes)\n", input.c_str(), bytes.size());
        // A heap copy of exactly the input's size, as libFuzzer passes it: a
        // read one byte past the end meets a redzone rather than spare
        // capacity, and an empty input still has a pointer that is not null.
        const std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[bytes.size()]);
        std::copy(bytes.begin(), bytes.end(), exact.get());
        LLVMFuzzerTestOneInput(exact.get(), bytes.size());
        if (__lsan_do_recoverable_leak_check && __lsan_do_recoverable_leak_check()) {
            std::fprintf(stderr, "replay: %s leaks memory\n", input.c_str());
            std::_Exit(1);  // not exit(): the sanitizer would report the same leak again
        }
    }
    std::fprintf(stderr, "replay: %zu inputs passed\n", inputs.size());
    return 0;
}
