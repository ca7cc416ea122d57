/*
 * Decides what becomes of a page's call before any service code runs. decideDispatch compares the
 * invoke key, resolves the grants for the calling page and splits the command name, and its
 * decision tells the bridge to drop, reject or forward the call. For a forwarded call,
 * routeCommand then looks up the split name in the service list. Nothing here keeps state between
 * calls.
 */
#include "bridge/trust/dispatch.h"

namespace kivo {

namespace {

constexpr std::string_view kPluginPrefix = "plugin:";
// Enough to recognise a key; a page cannot flood the log with megabytes.
constexpr std::size_t kMaxEchoedKeyBytes = 256;

// Doubling the backslash keeps a literal one distinct from an escape, and a line feed comes out as
// \x0a, so the key can't break the log line. The cap counts input bytes, so 256 unprintable ones
// give 1024 characters.
std::string escapeForLog(std::string_view value) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < value.size() && i < kMaxEchoedKeyBytes; ++i) {
        const auto c = static_cast<unsigned char>(value[i]);
        if (c == '\\') {
            out += "\\\\";
        } else if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else {
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    if (value.size() > kMaxEchoedKeyBytes) out += "... (" + std::to_string(value.size()) + " bytes)";
    return out;
}

}  // namespace

// "plugin:a|b|c" gives service "a" and command "b"; whatever follows a second bar is ignored.
// Without a bar the whole rest is the service and the command stays empty.
CommandName splitCommand(std::string_view full) {
    CommandName name;
    if (!full.starts_with(kPluginPrefix)) {
        name.command = std::string(full);
        return name;
    }
    name.plugin = true;
    std::string_view rest = full.substr(kPluginPrefix.size());
    const auto bar = rest.find('|');
    name.service = std::string(rest.substr(0, bar));
    if (bar != std::string_view::npos) {
        std::string_view command = rest.substr(bar + 1);
        name.command = std::string(command.substr(0, command.find('|')));
    }
    return name;
}

// The loop has no early exit, so its length depends on the expected key and not on where the first
// difference lies. Unequal sizes are recorded up front, because the wrapping index would otherwise
// let "abab" match "ab".
bool invokeKeysEqual(std::string_view expected, std::string_view received) {
    unsigned char difference = expected.size() == received.size() ? 0 : 1;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // An empty key is handled apart, since the modulo would divide by zero.
        const char other = received.empty() ? '\0' : received[i % received.size()];
        difference |= static_cast<unsigned char>(expected[i] ^ other);
    }
    return difference == 0;
}

std::string invokeKeyMismatchLine(std::string_view received) {
    return "__LUMEN_INVOKE_KEY__ expected <redacted> but received " + escapeForLog(received);
}

DispatchDecision decideDispatch(const InvokeRequest& request, std::string_view processKey,
                                const PermissionTable& table, std::string_view windowLabel,
                                std::string_view webviewLabel) {
    DispatchDecision decision;
    if (!invokeKeysEqual(processKey, request.invokeKey)) {
        decision.kind = DispatchDecision::Kind::Drop;
        decision.diagnostic = invokeKeyMismatchLine(request.invokeKey);
        return decision;
    }
    const CallerContext caller = CallerContext::of(request.pageUrl);
    // Grants are looked up by the full name, prefix included, not by the split parts.
    decision.grants = table.resolve(request.command, windowLabel, webviewLabel, caller);
    decision.name = splitCommand(request.command);
    if (!decision.name.plugin) {
        // The shell declares no commands of its own.
        decision.rejection = "Command " + request.command + " not found";
        return decision;
    }
    // The channel fetch command goes through even with no grants.
    if (request.command != kChannelFetchCommand && decision.grants.empty()) {
        decision.rejection = "Command " + request.command + " not allowed by ACL";
        return decision;
    }
    decision.kind = DispatchDecision::Kind::Forward;
    return decision;
}

Result<CommandRoute> routeCommand(const ServiceList& services, const CommandName& name) {
    CommandRoute route;
    route.service = services.find(name.service);
    if (!route.service) return makeError("plugin " + name.service + " not found");
    route.command = route.service->command(name.command);
    if (!route.command) return makeError("Command " + name.command + " not found");
    return route;
}

}  // namespace kivo
