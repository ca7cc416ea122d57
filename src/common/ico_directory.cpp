/*
 * Reads an icon file's directory into entries that view the caller's bytes, and picks the best of
 * them by area and then depth. Nothing is copied, so the file's bytes must outlive the entries.
 */
#include "common/ico_directory.h"

#include <algorithm>
#include <array>

namespace kivo {

namespace {

constexpr std::array<std::uint8_t, 8> kPngSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr std::size_t kHeaderBytes = 6;
constexpr std::size_t kEntryBytes = 16;

// Starts from the last byte, so 34 12 reads as 0x1234. The caller must have checked that the bytes
// lie inside the data.
std::uint32_t littleEndian(std::span<const std::uint8_t> data, std::size_t at, std::size_t bytes) {
    std::uint32_t value = 0;
    for (std::size_t i = bytes; i-- > 0;) value = (value << 8) | data[at + i];
    return value;
}

}  // namespace

bool looksLikeIco(std::span<const std::uint8_t> file) {
    return file.size() >= 4 && file[0] == 0 && file[1] == 0 && file[2] == 1 && file[3] == 0;
}

std::vector<IcoEntry> icoEntries(std::span<const std::uint8_t> file) {
    std::vector<IcoEntry> entries;
    if (!looksLikeIco(file) || file.size() < kHeaderBytes) return entries;
    const std::size_t count = littleEndian(file, 4, 2);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = kHeaderBytes + i * kEntryBytes;
        // Later entries lie further on still, so the first one cut off ends the walk.
        if (at + kEntryBytes > file.size()) break;
        const std::size_t size = littleEndian(file, at + 8, 4);
        const std::size_t offset = littleEndian(file, at + 12, 4);
        // The first test keeps the subtraction from wrapping below zero; comparing this way also
        // avoids adding two values from the file.
        if (offset > file.size() || size > file.size() - offset) continue;
        IcoEntry entry;
        entry.width = file[at] ? file[at] : 256;
        entry.height = file[at + 1] ? file[at + 1] : 256;
        entry.bitsPerPixel = static_cast<std::uint16_t>(littleEndian(file, at + 6, 2));
        entry.data = file.subspan(offset, size);
        entry.holdsPng = entry.data.size() >= kPngSignature.size() &&
                         std::equal(kPngSignature.begin(), kPngSignature.end(), entry.data.begin());
        entries.push_back(entry);
    }
    return entries;
}

std::optional<IcoEntry> largestIcoEntry(std::span<const std::uint8_t> file) {
    std::optional<IcoEntry> best;
    std::uint64_t bestRank = 0;
    for (const IcoEntry& entry : icoEntries(file)) {
        // Area sits above the 16 depth bits, so 48x48 at 8 bits outranks 32x32 at 32 bits. A
        // 256x256 area shifted by 16 needs more than 32 bits.
        const std::uint64_t rank = (std::uint64_t{entry.width} * entry.height) << 16 | entry.bitsPerPixel;
        if (best && rank <= bestRank) continue;
        best = entry;
        bestRank = rank;
    }
    return best;
}

}  // namespace kivo
