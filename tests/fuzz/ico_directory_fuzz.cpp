// The icon directory of any bytes: every entry read lies inside the input,
// its sizes are those a directory can state, and the largest entry is one of
// the entries and no smaller than any of them.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "common/ico_directory.h"

namespace {

std::uint64_t rank(const kivo::IcoEntry& entry) {
    return (std::uint64_t{entry.width} * entry.height) << 16 | entry.bitsPerPixel;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> file(data, size);
    const auto entries = kivo::icoEntries(file);
    if (!entries.empty() && !kivo::looksLikeIco(file)) std::abort();
    for (const auto& entry : entries) {
        if (entry.width < 1 || entry.width > 256 || entry.height < 1 || entry.height > 256) std::abort();
        if (!entry.data.empty() && (entry.data.data() < data || entry.data.data() + entry.data.size() > data + size))
            std::abort();
        const bool png = entry.data.size() >= 8 && entry.data[0] == 0x89 && entry.data[1] == 'P';
        if (entry.holdsPng && !png) std::abort();
    }
    const auto largest = kivo::largestIcoEntry(file);
    if (largest.has_value() != !entries.empty()) std::abort();
    if (largest) {
        bool listed = false;
        for (const auto& entry : entries) {
            if (rank(entry) > rank(*largest)) std::abort();
            listed = listed || entry.data.data() == largest->data.data();
        }
        if (!listed) std::abort();
    }
    return 0;
}
