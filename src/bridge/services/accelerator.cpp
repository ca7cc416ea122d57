/*
 * Turns an accelerator as a page writes it into the text GTK parses, or into an error that quotes
 * the input. parseAccelerator splits the text at each "+", looks up the parts before the last as
 * modifiers and gathers them as bits, then hands the last part to keyName for its GDK key name.
 * The result is the modifiers in table order followed by the key. Names are compared lower-cased,
 * and nothing is kept between calls.
 */
#include "bridge/services/accelerator.h"

#include <array>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "common/ascii_text.h"

namespace kivo {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    // std::tolower is undefined for negative values, which non-ASCII bytes have where char is
    // signed; hence the cast.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// GTK's modifier names, in the order they are written out.
enum Modifier : unsigned { kShift = 1, kControl = 2, kAlt = 4, kSuper = 8 };
constexpr std::array<std::pair<Modifier, const char*>, 4> kModifierTexts{
    {{kShift, "<Shift>"}, {kControl, "<Control>"}, {kAlt, "<Alt>"}, {kSuper, "<Super>"}}};

// Modifier names as pages write them, lower-cased.
constexpr std::array<std::pair<const char*, Modifier>, 14> kModifierNames{{
    {"shift", kShift},
    {"ctrl", kControl},
    {"control", kControl},
    {"cmdorctrl", kControl},
    {"cmdorcontrol", kControl},
    {"commandorctrl", kControl},
    {"commandorcontrol", kControl},
    {"alt", kAlt},
    {"option", kAlt},
    {"cmd", kSuper},
    {"command", kSuper},
    {"super", kSuper},
    {"meta", kSuper},
    {"win", kSuper},
}};

// Named keys (lower-cased) and their GDK key names.
constexpr std::array<std::pair<const char*, const char*>, 49> kKeyNames{{
    {"space", "space"},       {"tab", "Tab"},
    {"enter", "Return"},      {"return", "Return"},
    {"escape", "Escape"},     {"esc", "Escape"},
    {"backspace", "BackSpace"}, {"delete", "Delete"},
    {"del", "Delete"},        {"insert", "Insert"},
    {"home", "Home"},         {"end", "End"},
    {"pageup", "Page_Up"},    {"pagedown", "Page_Down"},
    {"up", "Up"},             {"arrowup", "Up"},
    {"down", "Down"},         {"arrowdown", "Down"},
    {"left", "Left"},         {"arrowleft", "Left"},
    {"right", "Right"},       {"arrowright", "Right"},
    {"plus", "plus"},         {"minus", "minus"},
    {"equal", "equal"},       {"comma", "comma"},
    {"period", "period"},     {"slash", "slash"},
    {"backslash", "backslash"}, {"semicolon", "semicolon"},
    {"quote", "apostrophe"},  {"backquote", "grave"},
    {"bracketleft", "bracketleft"}, {"bracketright", "bracketright"},
    {"printscreen", "Print"}, {"capslock", "Caps_Lock"},
    {"numlock", "Num_Lock"},  {"scrolllock", "Scroll_Lock"},
    {"pause", "Pause"},       {"-", "minus"},
    {"=", "equal"},           {",", "comma"},
    {".", "period"},          {"/", "slash"},
    {"\\", "backslash"},      {";", "semicolon"},
    {"'", "apostrophe"},      {"`", "grave"},
    {"[", "bracketleft"},
}};

Error invalid(std::string_view text, std::string_view why) {
    return makeError("Invalid accelerator format: \"" + std::string(text) + "\": " + std::string(why));
}

// The GDK key name of `key` (trimmed, original case), or empty.
std::string keyName(std::string_view key) {
    const std::string name = lower(key);
    // The key comes out lower-cased, so "S" and "s" both give "s"; Shift counts only when written
    // as a modifier.
    if (name.size() == 1 && std::isalnum(static_cast<unsigned char>(name[0]))) return name;
    if (name.size() == 4 && name.starts_with("key") && std::isalpha(static_cast<unsigned char>(name[3])))
        return name.substr(3);
    if (name.size() == 6 && name.starts_with("digit") && std::isdigit(static_cast<unsigned char>(name[5])))
        return name.substr(5);
    if (name == "]") return "bracketright";
    // No table name of two or three characters starts with f, so a bad function key can end here.
    // "f12" builds 0 * 10 + 1 = 1, then 1 * 10 + 2 = 12; "f05" fails on its leading zero and "f25"
    // on the range.
    if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f') {
        int number = 0;
        for (char c : name.substr(1)) {
            if (!std::isdigit(static_cast<unsigned char>(c))) return {};
            number = number * 10 + (c - '0');
        }
        if (number >= 1 && number <= 24 && name[1] != '0') return "F" + std::to_string(number);
        return {};
    }
    // The array's declared size must equal its number of entries: a larger one would leave null
    // names for this comparison to read.
    for (const auto& [page, gdk] : kKeyNames)
        if (name == page) return gdk;
    return {};
}

}  // namespace

Result<std::string> parseAccelerator(std::string_view text) {
    if (trimAsciiSpace(text).empty()) return invalid(text, "it is empty");
    std::vector<std::string_view> parts;
    // The text after the last "+" is pushed before the loop ends, so parts holds at least one view
    // and parts.back() is valid below.
    for (std::string_view rest = text;;) {
        const auto plus = rest.find('+');
        parts.push_back(rest.substr(0, plus));
        if (plus == std::string_view::npos) break;
        rest.remove_prefix(plus + 1);
    }
    // "Ctrl++" and "+": the plus key itself, written as the last part.
    if (parts.size() >= 2 && trimAsciiSpace(parts.back()).empty() && trimAsciiSpace(parts[parts.size() - 2]).empty()) {
        // "Ctrl++" splits into "Ctrl" and two empty parts; dropping one and renaming the other
        // leaves "Ctrl" and "+".
        parts.pop_back();
        parts.back() = "+";
    }
    unsigned modifiers = 0;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const std::string name = lower(trimAsciiSpace(parts[i]));
        // "Ctrl++S" ends here: its empty part is not the last one, so it is not read as the plus
        // key.
        if (name.empty()) return invalid(text, "a part between two \"+\" is empty");
        bool known = false;
        for (const auto& [page, modifier] : kModifierNames) {
            if (name == page) {
                // Repeated modifiers set the same bit again, so "Ctrl+Control+S" yields one
                // Control.
                modifiers |= modifier;
                known = true;
            }
        }
        if (!known) return invalid(text, "\"" + std::string(trimAsciiSpace(parts[i])) + "\" is not a modifier; the key comes last");
    }
    const std::string_view key = trimAsciiSpace(parts.back());
    if (key.empty()) return invalid(text, "the key is missing");
    // A bare "+" has no entry in kKeyNames, so it is mapped here.
    std::string gdkKey = key == "+" ? "plus" : keyName(key);
    if (gdkKey.empty()) {
        // Only picks the clearer message: "Ctrl+Shift" has Shift in the key's place.
        for (const auto& [page, modifier] : kModifierNames)
            if (lower(key) == page) return invalid(text, "the key is missing after the modifiers");
        return invalid(text, "\"" + std::string(key) + "\" is not a known key");
    }
    std::string out;
    // The table decides the order, not the page: "Ctrl+Shift+S" and "Shift+Ctrl+S" both become
    // "<Shift><Control>s".
    for (const auto& [modifier, name] : kModifierTexts)
        if (modifiers & modifier) out += name;
    return out + gdkKey;
}

}  // namespace kivo
