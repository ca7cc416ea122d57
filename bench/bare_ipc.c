/* Baseline for the bridge benchmark: a bare WebKitGTK window whose "ipc"
 * scheme answers every POST with a fixed JSON body and the same CORS headers
 * the shell sends, with no scripts, permission check or worker threads.
 * A POST to a path ending in "/echo4m" is read whole and answered with 4 MiB
 * of raw bytes: the transport cost of sending an image's pixels as a JSON
 * array and getting them back as bytes.
 * Usage: bare_ipc URL */
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

static gsize read_all(GInputStream *stream) {
    gsize total = 0;
    char buffer[65536];
    for (;;) {
        gssize got = stream ? g_input_stream_read(stream, buffer, sizeof buffer, NULL, NULL) : 0;
        if (got <= 0) return total;
        total += (gsize)got;
    }
}

static void answer_echo(WebKitURISchemeRequest *request) {
    static char pixels[4 * 1024 * 1024];
    read_all(webkit_uri_scheme_request_get_http_body(request));
    GInputStream *stream = g_memory_input_stream_new_from_data(pixels, sizeof pixels, NULL);
    WebKitURISchemeResponse *response = webkit_uri_scheme_response_new(stream, sizeof pixels);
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

static void answer(WebKitURISchemeRequest *request, gpointer data) {
    (void)data;
    const char *method = webkit_uri_scheme_request_get_http_method(request);
    gboolean options = method && g_strcmp0(method, "OPTIONS") == 0;
    if (!options && g_str_has_suffix(webkit_uri_scheme_request_get_path(request), "/echo4m")) {
        answer_echo(request);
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

int main(int argc, char **argv) {
    if (argc < 2) {
        g_printerr("usage: %s URL\n", argv[0]);
        return 2;
    }
    gtk_init(&argc, &argv);
    WebKitWebContext *context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, "ipc", answer, NULL, NULL);
    WebKitSecurityManager *security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "ipc");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ipc");
    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "bare ipc");
    /* Small, so that it never fully covers the shell's window when both run
     * at once: the engine treats a fully covered web view as hidden. */
    gtk_window_set_default_size(GTK_WINDOW(window), 640, 400);
    GtkWidget *view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, NULL));
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
