#include "integration/desktop_entry.h"

#include <glib.h>

#include <memory>

#include "core/gobject_ptr.h"

namespace kivo {

namespace {

constexpr char kGroup[] = "Desktop Entry";

// Key-file value escaping: backslash, line breaks, tabs and a leading space.
std::string escapeKeyFileValue(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case ' ': out += i == 0 ? "\\s" : " "; break;
            default: out += c;
        }
    }
    return out;
}

bool listContains(std::string_view list, std::string_view item) {
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(';', start);
        if (end == std::string_view::npos) end = list.size();
        if (list.substr(start, end - start) == item) return true;
        start = end + 1;
    }
    return false;
}

// Works around GIO looking up the Exec line's program before it expands the
// field codes: a path holding "%", written "%%" as the Desktop Entry
// Specification asks, is looked for with both percent signs, found missing,
// and the whole entry refused. Started through env, the path is an argument,
// which GIO expands like the rest. Can go once GIO expands "%%" before
// looking up the program.
std::string startedThroughEnv(std::string_view programPath) {
    return programPath.find('%') == std::string_view::npos ? std::string() : std::string("env ");
}

}  // namespace

std::string desktopExecValue(std::string_view programPath) {
    // Inside double quotes the Desktop Entry Specification reserves ", `, $
    // and \, which take a backslash; % is a field code introducer and doubles.
    // Quoting keeps a path with blanks or shell characters one argument, so no
    // path can change the command the desktop runs.
    std::string quoted = startedThroughEnv(programPath) + "\"";
    for (char c : programPath) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += "\" %u";
    return escapeKeyFileValue(quoted);
}

DesktopEntryPlan planDesktopEntry(const std::optional<std::string>& existing, std::string_view name,
                                  std::string_view execValue, std::string_view mimeType) {
    const auto freshTemplate = [&] {
        std::string content = "[Desktop Entry]\nType=Application\nName=";
        content += name;
        content += "\nExec=";
        content += execValue;
        content += "\nTerminal=false\nMimeType=";
        content += mimeType;
        content += "\nNoDisplay=true\n";
        return DesktopEntryPlan{DesktopEntryPlan::Action::WriteNew, content};
    };
    if (!existing) return freshTemplate();

    GKeyFilePtr file(g_key_file_new());
    if (!g_key_file_load_from_data(file.get(), existing->data(), existing->size(),
                                   static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS),
                                   nullptr))
        return freshTemplate();
    if (!g_key_file_has_group(file.get(), kGroup)) return {DesktopEntryPlan::Action::LeaveUntouched, {}};

    bool changed = false;
    // Raw values: compared and written as stored, escapes included.
    const std::string oldMime = takeGString(g_key_file_get_value(file.get(), kGroup, "MimeType", nullptr));
    if (!listContains(oldMime, mimeType)) {
        const std::string updated = std::string(mimeType) + ";" + oldMime;
        g_key_file_set_value(file.get(), kGroup, "MimeType", updated.c_str());
        changed = true;
    }
    GCharPtr storedExec(g_key_file_get_value(file.get(), kGroup, "Exec", nullptr));
    if (!storedExec || execValue != storedExec.get()) {
        g_key_file_set_value(file.get(), kGroup, "Exec", std::string(execValue).c_str());
        changed = true;
    }
    if (!changed) return {DesktopEntryPlan::Action::LeaveUntouched, {}};
    gsize length = 0;
    std::string content = takeGString(g_key_file_to_data(file.get(), &length, nullptr));
    return {DesktopEntryPlan::Action::Rewrite, content};
}

}  // namespace kivo
