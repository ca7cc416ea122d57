/* Baseline for the bridge benchmark: a bare WebKitGTK window whose "ipc"
 * scheme answers every POST with a fixed JSON body and the same CORS headers
 * the shell sends, with no scripts, permission check or worker threads.
 * A POST to a path ending in "/echo4m" is read whole and answered with 4 MiB
 * of raw bytes: the transport cost of sending an image's pixels as a JSON
 * array and getting them back as bytes. A POST to "/echo-json" is answered
 * with the byte list of its JSON body, parsed: the same transport plus the
 * least JSON work the shell's image argument takes.
 * With BARE_SANDBOX=1 in the environment its web processes run in the
 * engine's sandbox, as the shell's always do. With KIVO_TRACE_STARTUP=1 it
 * writes the shell's start-up trace lines (src/core/startup_trace.h) for
 * the steps it shares with the shell, the first column left 0.
 * Usage: bare_ipc URL */
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

static gsize read_all(GInputStream *stream, GByteArray *into) {
    gsize total = 0;
    char buffer[65536];
    for (;;) {
        gssize got = stream ? g_input_stream_read(stream, buffer, sizeof buffer, NULL, NULL) : 0;
        if (got <= 0) return total;
        if (into) g_byte_array_append(into, (const guint8 *)buffer, (guint)got);
        total += (gsize)got;
    }
}

/* The byte list under "rgba" in a JSON object of byte lists and numbers
 * ({"rgba":[1,2,...],"width":1024,"height":1024}), every value checked to
 * be a number from 0 to 255: the least JSON work that reading the shell's
 * image argument takes. NULL when the text is not of that shape. */
static GByteArray *parse_rgba(const char *p, const char *end) {
    const char *key = g_strstr_len(p, end - p, "\"rgba\"");
    if (!key) return NULL;
    p = key + 6;
    while (p < end && (*p == ' ' || *p == ':')) p++;
    if (p == end || *p++ != '[') return NULL;
    GByteArray *bytes = g_byte_array_sized_new((guint)((end - p) / 3));
    for (;;) {
        while (p < end && *p == ' ') p++;
        if (p < end && *p == ']') return bytes;
        unsigned value = 0;
        const char *digits = p;
        while (p < end && *p >= '0' && *p <= '9') value = value * 10 + (unsigned)(*p++ - '0');
        if (p == digits || p - digits > 3 || value > 255) break;
        guint8 byte = (guint8)value;
        g_byte_array_append(bytes, &byte, 1);
        while (p < end && *p == ' ') p++;
        if (p < end && *p == ',') { p++; continue; }
        if (p < end && *p == ']') return bytes;
        break;
    }
    g_byte_array_unref(bytes);
    return NULL;
}

