/*
 * Answers the page's path questions on worker threads: one command turns a base directory number
 * into a directory of this system, the others work on the paths the page passes. Each command
 * decodes its arguments, rejects at the first bad one with the decoder's error, and otherwise
 * gives a single answer. A missing directory or path part travels as an empty optional until
 * answerText turns it into a rejection with a fixed text. The commands share only env_, which the
 * constructor fills before it adds them.
 */
#include "bridge/services/path_service.h"

#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "common/path_text.h"
#include "common/program_path.h"
#include "core/arguments.h"
#include "generated/page_data.h"

namespace kivo {

namespace {

constexpr char kUnknownPath[] = "unknown path";
// Has to match the highest case in baseDirectory; the error text below spells the range out by
// hand, so a new number touches all three places.
constexpr std::uint32_t kLastBaseDirectory = 23;

// A base directory number as pages send it, 1 to 23.
Result<std::uint32_t> decodeBaseDirectoryNumber(const nlohmann::json& value) {
    auto number = decodeJson<std::uint32_t>(value);
    // Zero is refused as well as anything above 23, so 24 is reported as "invalid value: integer
    // `24`" with the allowed range. A value that is no std::uint32_t keeps decodeJson's own error,
    // because the range is looked at only after a successful decode.
    if (number && (*number < 1 || *number > kLastBaseDirectory)) {
        return makeError("invalid value: integer `" + std::to_string(*number) +
                         "`, expected a base directory number from 1 to 23");
    }
    return number;
}

// Passes a missing base through instead of joining onto nothing, which lets calls nest: without a
// data directory, number 17 skips both joins and ends up empty.
std::optional<std::string> within(const std::optional<std::string>& base, std::string_view name) {
    if (!base) return std::nullopt;
    return joinPath(*base, name);
}

// The directory behind a base directory number, none where this system has none.
std::optional<std::string> baseDirectory(std::uint32_t number, const EnvLookup& env, const std::string& identifier) {
    // Looked up once ahead of the switch because several cases build on it; the other numbers
    // leave it unused.
    const auto data = userDataDirectory(env);
    switch (number) {
        case 1: return userDirectory(UserDirectory::Music, env);
        case 2: return userCacheDirectory(env);
        case 3: return userConfigDirectory(env);
        case 4: return data;
        case 5: return data;  // no separate local data directory here
        case 6: return userDirectory(UserDirectory::Documents, env);
        case 7: return userDirectory(UserDirectory::Download, env);
        case 8: return userDirectory(UserDirectory::Pictures, env);
        case 9: return userDirectory(UserDirectory::PublicShare, env);
        case 10: return userDirectory(UserDirectory::Videos, env);
        case 11: return programDirectory();
        case 12: return temporaryDirectory(env);
        // Numbers 13 to 16 are the application's own folders: with the identifier "app.demo", a
        // config directory /home/u/.config becomes /home/u/.config/app.demo.
        case 13: return within(userConfigDirectory(env), identifier);
        case 14: return within(data, identifier);
        case 15: return within(data, identifier);
        case 16: return within(userCacheDirectory(env), identifier);
        case 17: return within(within(data, identifier), "logs");
        case 18: return userDirectory(UserDirectory::Desktop, env);
        case 19: return within(homeDirectory(env), ".local/bin");
        case 20: return within(data, "fonts");
        case 21: return homeDirectory(env);
        case 22: return userRuntimeDirectory(env);
        case 23: return userDirectory(UserDirectory::Templates, env);
    }
    // Reached only by a number outside 1 to 23, which decodeBaseDirectoryNumber refuses before the
    // call gets here.
    return std::nullopt;
}

// Answers the text, or `failure` when there is none.
void answerText(Invocation& call, const std::optional<std::string>& text, const char* failure) {
    // The return keeps it to one answer; without it a found text would be resolved and then
    // rejected as well.
    if (text) return call.resolver->resolve(*text);
    call.resolver->reject(failure);
}

}  // namespace

// Pure arithmetic apart from the directory lookups, yet the worker pool all
// the same: resolve_directory reads the user-dirs file, and the page may
// send many of these at once.
PathService::PathService(EnvLookup env) : Service("path"), env_(std::move(env)) {
    addCommand("resolve_directory", RunsOn::WorkerPool, [this](Invocation& call) {
        auto directory = argWith<std::uint32_t>(call, "directory", decodeBaseDirectoryNumber);
        if (!directory) return call.resolver->reject(directory.error());
        auto path = optionalArg<std::string>(call, "path");
        if (!path) return call.resolver->reject(path.error());
        auto base = baseDirectory(*directory, env_, host().identity().identifier);
        // An absent path and an empty one both leave the directory as it is. A missing base stays
        // missing whatever the path, so the page gets "unknown path" and not a path that hangs
        // from nowhere.
        if (base && *path && !(*path)->empty()) base = joinPath(*base, **path);
        answerText(call, base, kUnknownPath);
    });
    addCommand("resolve", RunsOn::WorkerPool, [](Invocation& call) {
        auto paths = arg<std::vector<std::string>>(call, "paths");
        if (!paths) return call.resolver->reject(paths.error());
        // With an error_code, current_path reports a failure, such as a working directory deleted
        // meanwhile, instead of throwing.
        std::error_code error;
        const auto current = std::filesystem::current_path(error);
        if (error) return call.resolver->reject("failed to read current dir: " + error.message());
        call.resolver->resolve(resolvePaths(current.string(), *paths));
    });
    addCommand("normalize", RunsOn::WorkerPool, [](Invocation& call) {
        auto path = arg<std::string>(call, "path");
        if (!path) return call.resolver->reject(path.error());
        call.resolver->resolve(normalizePath(*path));
    });
    addCommand("join", RunsOn::WorkerPool, [](Invocation& call) {
        auto paths = arg<std::vector<std::string>>(call, "paths");
        if (!paths) return call.resolver->reject(paths.error());
        call.resolver->resolve(joinPaths(*paths));
    });
    addCommand("dirname", RunsOn::WorkerPool, [](Invocation& call) {
        auto path = arg<std::string>(call, "path");
        if (!path) return call.resolver->reject(path.error());
        answerText(call, pathParent(*path), "path does not have a parent");
    });
    addCommand("extname", RunsOn::WorkerPool, [](Invocation& call) {
        auto path = arg<std::string>(call, "path");
        if (!path) return call.resolver->reject(path.error());
        answerText(call, pathExtension(*path), "path does not have an extension");
    });
    addCommand("basename", RunsOn::WorkerPool, [](Invocation& call) {
        auto path = arg<std::string>(call, "path");
        if (!path) return call.resolver->reject(path.error());
        auto ext = optionalArg<std::string>(call, "ext");
        if (!ext) return call.resolver->reject(ext.error());
        // A missing `ext` reaches pathBaseName as an empty string, the same as an empty one from
        // the page.
        answerText(call, pathBaseName(*path, ext->value_or("")), "path does not have a basename");
    });
    addCommand("is_absolute", RunsOn::WorkerPool, [](Invocation& call) {
        auto path = arg<std::string>(call, "path");
        if (!path) return call.resolver->reject(path.error());
        call.resolver->resolve(isAbsolutePath(*path));
    });
}

std::string PathService::pageScript() const { return std::string(generated::script_path_js_text()); }

}  // namespace kivo
