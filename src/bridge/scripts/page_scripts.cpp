/*
 * Builds JavaScript source as strings from texts compiled into the program; nothing here runs a
 * script or keeps state between calls. For page start, the list is assembled in order,
 * placeholders are replaced with JSON literals, and each entry is then wrapped in an origin check.
 * For later one-off evaluations, a script is instead wrapped in a test of both origin and document
 * token, the token being what the query expression reads back from a page.
 */
#include "bridge/scripts/page_scripts.h"

#include <nlohmann/json.hpp>

#include "generated/page_data.h"
#include "bridge/trust/permission_table.h"

namespace kivo {

namespace {


// Placeholders in the script files are bare identifiers, so each file stays
// valid JavaScript a reader can open; values go in as JSON literals.
std::string fill(std::string_view source, std::string_view placeholder, const std::string& value) {
    std::string out(source);
    // The search resumes after the inserted value, so a value that contains the placeholder is not
    // expanded again and the loop ends.
    for (auto at = out.find(placeholder); at != std::string::npos; at = out.find(placeholder, at + value.size()))
        out.replace(at, placeholder.size(), value);
    return out;
}

// dump adds the quotes and escapes, so callers add none; it throws on text that is not valid
// UTF-8.
std::string jsonString(const std::string& text) { return nlohmann::json(text).dump(); }

std::string initialisationScript(bool freezePrototype) {
    // The pieces share one function scope, so their top-level declarations see each other but stay
    // out of the page's globals.
    std::string script = "(function () {\n";
    if (freezePrototype) script += generated::script_freeze_prototype_js_text();
    script += generated::script_pattern_js_text();
    script += generated::script_ipc_routing_js_text();
    script += generated::script_core_js_text();
    script += generated::script_event_init_js_text();
    script += "})()\n";
    return script;
}

std::vector<std::string> unguardedPageScripts(const PageScriptOptions& options,
                                              const std::vector<std::string>& serviceScripts) {
    std::vector<std::string> scripts;
    scripts.emplace_back(generated::script_base_js_text());
    scripts.push_back(fill(generated::script_transport_js_text(), "__TEMPLATE_invoke_key__", jsonString(options.invokeKey)));
    scripts.push_back(fill(fill(generated::script_metadata_js_text(), "__TEMPLATE_window_label__",
                                jsonString(options.windowLabel)),
                           "__TEMPLATE_webview_label__", jsonString(options.webviewLabel)));
    scripts.push_back(initialisationScript(options.freezePrototype));
    scripts.insert(scripts.end(), serviceScripts.begin(), serviceScripts.end());
    if (options.zoomHotkeys) scripts.emplace_back(generated::script_zoom_js_text());
    return scripts;
}

}  // namespace

std::vector<std::string> pageScripts(const PageScriptOptions& options, const std::vector<std::string>& serviceScripts) {
    std::vector<std::string> scripts = unguardedPageScripts(options, serviceScripts);
    for (auto& script : scripts) script = guardedForOrigins(options.origins, script);
    return scripts;
}

std::string scriptForDocument(const PageOrigin& origin, std::string_view document, std::string_view script) {
    std::string out = "if (";
    out.reserve(script.size() + document.size() + 160);
    if (Url::isSpecialScheme(origin.scheme)) {
        // One getter where the origin serialises as the page sees it.
        out += "location.origin === ";
        out += jsonString(origin.key());
    } else {
        out += "location.host === ";
        out += jsonString(origin.hostAndPort());
        out += " && location.protocol === ";
        out += jsonString(origin.scheme + ":");
    }
    out += " && window.__LUMEN_INTERNALS__.documentToken === '";
    out += document;  // letters and digits only (isDocumentToken)
    // The closing brace lands on the script's last line, so a script ending in a // comment would
    // swallow it.
    out += "') { ";
    out += script;
    out += " }";
    return out;
}

std::string documentTokenQuery() {
    return "(function () { const internals = window.__LUMEN_INTERNALS__;"
           " return internals && typeof internals.documentToken === 'string' ? internals.documentToken : null })()";
}

std::string eventServicePageScript() { return std::string(generated::script_event_service_js_text()); }

Result<PermissionTable> builtInPermissionTable() {
    // With exceptions off, malformed text yields a discarded value, which must be checked before
    // use.
    auto data = nlohmann::json::parse(generated::permissions_json_text(), nullptr, /*allow_exceptions=*/false);
    if (data.is_discarded()) return makeError("embedded permission data is not JSON");
    return PermissionTable::fromJson(data);
}

}  // namespace kivo
