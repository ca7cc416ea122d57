#include "integration/os_service.h"

#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <thread>
#include <vector>

#include "common/ascii_text.h"
#include "common/file_io.h"
#include "common/user_dirs.h"
#include "common/utf8.h"
#include "core/child_process.h"
#include "generated/page_data.h"

namespace kivo {

namespace {

constexpr char kUnknown[] = "Unknown";


// The word after `marker` in `text`: white space skipped, up to the next
// white space. Empty when the marker is absent or nothing follows it.
std::string_view wordAfter(std::string_view text, std::string_view marker) {
    const auto at = text.find(marker);
    if (at == std::string_view::npos) return {};
    std::size_t start = at + marker.size();
    while (start < text.size() && isAsciiSpace(text[start])) ++start;
    std::size_t end = start;
    while (end < text.size() && !isAsciiSpace(text[end])) ++end;
    return text.substr(start, end - start);
}

// Standard output of `program -a`, or none when it cannot be started. Its
// exit status does not matter; one that outlives `limit` is killed and what
// it printed so far counts.
std::optional<std::string> runLsbRelease(const std::string& program, std::chrono::milliseconds limit) {
    ChildRun run;
    run.out = ChildStream::Pipe;
    run.deadline = limit;
    auto ran = runChild({program, "-a"}, run);
    if (!ran) return std::nullopt;
    return std::move(ran->output);
}

// The value of `key` in an os-release file, shell quoting removed.
std::optional<std::string> osReleaseValue(std::string_view text, std::string_view key) {
    std::size_t pos = 0;
    while (pos <= text.size()) {
        auto end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        const auto line = trimAsciiSpace(text.substr(pos, end - pos));
        pos = end + 1;
        if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=') {
            auto value = trimAsciiSpace(line.substr(key.size() + 1));
            while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
            while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
            return std::string(trimAsciiSpace(value));
        }
    }
    return std::nullopt;
}

// The ID values of os-release files this program knows.
constexpr std::string_view kKnownOsReleaseIds[] = {
    "almalinux", "alpine",  "amzn",      "arch",     "centos",  "debian",     "elementary", "endeavouros",
    "fedora",    "garuda",  "gentoo",    "kali",     "linuxmint", "manjaro", "mariner",    "nixos",
    "opensuse",  "opensuse-leap", "opensuse-tumbleweed", "ol",  "pop",       "raspbian",   "rhel",
    "rocky",     "sles",    "solus",     "ubuntu",   "void",    "zorin",     "azurelinux"};

bool knownOsReleaseId(std::string_view id) {
    for (auto known : kKnownOsReleaseIds)
        if (known == id) return true;
    return false;
}

// An older single-distribution release file: the text that names the
// distribution and where its version word is.
struct ReleaseFile {
    const char* path;
    std::string_view names;   // must appear in the file
    std::string_view marker;  // the version is the word after it; empty: the whole text
};

constexpr std::array<ReleaseFile, 5> kReleaseFiles{{
    {"etc/mariner-release", "CBL-Mariner", "CBL-Mariner"},
    {"etc/centos-release", "CentOS", "release"},
    {"etc/fedora-release", "Fedora", "release"},
    {"etc/alpine-release", "", ""},
    {"etc/redhat-release", "Red Hat", "release"},
}};

}  // namespace

std::string versionForm(std::string_view text) {
    text = trimAsciiSpace(text);
    if (text.empty()) return kUnknown;
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const auto dot = text.find('.', start);
        parts.emplace_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (parts.size() > 3) return std::string(text);
    std::array<std::string, 3> numbers{"0", "0", "0"};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto& part = parts[i];
        if (part.empty()) return std::string(text);
        for (char c : part)
            if (c < '0' || c > '9') return std::string(text);
        // Leading zeros go; the number itself may be longer than any integer type.
        const auto firstDigit = part.find_first_not_of('0');
        numbers[i] = firstDigit == std::string::npos ? "0" : part.substr(firstDigit);
    }
    return numbers[0] + "." + numbers[1] + "." + numbers[2];
}

std::string versionFromLsbRelease(std::string_view output) {
    const auto word = wordAfter(output, "Release:");
    if (word.empty() || word.front() == '.' || word.back() == '.') return kUnknown;
    if (word == "rolling") return "Rolling Release";
    return versionForm(word);
}

