/*
 * Reads an AppImage from disk: an ELF program with a SquashFS image placed behind it. openAppImage
 * checks the ELF header and keeps the open descriptor, size and layout in an AppImageFile, which
 * checkImage and sectionText then take, in either order. The two header parsers work on bytes
 * already in memory, so they need no file. Every read names its own offset, so no call depends on
 * where an earlier one stopped. Failures come back as error results with text meant for the user.
 */
#include "appimage_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <vector>

namespace kivo::appimage {
namespace {

// Adds up bytes lowest first, so 34 12 gives 0x1234. Nothing is bounds-checked here: the caller
// must ensure that at + width lies within bytes, and width may be at most 8.
std::uint64_t readLe(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value |= std::uint64_t(bytes[at + i]) << (8 * i);
    return value;
}

constexpr std::size_t kElfHeaderSize = 64;
constexpr std::size_t kSectionHeaderSize = 64;
constexpr std::size_t kSuperblockSize = 96;
constexpr std::uint32_t kSquashfsMagic = 0x73717368;  // "hsqs" read little-endian

// Reads exactly bytes.size() bytes at offset, or says why not.
Status readAt(int fd, std::uint64_t offset, std::span<std::uint8_t> bytes) {
    std::size_t done = 0;
    // pread may deliver less than asked, so the loop continues from what has arrived. An empty
    // span succeeds without touching the file.
    while (done < bytes.size()) {
        ssize_t got = ::pread(fd, bytes.data() + done, bytes.size() - done, off_t(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return makeError(std::strerror(errno));
        // Zero means the file ended early; without this return the loop would never finish.
        if (got == 0) return makeError("unexpected end of file");
        done += std::size_t(got);
    }
    return {};
}

}  // namespace

Result<ElfLayout> parseElfHeader(std::span<const std::uint8_t> head) {
    // The size test must come first: the fields below reach up to 0x3e + 2 = 64, exactly the
    // header size.
    if (head.size() < kElfHeaderSize || std::memcmp(head.data(), "\x7f" "ELF", 4) != 0) return makeError("not an ELF file");
    if (head[8] != 0x41 || head[9] != 0x49 || head[10] != 0x02) return makeError("no type-2 AppImage magic (AI\\x02 at byte 8)");
    // The field offsets and widths below hold only for this class and byte order.
    if (head[4] != 2 || head[5] != 1) return makeError("not a 64-bit little-endian ELF file");
    ElfLayout elf;
    elf.sectionHeaderOffset = readLe(head, 0x28, 8);
    elf.sectionHeaderSize = std::uint16_t(readLe(head, 0x3a, 2));
    elf.sectionCount = std::uint16_t(readLe(head, 0x3c, 2));
    elf.sectionNameIndex = std::uint16_t(readLe(head, 0x3e, 2));
    // Entries larger than 64 bytes are accepted, since sectionText steps by the stated size. With
    // no sections the size does not matter.
    if (elf.sectionCount != 0 && elf.sectionHeaderSize < kSectionHeaderSize) return makeError("damaged ELF section header size");
    return elf;
}

Result<SquashfsFacts> parseSuperblock(std::span<const std::uint8_t> superblock) {
    if (superblock.size() < kSuperblockSize || readLe(superblock, 0, 4) != kSquashfsMagic) return makeError("no SquashFS image");
    SquashfsFacts facts;
    facts.compression = std::uint16_t(readLe(superblock, 20, 2));
    facts.bytesUsed = readLe(superblock, 40, 8);
    const auto major = readLe(superblock, 28, 2);
    if (major != 4) return makeError("SquashFS version " + std::to_string(major) + " (only 4 is read)");
    return facts;
}

bool compressionSupported(std::uint16_t compression) {
    return compression == 1 || compression == 4 || compression == 6;  // gzip, xz, zstd
}

std::string compressionName(std::uint16_t compression) {
    static const char* const names[] = {"unknown", "gzip", "lzma", "lzo", "xz", "lz4", "zstd"};
    // An id past the table keeps its number, so 7 becomes "unknown (7)".
    return compression < std::size(names) ? names[compression] : "unknown (" + std::to_string(compression) + ")";
}

// Opens openPath, but records name as the path, and every later message shows that one.
Result<AppImageFile> openAppImage(const std::string& openPath, const std::string& name) {
    AppImageFile file;
    file.path = name;
    file.fd = UniqueFd(::open(openPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.fd.valid()) return makeError("cannot open " + name + ": " + std::strerror(errno));
    const std::string& path = file.path;
    struct stat info {};
    if (::fstat(file.fd.get(), &info) != 0) return makeError("cannot read " + path + ": " + std::strerror(errno));
    file.size = std::uint64_t(info.st_size);
    std::uint8_t head[kElfHeaderSize] = {};
    // Tested before reading, so that a tiny file is reported as no AppImage instead of as a read
    // error.
    if (file.size < kElfHeaderSize) return makeError(path + " is not an AppImage: not an ELF file");
    if (auto read = readAt(file.fd.get(), 0, head); !read) return makeError("cannot read " + path + ": " + read.error());
    auto elf = parseElfHeader(head);
    if (!elf) return makeError(path + " is not an AppImage: " + elf.error());
    file.elf = *elf;
    return file;
}

Result<SquashfsFacts> checkImage(const AppImageFile& file) {
    const std::uint64_t offset = file.elf.imageOffset();
    const std::string where = " at offset " + std::to_string(offset) + " of " + file.path;
    // The order matters: the subtraction is unsigned and would wrap for an offset past the end. In
    // a file of 1000 bytes, offset 904 leaves 96 and passes, 905 does not.
    if (offset >= file.size || file.size - offset < kSuperblockSize) return makeError("no SquashFS image" + where + " (the file has " + std::to_string(file.size) + " bytes)");
    std::uint8_t superblock[kSuperblockSize] = {};
    if (auto read = readAt(file.fd.get(), offset, superblock); !read) return makeError("cannot read " + file.path + ": " + read.error());
    auto facts = parseSuperblock(superblock);
    if (!facts) return makeError(facts.error() + where);
    // Compared by subtraction because offset + bytesUsed could overflow. Extra bytes after the
    // image are allowed.
    if (facts->bytesUsed > file.size - offset)
        return makeError(file.path + " is cut short: its image needs " + std::to_string(facts->bytesUsed) + " bytes after offset " +
                         std::to_string(offset) + ", the file has " + std::to_string(file.size - offset));
    if (!compressionSupported(facts->compression))
        return makeError("the image in " + file.path + " is compressed with " + compressionName(facts->compression) + ", which this runtime does not read");
    return facts;
}

// Gives the text of the first section with this name, up to its first NUL. An absent section and
// an empty one both give an empty string; only damage or a failed read is an error.
Result<std::string> sectionText(const AppImageFile& file, const std::string& sectionName) {
    const ElfLayout& elf = file.elf;
    if (elf.sectionCount == 0 || elf.sectionNameIndex >= elf.sectionCount) return std::string();
    if (elf.imageOffset() > file.size) return makeError("damaged ELF section table in " + file.path);
    auto sectionHeader = [&](std::uint16_t index) -> Result<std::vector<std::uint8_t>> {
        std::vector<std::uint8_t> header(kSectionHeaderSize);
        if (auto read = readAt(file.fd.get(), elf.sectionHeaderOffset + std::uint64_t(index) * elf.sectionHeaderSize, header); !read)
            return makeError("cannot read " + file.path + ": " + read.error());
        return header;
    };
    auto readSection = [&](const std::vector<std::uint8_t>& header, std::uint64_t limit) -> Result<std::string> {
        const std::uint64_t offset = readLe(header, 0x18, 8);
        // A longer section is cut to the limit, not refused: 3 MiB with a limit of 1 << 20 yields
        // the first 1 MiB. The check below then covers only the part to be read.
        const std::uint64_t size = std::min<std::uint64_t>(readLe(header, 0x20, 8), limit);
        if (offset > file.size || size > file.size - offset) return makeError("damaged ELF section in " + file.path);
        std::string bytes(size, '\0');
        if (auto read = readAt(file.fd.get(), offset, {reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()}); !read)
            return makeError("cannot read " + file.path + ": " + read.error());
        return bytes;
    };
    auto namesHeader = sectionHeader(elf.sectionNameIndex);
    if (!namesHeader) return std::move(namesHeader).takeError();
    auto names = readSection(*namesHeader, 1 << 20);
    if (!names) return std::move(names).takeError();
    for (std::uint16_t index = 0; index < elf.sectionCount; ++index) {
        auto header = sectionHeader(index);
        if (!header) return std::move(header).takeError();
        const std::uint64_t nameOffset = readLe(*header, 0, 4);
        // Names are offsets into the name table. One outside it is skipped, and c_str() ends the
        // last name even if the table lacks a closing NUL.
        if (nameOffset >= names->size() || std::string_view(names->c_str() + nameOffset) != sectionName) continue;
        auto contents = readSection(*header, 1 << 20);
        if (!contents) return std::move(contents).takeError();
        // Without a NUL, find gives npos and substr keeps everything.
        return contents->substr(0, contents->find('\0'));
    }
    return std::string();
}

}  // namespace kivo::appimage
