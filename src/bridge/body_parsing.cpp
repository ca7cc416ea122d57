#include "bridge/call_order.h"

namespace kivo {

// A body below 1 MiB parses in a few milliseconds, less than a frame, so it
// is parsed where it arrives and spares the call two thread hops. Above it
// the hops are nothing beside the parse, which on the main thread would hold
// up drawing and input (a 60 MiB call held them for seconds).
std::size_t smallestBodyParsedOffMain() { return std::size_t{1} << 20; }

}  // namespace kivo
