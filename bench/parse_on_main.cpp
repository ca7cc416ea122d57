// The baseline of bench/large_call_bench.py: the program as it was before
// large bodies went to a worker, every body read and parsed on the main
// thread where it arrives. Linked in place of bridge/transport/body_parsing.cpp.
#include <limits>

#include "bridge/transport/call_order.h"

namespace kivo {

std::size_t smallestBodyParsedOffMain() { return std::numeric_limits<std::size_t>::max(); }

}  // namespace kivo
