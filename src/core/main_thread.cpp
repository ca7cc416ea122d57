#include "core/main_thread.h"

#include <glib.h>

#include <memory>
#include <string>

#include "core/fatal.h"
#include "core/gobject_ptr.h"

namespace kivo {

namespace {

gboolean runOnce(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void destroyClosure(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

bool postToMain(std::function<void()> operation) {
    // Sources of equal priority dispatch in the order they were attached,
    // which is what keeps script evaluations in posting order.
    auto* closure = new std::function<void()>(std::move(operation));
    std::unique_ptr<GSource, FreeWith<g_source_unref>> source(g_idle_source_new());
    g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
    g_source_set_callback(source.get(), runOnce, closure, destroyClosure);
    return g_source_attach(source.get(), g_main_context_default()) != 0;
}

bool onMainThread() { return g_main_context_is_owner(g_main_context_default()); }

void requireMainThread(const char* where) {
    if (!onMainThread()) fatal(std::string(where) + " was called off the main thread");
}

}  // namespace kivo
