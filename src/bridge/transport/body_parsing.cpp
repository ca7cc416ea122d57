#include "bridge/transport/call_order.h"

namespace kivo {

// A body below 1 MiB is read and parsed in a few milliseconds, less than a
// frame, so it is handled where it arrives and spares the call two thread
// hops. Above it the hops are nothing beside the copying and parsing, which
// on the main thread held up drawing and input for seconds (60 MiB: 2 s).
std::size_t smallestBodyParsedOffMain() { return std::size_t{1} << 20; }

}  // namespace kivo
