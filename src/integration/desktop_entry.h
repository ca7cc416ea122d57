// The desktop entry that registers the program as handler of a URL scheme:
// what to write, and whether an existing file needs rewriting. Plain logic
// over file contents; the caller does the I/O.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kivo {

// The Exec value for `programPath`: the path double-quoted with the Desktop
// Entry escapes inside the quotes, then " %u", then escaped for the key file.
// A plain path gives "/path/to/program" %u; one holding "%" is started
// through env (env "/path/100%%/program" %u), which GIO needs.
std::string desktopExecValue(std::string_view programPath);

struct DesktopEntryPlan {
    enum class Action { WriteNew, Rewrite, LeaveUntouched } action;
    std::string content;  // what to write for WriteNew and Rewrite
};

// `existing` is the file's content, or none when it cannot be read.
// `execValue` comes from desktopExecValue.
DesktopEntryPlan planDesktopEntry(const std::optional<std::string>& existing, std::string_view name,
                                  std::string_view execValue, std::string_view mimeType);

}  // namespace kivo
