/*
 * Answers WebKit requests for the lumen scheme from the embedded assets. Registration ties
 * answerLocalAsset to a web context with a bare pointer to the BuiltInContext, which must
 * therefore outlive the requests.
 */
#include "app/local_assets.h"

#include <webkit2/webkit2.h>

#include "app/built_in_context.h"
#include "core/gobject_ptr.h"

namespace kivo {

namespace {

void answerLocalAsset(WebKitURISchemeRequest* request, gpointer data) {
    const auto& builtIn = *static_cast<const BuiltInContext*>(data);
    auto url = Url::parse(webkit_uri_scheme_request_get_uri(request));
    std::optional<std::string> body;
    if (url && url->hostname() == "localhost") {
        std::string path = url->pathname();
        // "/" becomes the empty path, which lookupLocalAsset reads as index.html.
        if (path.starts_with('/')) path.erase(0, 1);
        body = lookupLocalAsset(builtIn, path);
    }
    if (!body) {
        GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found"));
        webkit_uri_scheme_request_finish_error(request, error.get());
        return;
    }
    const gsize size = body->size();
    // The bytes object frees its memory with g_free, so it needs a GLib copy and cannot adopt the
    // string's buffer, which dies on return.
    GBytesPtr bytes(g_bytes_new_take(g_memdup2(body->data(), size), size));
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
    webkit_uri_scheme_request_finish(request, stream.get(), static_cast<gint64>(size), "text/html");
}

}  // namespace

void registerLocalAssetScheme(WebKitWebContext* context, const BuiltInContext& builtIn) {
    webkit_web_context_register_uri_scheme(context, "lumen", answerLocalAsset, const_cast<BuiltInContext*>(&builtIn),
                                           nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "lumen");
}

}  // namespace kivo
