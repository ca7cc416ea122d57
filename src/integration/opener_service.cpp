#include "integration/opener_service.h"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

#include "common/base64.h"
#include "common/percent_encoding.h"
#include "core/arguments.h"
#include "core/dbus_ptr.h"
#include "core/gobject_ptr.h"
#include "core/work_queue.h"
#include "generated/page_data.h"
#include "integration/launcher.h"
#include "integration/single_instance.h"

namespace kivo {

namespace {

using Json = nlohmann::json;

constexpr const char* kServiceName = "opener";

// Windows' own opener, reached through WSL's interop: PowerShell's
// Start-Process hands a URL to the default Windows program. The URL goes in
// as a single-quoted PowerShell string inside an encoded command, so no
// character of it can end the string or start another command: the only
// specials inside single quotes are the quote characters, each doubled.
std::optional<std::vector<std::string>> windowsLauncher(const std::string& target) {
    std::string quoted;
    const char* end = target.data() + target.size();
    for (const char* p = target.data(); p < end;) {
        const char* next = g_utf8_find_next_char(p, end);
        if (!next) next = end;
        const std::string_view ch(p, static_cast<std::size_t>(next - p));
        // ' and the typographic single quotes PowerShell also accepts.
        if (ch == "'" || ch == "\u2018" || ch == "\u2019" || ch == "\u201A" || ch == "\u201B") quoted += ch;
        quoted += ch;
        p = next;
    }
    const std::string command = "Start-Process -FilePath '" + quoted + "'";
    glong units = 0;
    std::unique_ptr<gunichar2, FreeWith<g_free>> utf16(
        g_utf8_to_utf16(command.c_str(), static_cast<glong>(command.size()), nullptr, &units, nullptr));
    if (!utf16) return std::nullopt;  // not UTF-8: leave it to the Linux launchers
    std::string littleEndian;
    for (glong i = 0; i < units; ++i) {
        littleEndian.push_back(static_cast<char>(utf16.get()[i] & 0xFF));
        littleEndian.push_back(static_cast<char>(utf16.get()[i] >> 8));
    }
    return std::vector<std::string>{"powershell.exe", "-NoProfile", "-NonInteractive", "-EncodedCommand",
                                    base64Encode(littleEndian)};
}

bool readWslFromKernel() {
    std::ifstream file("/proc/sys/kernel/osrelease");
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return isWslKernelRelease(text);
}

Result<std::vector<OpenerScopeEntry>> entriesOf(const std::vector<Json>& values) {
    return deserializeScopeValues<OpenerScopeEntry>(values);
}

// Sends `message` and waits for the reply; an error reply or a failed send
// reads as the bus error.
Status callAndWait(DBusConnection* connection, DBusMessagePtr message) {
    ScopedDBusError error;
    DBusMessagePtr reply(
        dbus_connection_send_with_reply_and_block(connection, message.get(), DBUS_TIMEOUT_USE_DEFAULT, error.get()));
    if (!reply) return makeError(dbusErrorText(error));
    return {};
}

DBusMessagePtr showItemsCall(const std::vector<std::string>& urls) {
    DBusMessagePtr message(dbus_message_new_method_call("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                        "org.freedesktop.FileManager1", "ShowItems"));
    if (!message) return nullptr;
    DBusMessageIter args, array;
    dbus_message_iter_init_append(message.get(), &args);
    if (!dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING_AS_STRING, &array)) return nullptr;
    for (const auto& url : urls) {
        const char* text = url.c_str();
        if (!dbus_message_iter_append_basic(&array, DBUS_TYPE_STRING, &text)) return nullptr;
    }
    if (!dbus_message_iter_close_container(&args, &array)) return nullptr;
    const char* startupId = "";
    if (!dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &startupId)) return nullptr;
    return message;
}

DBusMessagePtr openDirectoryCall(int fd) {
    DBusMessagePtr message(dbus_message_new_method_call("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                                        "org.freedesktop.portal.OpenURI", "OpenDirectory"));
    if (!message) return nullptr;
    DBusMessageIter args, options;
    dbus_message_iter_init_append(message.get(), &args);
    const char* parentWindow = "";
    if (!dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &parentWindow)) return nullptr;
    if (!dbus_message_iter_append_basic(&args, DBUS_TYPE_UNIX_FD, &fd)) return nullptr;
    if (!dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &options)) return nullptr;
    if (!dbus_message_iter_close_container(&args, &options)) return nullptr;
    return message;
}

const char* kOutOfMemory = "Not enough memory";

// Launches wait for the one worker at most this many at a time; more come
// only from a page asking in a loop, and those are dropped.
constexpr std::size_t kLaunchesWaiting = 64;

constexpr const char* kTooManyLaunches = "Too many links are waiting to be opened";

// Whether the opener scope lets `url` (with `with`) through; the error is
// the refusal text or a scope that cannot be read.
Status checkScope(const ScopeLists& scope, const std::string& url, const std::optional<std::string>& with) {
    auto allow = entriesOf(scope.allow);
    if (!allow) return makeError(allow.error());
    auto deny = entriesOf(scope.deny);
    if (!deny) return makeError(deny.error());
    if (!openerScopeAllows(*allow, *deny, url, with)) return makeError(notAllowedText(url, with));
    return {};
}

// Starts the first launcher for `url` that starts; the error of the last
// one tried when none does.
Status launch(const OpenerService::StartProgram& start, bool underWsl, const std::string& url) {
    Status started = makeError(std::strerror(ENOENT));
    for (const auto& command : launcherCommands(url, underWsl)) {
        started = start(command);
        if (started) break;
    }
    return started;
}

}  // namespace

bool OpenerScopeEntry::matches(std::string_view target, const std::optional<std::string>& with) const {
    if (!url.matches(target)) return false;
    switch (app) {
        case AppRule::NoneNamed: return !with;
        case AppRule::Any: return true;
        case AppRule::Exactly: return with && *with == program;
    }
    return false;
}

void from_json(const Json& value, OpenerScopeEntry& entry) {
    entry.url = Glob(value.at("url").get<std::string>());
    entry.app = OpenerScopeEntry::AppRule::NoneNamed;
    entry.program.clear();
    auto app = value.find("app");
    if (app == value.end() || app->is_null()) return;
    if (app->is_boolean()) {
        if (app->get<bool>()) entry.app = OpenerScopeEntry::AppRule::Any;
        return;
    }
    entry.program = app->get<std::string>();
    entry.app = OpenerScopeEntry::AppRule::Exactly;
}

bool openerScopeAllows(const std::vector<OpenerScopeEntry>& allow, const std::vector<OpenerScopeEntry>& deny,
                       std::string_view url, const std::optional<std::string>& with) {
    for (const auto& entry : deny)
        if (entry.matches(url, with)) return false;
    for (const auto& entry : allow)
        if (entry.matches(url, with)) return true;
    return false;
}

std::string notAllowedText(std::string_view url, const std::optional<std::string>& with) {
    std::string text = "Not allowed to open url " + std::string(url);
    if (with) text += " with " + *with;
    return text;
}

std::vector<std::vector<std::string>> launcherCommands(const std::string& url, bool underWsl) {
    const std::string target = url.starts_with('-') ? "./" + url : url;
    std::vector<std::vector<std::string>> commands;
    if (underWsl)
        if (auto windows = windowsLauncher(target)) commands.push_back(std::move(*windows));
    commands.push_back({"xdg-open", target});
    commands.push_back({"gio", "open", target});
    commands.push_back({"gnome-open", target});
    commands.push_back({"kde-open", "--", url});
    return commands;
}

bool isWslKernelRelease(std::string_view osrelease) {
    std::string lower(osrelease);
    for (char& c : lower) c = static_cast<char>(g_ascii_tolower(c));
    return lower.find("microsoft") != std::string::npos || lower.find("wsl") != std::string::npos;
}

std::optional<std::string> fileUrlOfPath(std::string_view absolutePath) {
    if (!absolutePath.starts_with('/')) return std::nullopt;
    static constexpr PercentEncodeSet kSegmentSet = kPathSet.with("%");
    std::string url = "file://";
    std::size_t start = 1;
    for (;;) {
        url += '/';
        const std::size_t end = absolutePath.find('/', start);
        percentEncodeAppend(url, absolutePath.substr(start, end - start), kSegmentSet);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return url;
}

bool isExternalLinkScheme(std::string_view url) {
    const std::size_t colon = url.find(':');
    if (colon == std::string_view::npos) return false;
    std::string scheme(url.substr(0, colon));
    for (char& c : scheme) c = static_cast<char>(g_ascii_tolower(c));
    return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

OpenerService::OpenerService() : OpenerService(Options{}) {}

OpenerService::OpenerService(Options options, std::function<void(const std::string&)> droppedLaunchLog)
    : Service(kServiceName),
      start_(options.start ? std::move(options.start)
                           : StartProgram([](const std::vector<std::string>& argv) { return startDetached(argv); })),
      underWsl_(options.underWsl ? *options.underWsl : readWslFromKernel()),
      busAddress_(std::move(options.busAddress)),
      // Requests still waiting when the service goes are started first: a
      // link clicked just before the window went still opens.
      launches_(std::make_unique<WorkQueue>(WorkQueue::Options{"links to open", 1, kLaunchesWaiting,
                                                               WorkQueue::AtEnd::RunWaiting, std::chrono::seconds(15),
                                                               std::move(droppedLaunchLog)})) {
    addCommand("open_url", RunsOn::WorkerPool, [this](Invocation& call) { openUrl(call); });
    addCommand("reveal_item_in_dir", RunsOn::WorkerPool, [this](Invocation& call) { revealItemInDir(call); });
}

OpenerService::~OpenerService() = default;

std::string OpenerService::pageScript() const { return std::string(generated::script_opener_js_text()); }

void OpenerService::openUrl(Invocation& call) {
    auto url = arg<std::string>(call, "url");
    if (!url) return call.resolver->reject(url.error());
    auto with = optionalArg<std::string>(call, "with");
    if (!with) return call.resolver->reject(with.error());
    auto scope = scopeOf(call, kServiceName);
    if (!scope) return call.resolver->reject(scope.error());
    if (auto allowed = checkScope(*scope, *url, *with); !allowed) return call.resolver->reject(allowed.error());
    // The page learns whether a launcher started, once one has.
    const bool queued = launches_->post([start = start_, underWsl = underWsl_, url = *url, resolver = call.resolver] {
        if (auto started = launch(start, underWsl, url); !started) return resolver->reject(started.error());
        resolver->resolve(nullptr);
    });
    if (!queued) call.resolver->reject(kTooManyLaunches);
}

void OpenerService::revealItemInDir(Invocation& call) {
    auto paths = arg<std::vector<std::string>>(call, "paths");
    if (!paths) return call.resolver->reject(paths.error());
    auto revealed = reveal(*paths);
    if (!revealed) return call.resolver->reject(revealed.error());
    call.resolver->resolve(nullptr);
}

Status OpenerService::reveal(const std::vector<std::string>& paths) const {
    std::vector<std::string> resolved;
    std::vector<std::string> urls;
    for (const auto& path : paths) {
        std::unique_ptr<char, FreeWith<std::free>> real(realpath(path.c_str(), nullptr));
        if (!real) return makeError(std::strerror(errno));
        auto url = fileUrlOfPath(real.get());
        if (!url) return makeError("Failed to convert path to file:// url");
        resolved.emplace_back(real.get());
        urls.push_back(std::move(*url));
    }
    auto bus = openSessionBus(busAddress_.empty() ? sessionBusAddress() : busAddress_);
    if (!bus) return makeError(bus.error());

    DBusMessagePtr showItems = showItemsCall(urls);
    if (!showItems) return makeError(kOutOfMemory);
    Status shown = callAndWait(bus->get(), std::move(showItems));
    if (shown || resolved.empty()) return shown;

    // No file manager answered: the desktop portal opens the folder of a
    // file we hand it by descriptor, which also works from a sandbox.
    const int fd = ::open(resolved.front().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return makeError(std::strerror(errno));
    DBusMessagePtr openDirectory = openDirectoryCall(fd);
    ::close(fd);  // libdbus keeps a duplicate in the message
    if (!openDirectory) return makeError(kOutOfMemory);
    return callAndWait(bus->get(), std::move(openDirectory));
}

void OpenerService::openNewWindowRequest(const std::string& url) {
    if (!isExternalLinkScheme(url)) return;
    ScopeLists scope = host().scopes().globalScope(kServiceName);
    if (!checkScope(scope, url, std::nullopt)) return;
    // Starting a program forks this (large) process: not on the main thread.
    // A launch holds copies of what it needs, not the service.
    (void)launches_->post([start = start_, underWsl = underWsl_, url] { (void)launch(start, underWsl, url); });
}

}  // namespace kivo