static void finish_bytes(WebKitURISchemeRequest *request, GBytes *bytes) {
    GInputStream *stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse *response = webkit_uri_scheme_response_new(stream, (gint64)g_bytes_get_size(bytes));
    SoupMessageHeaders *headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
    soup_message_headers_append(headers, "Access-Control-Allow-Headers", "*");
    webkit_uri_scheme_response_set_content_type(response, "application/octet-stream");
    webkit_uri_scheme_response_set_status(response, 200, NULL);
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

/* "echo-json": the byte list of the JSON body, parsed, answered as raw bytes. */
static void answer_json_echo(WebKitURISchemeRequest *request) {
    GByteArray *body = g_byte_array_new();
    read_all(webkit_uri_scheme_request_get_http_body(request), body);
    GByteArray *rgba = parse_rgba((const char *)body->data, (const char *)body->data + body->len);
    g_byte_array_unref(body);
    if (!rgba) rgba = g_byte_array_new();
    GBytes *bytes = g_byte_array_free_to_bytes(rgba);
    finish_bytes(request, bytes);
    g_bytes_unref(bytes);
}

static void answer_echo(WebKitURISchemeRequest *request) {
    static char pixels[4 * 1024 * 1024];
    read_all(webkit_uri_scheme_request_get_http_body(request), NULL);
    GBytes *bytes = g_bytes_new_static(pixels, sizeof pixels);
    finish_bytes(request, bytes);
    g_bytes_unref(bytes);
}

static void answer(WebKitURISchemeRequest *request, gpointer data) {
    (void)data;
    const char *method = webkit_uri_scheme_request_get_http_method(request);
    gboolean options = method && g_strcmp0(method, "OPTIONS") == 0;
    if (!options && g_str_has_suffix(webkit_uri_scheme_request_get_path(request), "/echo4m")) {
        answer_echo(request);
        return;
    }
    if (!options && g_str_has_suffix(webkit_uri_scheme_request_get_path(request), "/echo-json")) {
        answer_json_echo(request);
        return;
    }
    static const char body[] = "\"0.1.10\"";
    gsize size = options ? 0 : sizeof body - 1;
    GInputStream *stream = g_memory_input_stream_new_from_data(body, (gssize)size, NULL);
    WebKitURISchemeResponse *response = webkit_uri_scheme_response_new(stream, (gint64)size);
    SoupMessageHeaders *headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
    soup_message_headers_append(headers, "Access-Control-Expose-Headers", "Lumen-Response");
    if (options) {
        soup_message_headers_append(headers, "Access-Control-Allow-Headers", "*");
    } else {
        soup_message_headers_append(headers, "Content-Type", "application/json");
        soup_message_headers_append(headers, "Lumen-Response", "ok");
        webkit_uri_scheme_response_set_content_type(response, "application/json");
    }
    webkit_uri_scheme_response_set_status(response, 200, NULL);
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

static gboolean tracing;

static void trace(const char *step) {
    if (tracing) g_printerr("kivo-startup 0 %.1f %s\n", (double)g_get_monotonic_time() / 1000.0, step);
}

static void on_web_process(WebKitWebContext *context, gpointer data) {
    (void)context, (void)data;
    trace("web process launched");
}

static void on_load(WebKitWebView *view, WebKitLoadEvent event, gpointer data) {
    static gboolean committed;
    (void)view, (void)data;
    if (event == WEBKIT_LOAD_COMMITTED && !committed) {
        committed = TRUE;
        trace("first byte of the page");
    }
}

static void on_dom_content_loaded(WebKitUserContentManager *content, WebKitJavascriptResult *result, gpointer data) {
    static gboolean seen;
    (void)content, (void)result, (void)data;
    if (!seen) trace("DOMContentLoaded");
    seen = TRUE;
}

int main(int argc, char **argv) {
    if (argc < 2) {
        g_printerr("usage: %s URL\n", argv[0]);
        return 2;
    }
    tracing = g_strcmp0(g_getenv("KIVO_TRACE_STARTUP"), "1") == 0;
    trace("main entered");
    gtk_init(&argc, &argv);
    trace("event loop created");
    WebKitWebContext *context = webkit_web_context_new();
    if (g_strcmp0(g_getenv("BARE_SANDBOX"), "1") == 0) webkit_web_context_set_sandbox_enabled(context, TRUE);
    webkit_web_context_register_uri_scheme(context, "ipc", answer, NULL, NULL);
    WebKitSecurityManager *security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "ipc");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ipc");
    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "bare ipc");
    /* Small, so that it never fully covers the shell's window when both run
     * at once: the engine treats a fully covered web view as hidden. Alone
     * (BARE_FULL_SIZE=1, the start-up launches) it has the shell's 1280x800,
     * as a window four times the size costs the start more to lay out and
     * paint. */
    if (g_strcmp0(g_getenv("BARE_FULL_SIZE"), "1") == 0)
        gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    else
        gtk_window_set_default_size(GTK_WINDOW(window), 640, 400);
    WebKitUserContentManager *content = webkit_user_content_manager_new();
    if (tracing) {
        /* The same reporter as the shell's trace, so that both pay for it. */
        g_signal_connect(context, "initialize-web-extensions", G_CALLBACK(on_web_process), NULL);
        g_signal_connect(content, "script-message-received::kivoStartupTrace", G_CALLBACK(on_dom_content_loaded), NULL);
        webkit_user_content_manager_register_script_message_handler(content, "kivoStartupTrace");
        WebKitUserScript *script = webkit_user_script_new(
            "document.addEventListener('DOMContentLoaded', () => "
            "window.webkit.messageHandlers.kivoStartupTrace.postMessage(''), {once: true});",
            WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }
    GtkWidget *view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", content, NULL));
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load), NULL);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
    trace("window created");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
