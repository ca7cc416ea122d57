// Facts about the operating system for the page: a read-only object the page
// script defines, filled in once at start-up, and the user's locale.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include "common/user_dirs.h"
#include "core/service.h"

namespace kivo {

// A version text in the form pages compare: one to three dot-separated
// decimal numbers become major.minor.patch ("22.04" gives "22.4.0"); an empty
// text gives "Unknown"; anything else is kept as it is.
std::string versionForm(std::string_view text);

// The version from what `lsb_release -a` printed: the word after "Release:".
std::string versionFromLsbRelease(std::string_view output);

// The version from the release files below `root`, the first one that names
// a known distribution; "Unknown" when none does.
std::string versionFromReleaseFiles(const std::string& root);

// Where the version text comes from; tests point these elsewhere.
struct OsVersionSources {
    std::string lsbRelease = "lsb_release";  // looked up through PATH
    std::string root = "/";
    // lsb_release is a script; one that hangs must not hold up the first page.
    std::chrono::milliseconds limit{5000};
};

// lsb_release when it starts, else the release files.
std::string lookUpOsVersion(const OsVersionSources& sources = {});

// Starts the version lookup on a thread of its own. lsb_release takes a
// noticeable time to start, and nothing needs the text before the first
// page's scripts are assembled, so it runs while the rest starts up.
// `whenDone`, when given, runs on that thread once the future holds the
// answer, so whoever waits for it needs no thread of its own.
std::shared_future<std::string> startOsVersionLookup(OsVersionSources sources = {},
                                                     std::function<void()> whenDone = {});

// The user's preferred locale in BCP 47 style from LANGUAGE, LC_ALL,
// LC_MESSAGES or LANG, read through `lookup` (getenv by default); none when
// none of them is set.
std::optional<std::string> preferredLocale(const EnvLookup& env = processEnvironment());

// The page script that defines the facts object, with `version` filled in.
std::string osFactsScript(const std::string& version);

class OsService : public Service {
public:
    explicit OsService(std::shared_future<std::string> version);

    // Waits for the version lookup the first time.
    std::string pageScript() const override;

private:
    std::shared_future<std::string> version_;
};

}  // namespace kivo
