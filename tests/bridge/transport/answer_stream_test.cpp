#include "bridge/transport/answer_stream.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kivo {
namespace {

// Reads the way the engine does: asynchronously, asking for the next piece
// from each callback until the end. Notes for each read whether its callback
// ran inside the call that started it, and how deep the calls nested.
struct Reader {
    GInputStream* stream = nullptr;
    GCancellable* cancellable = nullptr;
    std::vector<char> buffer;
    std::string received;
    std::vector<bool> atOnce;
    std::string error;
    bool finished = false;
    int depth = 0;
    int maxDepth = 0;

    void readNext() {
        ++depth;
        maxDepth = std::max(maxDepth, depth);
        g_input_stream_read_async(stream, buffer.data(), buffer.size(), G_PRIORITY_DEFAULT, cancellable, onRead,
                                  this);
        --depth;
    }

    static void onRead(GObject* source, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<Reader*>(data);
        self->atOnce.push_back(self->depth > 0);
        GError* failure = nullptr;
        const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &failure);
        if (n < 0) {
            self->error = failure->message;
            g_error_free(failure);
            self->finished = true;
        } else if (n == 0) {
            self->finished = true;
        } else {
            self->received.append(self->buffer.data(), static_cast<std::size_t>(n));
            self->readNext();
        }
    }

    void run() {
        readNext();
        while (!finished) g_main_context_iteration(nullptr, TRUE);
    }
};

std::string patterned(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
    return text;
}

TEST(AnswerStream, ReadsCompleteAtOnceOnlyForTheLastPiece) {
    struct Case {
        std::size_t bodySize;
        std::size_t chunk;
        std::vector<bool> atOnce;
    } cases[] = {
        {0, 8192, {true}},                             // preflight answers: the end right away
        {8, 8192, {true, true}},                       // a usual answer: bytes, then the end
        {8192, 8192, {true, true}},                    // exactly one read
        {8193, 8192, {false, true, true}},             // one byte over: the first read waits a turn
        {20000, 8192, {false, false, true, true}},     // a channel payload
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bodySize);
        const std::string body = patterned(c.bodySize);
        Reader reader;
        reader.stream = newAnswerStream(body);
        reader.buffer.resize(c.chunk);
        reader.run();
        EXPECT_EQ(reader.error, "");
        EXPECT_EQ(reader.received, body);
        EXPECT_EQ(reader.atOnce, c.atOnce);
        EXPECT_LE(reader.maxDepth, 2);
        g_object_unref(reader.stream);
    }
}

TEST(AnswerStream, ACancelledReadFailsAsCancelled) {
    Reader reader;
    reader.stream = newAnswerStream("\"0.1.10\"");
    reader.buffer.resize(8192);
    reader.cancellable = g_cancellable_new();
    g_cancellable_cancel(reader.cancellable);
    reader.run();
    EXPECT_EQ(reader.received, "");
    EXPECT_NE(reader.error, "");
    g_object_unref(reader.cancellable);
    g_object_unref(reader.stream);
}

TEST(AnswerStream, BlockingReadsStillWork) {
    const std::string body = patterned(30000);
    GInputStream* stream = newAnswerStream(body);
    std::string received(body.size() + 10, '\0');
    gsize read = 0;
    ASSERT_TRUE(g_input_stream_read_all(stream, received.data(), received.size(), &read, nullptr, nullptr));
    received.resize(read);
    EXPECT_EQ(received, body);
    g_object_unref(stream);
}

long residentKib() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

TEST(AnswerStream, ALargeAnswerGivesFreedHeapBackWhenTheEngineLetsGo) {
    // 64 MiB in pieces small enough for the heap, all freed but the last,
    // which keeps the heap's top in place: malloc keeps the pages then, the
    // way a large call's transient buffers stay behind.
    constexpr std::size_t kPiece = 32 * 1024;
    std::vector<std::unique_ptr<char[]>> pieces;
    for (int i = 0; i < 2048; ++i) {
        pieces.emplace_back(new char[kPiece]);
        std::fill_n(pieces.back().get(), kPiece, static_cast<char>(i));
    }
    auto last = std::move(pieces.back());
    pieces.clear();
    const long kept = residentKib();

    g_object_unref(newAnswerStream(std::string(kLargeTransientBytes, 'x')));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (kept - residentKib() < 32 * 1024 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(kept - residentKib(), 32 * 1024) << "resident " << kept << " KiB before, " << residentKib() << " after";
    EXPECT_EQ(last[0], static_cast<char>(2047));
}

}  // namespace
}  // namespace kivo
