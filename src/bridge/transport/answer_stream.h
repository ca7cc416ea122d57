// The stream a scheme answer's body is handed to the engine in.
//
// The engine reads an answer through the asynchronous stream API, and a
// plain memory stream completes every read on a later main-loop turn: two
// turns per answer (the bytes, then the end), each one a full round of the
// loop on the thread that also handles the page's next call. Bridge answers
// are small, so this memory stream completes a read at once when the rest of
// the body fits into it; longer bodies take the usual deferred path until
// their last piece. The callback therefore runs at most two levels deep.
#pragma once

#include <gio/gio.h>

#include <string>

namespace kivo {

// A new reference to a stream over `body`. A body of a MiB or more gives
// its memory back to the system when the engine lets go of the stream
// (returnFreedMemorySoon).
GInputStream* newAnswerStream(std::string body);

// Hands the free pages of the heap back to the system, soon and off the
// calling thread. A large call leaves its transient buffers (the JSON text
// of its body, the answer's bytes) in malloc's free lists, most of them in
// the arena of the worker that parsed it, and the process would keep them
// for good: after a few image round trips that is tens of MiB. malloc_trim
// walks every arena, so it runs on a thread of its own, one at a time; a
// request made while one runs is served by the next. Any thread.
void returnFreedMemorySoon();

// The size from which a transient buffer is worth returning.
inline constexpr std::size_t kLargeTransientBytes = std::size_t{1} << 20;

}  // namespace kivo
