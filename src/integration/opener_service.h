// Links and files handed to the user's own applications: web, mail and
// telephone links open in the default browser or mail and phone programs
// instead of replacing the chat in the window, and files are shown in the
// file manager.
//
// Three ways in:
//   - the page script (opener.js) catches clicks on links meant for a new
//     browsing context and calls "open_url";
//   - "open_url" and "reveal_item_in_dir" from the page;
//   - requests for a new window that reach the web engine anyway
//     (window.open, a link the script leaves alone; the engine side hands
//     them to openNewWindowRequest): they never open a second window or
//     replace the hosted page; http, https, mailto and tel targets go the
//     way of "open_url", the rest are dropped.
// Only URLs the opener scope allows are opened, whichever way they come.
// The programs are started one after the other by one worker of a bounded
// queue (core/work_queue.h), in the order the links came, so links opened
// in a row reach the browser in that order. A burst costs that one thread;
// the queue holds at most 64 links waiting, and drops the rest with one
// line on standard error ("open_url" then answers "Too many links are
// waiting to be opened").
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/glob.h"
#include "common/result.h"
#include "core/service.h"
#include "core/work_queue.h"

namespace kivo {

// One allow or deny entry of the opener scope, in the permission data as
// {"url": "https://*"} or {"url": "https://*", "app": ...}.
//   url  a wildcard pattern (common/glob.h) over the whole URL, case-sensitive;
//   app  which program a call may name in `with`: absent or false, none
//        (the entry matches only calls that name no program); true, any
//        program or none; a string, exactly that program.
struct OpenerScopeEntry {
    Glob url{""};
    enum class AppRule { NoneNamed, Any, Exactly } app = AppRule::NoneNamed;
    std::string program;  // Exactly

    bool matches(std::string_view target, const std::optional<std::string>& with) const;
};
void from_json(const nlohmann::json& value, OpenerScopeEntry& entry);

// Deny entries win over allow entries; nothing is allowed unless an allow
// entry matches.
bool openerScopeAllows(const std::vector<OpenerScopeEntry>& allow, const std::vector<OpenerScopeEntry>& deny,
                       std::string_view url, const std::optional<std::string>& with);

// "Not allowed to open url <url>" (+ " with <program>").
std::string notAllowedText(std::string_view url, const std::optional<std::string>& with);

// The programs tried for `url`, in order. A target that starts with "-"
// becomes "./-…" so that no launcher reads it as an option; kde-open gets
// "--" instead. Under WSL, Windows' own opener comes first.
std::vector<std::vector<std::string>> launcherCommands(const std::string& url, bool underWsl);

// True when the kernel release text names the Windows Subsystem for Linux.
bool isWslKernelRelease(std::string_view osrelease);

// The "file://" URL of an absolute path, each byte that a URL path may not
// hold percent-encoded; none for a path that is not absolute.
std::optional<std::string> fileUrlOfPath(std::string_view absolutePath);

// The link a new-window request may be handed to: http, https, mailto and
// tel URLs. None for anything else (about:blank, data:, file:, ftp:, …).
bool isExternalLinkScheme(std::string_view url);

class OpenerService : public Service {
public:
    // Starts one program detached (integration/launcher.h in the shell).
    using StartProgram = std::function<Status(const std::vector<std::string>& argv)>;

    struct Options {
        StartProgram start;           // default: startDetached
        std::optional<bool> underWsl;  // default: read from the kernel
        std::string busAddress;       // default: the session bus
    };

    OpenerService();
    // `droppedLaunchLog` gets the line about links dropped in a burst
    // (default: standard error).
    explicit OpenerService(Options options, std::function<void(const std::string&)> droppedLaunchLog = {});
    ~OpenerService() override;

    std::string pageScript() const override;

    // A new-window request from web view content: opened off the main
    // thread, after every request made before it, when it is an external
    // link the build's scope allows. Requests still waiting when the service
    // goes are started first.
    void openNewWindowRequest(const std::string& url);

private:
    void openUrl(Invocation& call);
    void revealItemInDir(Invocation& call);
    Status reveal(const std::vector<std::string>& paths) const;

    StartProgram start_;
    bool underWsl_;
    std::string busAddress_;
    std::unique_ptr<WorkQueue> launches_;
};

}  // namespace kivo
