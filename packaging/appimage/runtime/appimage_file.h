// Reading an AppImage file: where its SquashFS image starts, whether that
// image is whole, and the runtime's text sections (update information and
// signature). Nothing here mounts or runs anything; every check answers with
// the one line a user sees when the file is not usable.
//
//   auto file = openAppImage("/opt/Kivo.AppImage");
//   if (!file) { report(file.error()); return 1; }
//   auto image = checkImage(*file);   // SquashFS found, whole, readable
//
// Single-threaded use; the descriptor is owned by the AppImageFile.
#pragma once

#include "unique_fd.h"

#include "common/result.h"

#include <cstdint>
#include <span>
#include <string>

namespace kivo::appimage {

// The offsets of an ELF64 header; only the fields that locate the image.
struct ElfLayout {
    std::uint64_t sectionHeaderOffset = 0;  // e_shoff
    std::uint16_t sectionHeaderSize = 0;    // e_shentsize
    std::uint16_t sectionCount = 0;         // e_shnum
    std::uint16_t sectionNameIndex = 0;     // e_shstrndx
    std::uint64_t imageOffset() const { return sectionHeaderOffset + std::uint64_t(sectionHeaderSize) * sectionCount; }
};

// Parses the first 64 bytes of the file: ELF64 little-endian with the type-2
// AppImage magic at byte 8. The error names what is missing, not the file.
Result<ElfLayout> parseElfHeader(std::span<const std::uint8_t> head);

struct SquashfsFacts {
    std::uint64_t bytesUsed = 0;
    std::uint16_t compression = 0;
};

// Parses a SquashFS superblock (at least 96 bytes) found at the image offset.
Result<SquashfsFacts> parseSuperblock(std::span<const std::uint8_t> superblock);

// Which compressions this runtime reads; the name for messages.
bool compressionSupported(std::uint16_t compression);
std::string compressionName(std::uint16_t compression);

struct AppImageFile {
    std::string path;  // the name messages use
    UniqueFd fd;
    std::uint64_t size = 0;
    ElfLayout elf;
};

// Opens the file and checks the ELF header and the AppImage magic. The file
// is opened as `path` (/proc/self/exe, say) and named as `name` in messages.
Result<AppImageFile> openAppImage(const std::string& path, const std::string& name);

// Checks the image at the ELF end: SquashFS magic, a compression we read,
// and every byte the superblock claims inside the file.
Result<SquashfsFacts> checkImage(const AppImageFile& file);

// The contents of an ELF section up to its first NUL ("" when zero-filled
// or when the runtime has no such section).
Result<std::string> sectionText(const AppImageFile& file, const std::string& sectionName);

}  // namespace kivo::appimage
