/* Loaded into the program with LD_PRELOAD, this makes the indicator library
 * get its session-bus connection late, as a loaded machine sometimes does:
 * the answer to every g_bus_get() called from the library itself (the
 * Ayatana or the older flavour) reaches it KIVO_LATE_INDICATOR_BUS_MS
 * milliseconds (default 300) after GLib gave it. The library's watch on the
 * status-notifier watcher's name, which GLib answers through its own
 * request, stays on time, so the library learns of the watcher before it can
 * talk to it and loses its first registration. Every other caller's request
 * goes through untouched.
 *
 * Each late answer is announced on standard error with a line starting
 * "late-indicator-bus:", so a test can tell that the delay happened.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <gio/gio.h>
#include <stdlib.h>
#include <string.h>

typedef void (*BusGet)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);

typedef struct {
    GAsyncReadyCallback callback;
    gpointer user_data;
    GObject* source;
    GAsyncResult* result;
} HeldAnswer;

static guint delay_ms(void) {
    const char* text = getenv("KIVO_LATE_INDICATOR_BUS_MS");
    return text && *text ? (guint)strtoul(text, NULL, 10) : 300;
}

static gboolean hand_over(gpointer data) {
    HeldAnswer* held = data;
    held->callback(held->source, held->result, held->user_data);
    g_object_unref(held->result);
    if (held->source) g_object_unref(held->source);
    g_free(held);
    return G_SOURCE_REMOVE;
}

static void hold_answer(GObject* source, GAsyncResult* result, gpointer data) {
    HeldAnswer* held = data;
    held->source = source ? g_object_ref(source) : NULL;
    held->result = g_object_ref(result);
    const guint delay = delay_ms();
    g_printerr("late-indicator-bus: the indicator library gets its bus connection %u ms late\n", delay);
    g_timeout_add(delay, hand_over, held);
}

static int called_from_indicator_library(const void* caller) {
    Dl_info info;
    return dladdr(caller, &info) && info.dli_fname && strstr(info.dli_fname, "appindicator3");
}

void g_bus_get(GBusType bus_type, GCancellable* cancellable, GAsyncReadyCallback callback, gpointer user_data) {
    static BusGet real;
    if (!real) real = (BusGet)dlsym(RTLD_NEXT, "g_bus_get");
    if (!callback || !called_from_indicator_library(__builtin_return_address(0))) {
        real(bus_type, cancellable, callback, user_data);
        return;
    }
    HeldAnswer* held = g_new0(HeldAnswer, 1);
    held->callback = callback;
    held->user_data = user_data;
    real(bus_type, cancellable, hold_answer, held);
}
