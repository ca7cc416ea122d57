// Decoding is strict, so it must be a bijection with encoding: any text that
// decodes re-encodes to itself, and any bytes survive a round trip.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto decoded = kivo::base64Decode(text);
    if (decoded.ok() && kivo::base64Encode(*decoded) != text) std::abort();

    const auto roundTrip = kivo::base64Decode(kivo::base64Encode(text));
    if (!roundTrip.ok() || std::string_view(reinterpret_cast<const char*>(roundTrip->data()), roundTrip->size()) != text)
        std::abort();
    return 0;
}