std::string versionFromReleaseFiles(const std::string& root) {
    if (auto text = readWholeFile(joinPath(root, "etc/os-release"))) {
        const auto id = osReleaseValue(*text, "ID");
        if (id && knownOsReleaseId(*id)) {
            const auto version = osReleaseValue(*text, "VERSION_ID");
            return version ? versionForm(*version) : kUnknown;
        }
    }
    for (const auto& file : kReleaseFiles) {
        auto text = readWholeFile(joinPath(root, file.path));
        if (!text) continue;
        if (!file.names.empty() && text->find(file.names) == std::string::npos) continue;
        if (file.marker.empty()) return versionForm(*text);
        const auto word = wordAfter(*text, file.marker);
        return word.empty() ? kUnknown : versionForm(word);
    }
    return kUnknown;
}

std::string lookUpOsVersion(const OsVersionSources& sources) {
    if (auto output = runLsbRelease(sources.lsbRelease, sources.limit)) return versionFromLsbRelease(*output);
    return versionFromReleaseFiles(sources.root);
}

std::shared_future<std::string> startOsVersionLookup(OsVersionSources sources, std::function<void()> whenDone) {
    std::promise<std::string> answer;
    std::shared_future<std::string> result = answer.get_future().share();
    // Detached: the future (and `whenDone`) alone say when it is done, and a
    // lookup still running at a very early exit holds nothing the exit needs.
    std::thread([sources = std::move(sources), whenDone = std::move(whenDone), answer = std::move(answer)]() mutable {
        // Below the start-up's own work for the processor: on Linux the nice
        // value is per thread, and lsb_release inherits it.
        setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
        answer.set_value(lookUpOsVersion(sources));
        if (whenDone) whenDone();
    }).detach();
    return result;
}

std::optional<std::string> preferredLocale(const EnvLookup& env) {
    const auto valueOf = [&env](const char* name) -> std::optional<std::string> {
        std::optional<std::string> value = env(name);
        if (!value || value->empty() || !isValidUtf8(*value)) return std::nullopt;
        return value;
    };
    std::optional<std::string> candidate;
    if (auto language = valueOf("LANGUAGE")) {
        // A priority list; an empty entry names nothing (gettext skips it too).
        std::string_view list = *language;
        while (!list.empty() && !candidate) {
            const auto colon = list.find(':');
            const auto piece = list.substr(0, colon);
            if (!piece.empty()) candidate = std::string(piece);
            list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
        }
    }
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (candidate) break;
        candidate = valueOf(name);
    }
    if (!candidate) return std::nullopt;
    std::string locale = candidate->substr(0, candidate->find_first_of(".@"));
    for (char& c : locale)
        if (c == '_') c = '-';
    return locale;
}

std::string osFactsScript(const std::string& version) {
    // Each value travels as its JSON text inside a single-quoted literal, so
    // nothing in it can end the literal or the script.
    const auto literal = [](const std::string& value) {
        const std::string json = nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        std::string quoted = "JSON.parse('";
        for (char c : json) {
            if (c == '\\' || c == '\'') quoted += '\\';
            quoted += c;
        }
        return quoted + "')";
    };
    const std::pair<const char*, std::string> facts[] = {
        {"eol", "\n"},       {"os_type", "linux"}, {"platform", "linux"},   {"family", "unix"},
        {"version", version}, {"arch", "x86_64"},  {"exe_extension", ""},
    };
    std::string members;
    for (const auto& [name, value] : facts) {
        if (!members.empty()) members += ",\n    ";
        members += std::string(name) + ": " + literal(value);
    }
    std::string script(generated::script_os_facts_js_text());
    const std::string placeholder = "__OS_FACTS__";
    const auto at = script.find(placeholder);
    if (at != std::string::npos) script.replace(at, placeholder.size(), members);
    return script;
}

OsService::OsService(std::shared_future<std::string> version) : Service("os"), version_(std::move(version)) {
    // The other facts (arch, platform, ...) are commands the page may be
    // granted, but they live in the facts object only; routing answers the
    // not-found text for them.
    addCommand("locale", RunsOn::MainThread, [](Invocation& call) {
        auto locale = preferredLocale();
        call.resolver->resolve(locale ? nlohmann::json(*locale) : nlohmann::json(nullptr));
    });
}

std::string OsService::pageScript() const { return osFactsScript(version_.get()); }

}  // namespace kivo
