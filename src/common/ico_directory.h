// The directory of a Windows icon file (ICO): the entries it lists and
// where each entry's image lies in the file. Only the directory is read;
// the images themselves are left to a decoder.
//
//   for (const IcoEntry& entry : icoEntries(file))
//       if (entry.holdsPng) ...  // entry.data is a whole PNG file
//
// Pure functions over bytes, any thread. The input is untrusted (a page's
// file), so every offset is checked against its length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kivo {

struct IcoEntry {
    std::uint32_t width = 0;   // as the directory says, 1 to 256 (0 in the file stands for 256)
    std::uint32_t height = 0;
    std::uint16_t bitsPerPixel = 0;
    std::span<const std::uint8_t> data;  // inside the file
    bool holdsPng = false;               // the data starts with the PNG signature
};

// The four bytes every icon file starts with (reserved 0, type 1 = icon).
bool looksLikeIco(std::span<const std::uint8_t> file);

// The entries whose data lies wholly inside `file`, in directory order;
// entries that point outside it are left out. Empty for a file that is no
// icon file or whose directory is cut short before its first entry.
std::vector<IcoEntry> icoEntries(std::span<const std::uint8_t> file);

// The entry a viewer would pick, the largest (then the deepest) one; the
// first of equals. None when there is no entry.
std::optional<IcoEntry> largestIcoEntry(std::span<const std::uint8_t> file);

}  // namespace kivo
