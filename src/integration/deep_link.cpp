#include "integration/deep_link.h"

#include <glib.h>

#include <algorithm>
#include <cerrno>

#include "common/file_io.h"
#include "common/program_path.h"
#include "common/url.h"
#include "common/user_dirs.h"
#include "core/gobject_ptr.h"
#include "integration/desktop_entry.h"
#include "integration/desktop_tools.h"

namespace kivo {

std::optional<std::vector<std::string>> configuredSchemes(const nlohmann::json& section) {
    if (!section.is_object()) return std::nullopt;
    std::vector<std::string> schemes;
    const auto addEntry = [&](const nlohmann::json& entry) {
        if (!entry.is_object() || !entry.contains("schemes") || !entry["schemes"].is_array()) return;
        for (const auto& scheme : entry["schemes"])
            if (scheme.is_string() && std::find(schemes.begin(), schemes.end(), scheme.get<std::string>()) == schemes.end())
                schemes.push_back(scheme.get<std::string>());
    };
    if (auto desktop = section.find("desktop"); desktop != section.end()) {
        if (desktop->is_array())
            for (const auto& entry : *desktop) addEntry(entry);
        else
            addEntry(*desktop);
    }
    return schemes;
}

std::optional<std::string> deepLinkFromArguments(const std::vector<std::string>& argv,
                                                 const std::vector<std::string>& schemes) {
    if (argv.size() != 2) return std::nullopt;
    const std::string& argument = argv[1];
    if (!g_utf8_validate(argument.data(), static_cast<gssize>(argument.size()), nullptr)) return std::nullopt;
    auto url = Url::parse(argument);
    if (!url) return std::nullopt;
    // The parser has lower-cased the scheme; configured schemes compare exactly.
    if (std::find(schemes.begin(), schemes.end(), url->scheme()) == schemes.end()) return std::nullopt;
    return url->href();
}

DeepLinkService::DeepLinkService() : Service("deep-link") {
    addCommand("get_current", RunsOn::MainThread, [this](Invocation& call) {
        auto links = currentLinks();
        call.resolver->resolve(links ? nlohmann::json(*links) : nlohmann::json(nullptr));
    });
}

Status DeepLinkService::start(const nlohmann::json& section) {
    schemes_ = configuredSchemes(section);
    productName_ = host().identity().productName;
    handleLaunchArguments(host().arguments());
    return {};
}

void DeepLinkService::onEvent(const AppEvent& event) {
    if (event.kind == AppEventKind::Exit) waitForDesktopTools(std::chrono::seconds(5));
}

void DeepLinkService::handleLaunchArguments(const std::vector<std::string>& argv) {
    if (!schemes_) return;
    auto link = deepLinkFromArguments(argv, *schemes_);
    if (!link) return;
    std::lock_guard lock(mutex_);
    current_ = std::vector<std::string>{*link};
    host().emit("deep-link://new-url", nlohmann::json::array({*link}));
}

std::optional<std::vector<std::string>> DeepLinkService::currentLinks() const {
    std::lock_guard lock(mutex_);
    return current_;
}

Status DeepLinkService::registerAllSchemes() {
#ifdef KIVO_BENCH_SKIP_SCHEME_REGISTRATION
    // Benchmark builds only: the baseline whose registration does nothing.
    return {};
#endif
    if (!schemes_) return {};
    for (const auto& scheme : *schemes_)
        if (auto registered = registerScheme(scheme); !registered) return registered;
    return {};
}

Status DeepLinkService::registerScheme(const std::string& scheme) {
    auto executable = runningExecutablePath();
    if (!executable) return std::move(executable).takeError();
    GCharPtr base(g_path_get_basename(executable->c_str()));
    const std::string fileName = std::string(base.get()) + "-handler.desktop";

    auto program = launchablePath(attached() ? host().appImagePath() : std::nullopt);
    if (!program) return std::move(program).takeError();
    const std::string execValue = desktopExecValue(*program);

    auto dataDirectory = userDataDirectory();
    if (!dataDirectory) return makeError("unknown path");
    const std::string applications = joinPath(*dataDirectory, "applications");
    if (g_mkdir_with_parents(applications.c_str(), 0777) != 0) return systemError(errno);

    const std::string mimeType = "x-scheme-handler/" + scheme;
    const std::string path = joinPath(applications, fileName);
    const std::string name = productName_.empty() ? fileName : productName_;
    const DesktopEntryPlan plan = planDesktopEntry(readWholeFile(path), name, execValue, mimeType);
    // Written whole or not at all: the desktop's menu and URL handling read
    // the folder at any time, and a cut-short entry would lose the scheme.
    if (plan.action != DesktopEntryPlan::Action::LeaveUntouched)
        if (auto written = writeFileAtomically(path, plan.content); !written) return written;

    // The two tools take a noticeable time; waiting for them on the main
    // thread would hold up the page load and the tray icon. They run in
    // order on a thread of their own instead. Whether they can start is
    // checked here, so a missing tool still fails the setup step itself.
    for (const char* tool : {"update-desktop-database", "xdg-mime"})
        if (auto startable = checkProgramStarts(tool); !startable) return startable;
    runDesktopToolsInOrder({{"update-desktop-database", applications}, {"xdg-mime", "default", fileName, mimeType}});
    return {};
}

}  // namespace kivo
