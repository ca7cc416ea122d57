/* Loaded into the program with LD_PRELOAD, this makes the indicator library
 * get its session-bus connection late, as a loaded machine sometimes does:
 * the answer to every g_bus_get() called from the library itself (the
 * Ayatana or the older flavour) is held back until the same indicator has
 * been told that the status-notifier watcher's name is there, and for at
 * least KIVO_LATE_INDICATOR_BUS_MS milliseconds (default 300) after GLib
 * gave it. Each indicator passes itself as the user data of both requests,
 * which is how an answer finds its indicator's watch: with two indicators, the
 * first one's watcher must not let the second one's connection through.
 * The library's watch on that name goes through GLib's own request and is
 * answered on time, so the library always learns of the watcher before it
 * can talk to it, and loses its first registration, however busy the
 * machine is. Should the name never appear, the answer goes through after
 * 30 s, so a run without a watcher still ends.
 *
 * Each held answer is announced on standard error with a line starting
 * "late-indicator-bus:", so a test can tell that the delay happened.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <gio/gio.h>
#include <stdlib.h>
#include <string.h>

typedef void (*BusGet)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);
typedef guint (*BusWatchName)(GBusType, const gchar*, GBusNameWatcherFlags, GBusNameAppearedCallback,
                              GBusNameVanishedCallback, gpointer, GDestroyNotify);

typedef struct {
    GAsyncReadyCallback callback;
    gpointer user_data;
    GObject* source;
    GAsyncResult* result;
    gboolean delay_over;
    gboolean given_up;     // waited 30 s for the watcher: goes through anyway
    guint give_up_source;  // that wait's timer while it runs
} HeldAnswer;

typedef struct {
    GBusNameAppearedCallback appeared;
    GBusNameVanishedCallback vanished;
    gpointer user_data;
    GDestroyNotify destroy;
} WrappedWatch;

/* All of it runs in the main context the library called from. */
static GSList* held_answers;
static GSList* indicators_that_saw_the_watcher;  // their user data

static guint delay_ms(void) {
    const char* text = getenv("KIVO_LATE_INDICATOR_BUS_MS");
    return text && *text ? (guint)strtoul(text, NULL, 10) : 300;
}

static void hand_over_ready(void) {
    // Taken out of the held list before any is handed over, so that a
    // library callback that leads back here finds none of them again.
    GSList* ready = NULL;
    for (GSList* l = held_answers; l; l = l->next) {
        HeldAnswer* held = l->data;
        const gboolean seen = g_slist_find(indicators_that_saw_the_watcher, held->user_data) != NULL;
        if ((seen || held->given_up) && held->delay_over) ready = g_slist_append(ready, held);
    }
    for (GSList* l = ready; l; l = l->next) held_answers = g_slist_remove(held_answers, l->data);
    for (GSList* l = ready; l; l = l->next) {
        HeldAnswer* held = l->data;
        if (held->give_up_source) g_source_remove(held->give_up_source);
        held->callback(held->source, held->result, held->user_data);
        g_object_unref(held->result);
        if (held->source) g_object_unref(held->source);
        g_free(held);
    }
    g_slist_free(ready);
}

static gboolean delay_over(gpointer data) {
    HeldAnswer* held = data;
    held->delay_over = TRUE;
    hand_over_ready();
    return G_SOURCE_REMOVE;
}

static gboolean give_up_waiting_for_watcher(gpointer data) {
    // Still held: a handed-over answer takes this timer away with it.
    HeldAnswer* held = data;
    held->given_up = TRUE;
    held->give_up_source = 0;
    hand_over_ready();
    return G_SOURCE_REMOVE;
}

static void hold_answer(GObject* source, GAsyncResult* result, gpointer data) {
    HeldAnswer* held = data;
    held->source = source ? g_object_ref(source) : NULL;
    held->result = g_object_ref(result);
    held_answers = g_slist_append(held_answers, held);
    const guint delay = delay_ms();
    g_printerr("late-indicator-bus: the indicator library gets its bus connection %u ms late, "
               "after it has seen the watcher\n", delay);
    g_timeout_add(delay, delay_over, held);
    held->give_up_source = g_timeout_add_seconds(30, give_up_waiting_for_watcher, held);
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

static void name_appeared(GDBusConnection* connection, const gchar* name, const gchar* owner, gpointer data) {
    WrappedWatch* watch = data;
    if (watch->appeared) watch->appeared(connection, name, owner, watch->user_data);
    // Only now, with this indicator's attempt made without a connection.
    if (!g_slist_find(indicators_that_saw_the_watcher, watch->user_data))
        indicators_that_saw_the_watcher = g_slist_prepend(indicators_that_saw_the_watcher, watch->user_data);
    hand_over_ready();
}

static void name_vanished(GDBusConnection* connection, const gchar* name, gpointer data) {
    WrappedWatch* watch = data;
    if (watch->vanished) watch->vanished(connection, name, watch->user_data);
}

static void free_watch(gpointer data) {
    WrappedWatch* watch = data;
    if (watch->destroy) watch->destroy(watch->user_data);
    g_free(watch);
}

guint g_bus_watch_name(GBusType bus_type, const gchar* name, GBusNameWatcherFlags flags,
                       GBusNameAppearedCallback appeared, GBusNameVanishedCallback vanished, gpointer user_data,
                       GDestroyNotify destroy) {
    static BusWatchName real;
    if (!real) real = (BusWatchName)dlsym(RTLD_NEXT, "g_bus_watch_name");
    if (!called_from_indicator_library(__builtin_return_address(0)))
        return real(bus_type, name, flags, appeared, vanished, user_data, destroy);
    WrappedWatch* watch = g_new0(WrappedWatch, 1);
    watch->appeared = appeared;
    watch->vanished = vanished;
    watch->user_data = user_data;
    watch->destroy = destroy;
    return real(bus_type, name, flags, name_appeared, name_vanished, watch, free_watch);
}
