#include "bridge/transport/answer_stream.h"

#include <malloc.h>

#include "core/gobject_ptr.h"
#include "core/work_queue.h"

namespace kivo {

namespace {

struct AnswerStream {
    GMemoryInputStream parent;
    gsize size;  // of the whole body
};

struct AnswerStreamClass {
    GMemoryInputStreamClass parent_class;
};

// GSimpleAsyncResult is deprecated in favour of GTask, but GTask always
// defers a result produced in the same main-loop turn, which is exactly the
// turn this stream exists to save; the simple result completes on the spot.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

GType answerStreamType();
GInputStreamClass* parentClass = nullptr;

void readAsync(GInputStream* stream, void* buffer, gsize count, int priority, GCancellable* cancellable,
               GAsyncReadyCallback callback, gpointer userData) {
    auto* self = reinterpret_cast<AnswerStream*>(stream);
    const auto position = static_cast<gsize>(g_seekable_tell(G_SEEKABLE(stream)));
    if (self->size - position > count) {
        parentClass->read_async(stream, buffer, count, priority, cancellable, callback, userData);
        return;
    }
    GObjectPtr<GSimpleAsyncResult> owned(
        g_simple_async_result_new(G_OBJECT(stream), callback, userData, reinterpret_cast<gpointer>(readAsync)));
    GSimpleAsyncResult* result = owned.get();
    GError* error = nullptr;
    const gssize read = g_cancellable_set_error_if_cancelled(cancellable, &error)
                            ? -1
                            : parentClass->read_fn(stream, buffer, count, cancellable, &error);
    if (read < 0) {
        g_simple_async_result_take_error(result, error);
    } else {
        g_simple_async_result_set_op_res_gssize(result, read);
    }
    g_simple_async_result_complete(result);
}

gssize readFinish(GInputStream* stream, GAsyncResult* result, GError** error) {
    if (!g_async_result_is_tagged(result, reinterpret_cast<gpointer>(readAsync)))
        return parentClass->read_finish(stream, result, error);
    auto* simple = G_SIMPLE_ASYNC_RESULT(result);
    if (g_simple_async_result_propagate_error(simple, error)) return -1;
    return g_simple_async_result_get_op_res_gssize(simple);
}

#pragma GCC diagnostic pop

void classInit(gpointer klass, gpointer) {
    parentClass = G_INPUT_STREAM_CLASS(g_type_class_peek_parent(klass));
    auto* streamClass = G_INPUT_STREAM_CLASS(klass);
    streamClass->read_async = readAsync;
    streamClass->read_finish = readFinish;
}

GType answerStreamType() {
    static const GType type = g_type_register_static_simple(
        G_TYPE_MEMORY_INPUT_STREAM, g_intern_static_string("KivoAnswerStream"), sizeof(AnswerStreamClass),
        classInit, sizeof(AnswerStream), nullptr, GTypeFlags(0));
    return type;
}

}  // namespace

GInputStream* newAnswerStream(std::string body) {
    auto* stream = static_cast<GInputStream*>(g_object_new(answerStreamType(), nullptr));
    reinterpret_cast<AnswerStream*>(stream)->size = body.size();
    auto* owned = new std::string(std::move(body));
    g_memory_input_stream_add_data(G_MEMORY_INPUT_STREAM(stream), owned->data(), static_cast<gssize>(owned->size()),
                                   nullptr);
    // The bytes live as long as the stream: freed with it.
    g_object_set_data_full(G_OBJECT(stream), "kivo-answer-body", owned, [](gpointer data) {
        auto* body = static_cast<std::string*>(data);
        const bool large = body->size() >= kLargeTransientBytes;
        delete body;
        if (large) returnFreedMemorySoon();
    });
    return stream;
}

void returnFreedMemorySoon() {
    // One trim at a time, and one more waiting: a request made while a trim
    // runs is served by the waiting one, and any further request finds the
    // queue full, which is what it needs. Those drops are the design, so
    // nothing is logged. Never destroyed: a trim may be asked for while the
    // process ends.
    static WorkQueue* const trims = new WorkQueue({.name = "memory trims",
                                                   .workers = 1,
                                                   .waiting = 1,
                                                   .atEnd = WorkQueue::AtEnd::DropWaiting,
                                                   .log = [](const std::string&) {}});
    (void)trims->post([] { malloc_trim(0); });
}

}  // namespace kivo
