// A folder of one test's own for the files it makes, under $TMPDIR (else
// /tmp) unless the test names another parent. mkdtemp picks the name, so tests running side by side, in this
// build or in another, never share one; the folder goes, with everything in
// it, when the object does.
//
//   TempFolder folder("image-paths");
//   std::ofstream(folder.path() / "icon.png") << bytes;
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace kivo {

class TempFolder {
public:
    // `purpose` becomes part of the name, for whoever finds one left behind.
    explicit TempFolder(std::string_view purpose,
                        const std::filesystem::path& parent = std::filesystem::temp_directory_path()) {
        std::string pattern = (parent / ("kivo-" + std::string(purpose) + "-XXXXXX")).string();
        if (!mkdtemp(pattern.data())) {
            ADD_FAILURE() << "cannot make a folder from " << pattern << ": " << std::strerror(errno);
            return;
        }
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace kivo
