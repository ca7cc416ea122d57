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

// A new reference to a stream over `body`.
GInputStream* newAnswerStream(std::string body);

}  // namespace kivo
