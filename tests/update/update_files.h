// Files for the update tests: what a file holds now, a file written with its
// permissions, and the gzip-compressed tars that releases come in.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::update_files {

// What is at `path` now; a missing file reads as nothing.
// Read in one piece: the kill tests read a release after every kill point.
inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return "";
    std::string content(static_cast<std::size_t>(in.tellg()), '\0');
    in.seekg(0);
    in.read(content.data(), static_cast<std::streamsize>(content.size()));
    return in ? content : "";
}

inline void writeFile(const std::string& path, std::string_view content, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary) << content;
    chmod(path.c_str(), mode);
}

struct TarEntry {
    std::string name;
    std::string content;
    mode_t mode = 0755;
};

// A gzip-compressed tar holding `entries`, in order.
inline std::vector<std::uint8_t> tarGz(const std::vector<TarEntry>& entries) {
    std::size_t room = 1 << 20;
    for (const auto& e : entries) room += e.content.size();
    std::vector<std::uint8_t> out(room);
    size_t used = 0;
    archive* writer = archive_write_new();
    archive_write_add_filter_gzip(writer);
    archive_write_set_format_pax_restricted(writer);
    archive_write_open_memory(writer, out.data(), out.size(), &used);
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, e.mode);
        archive_write_header(writer, entry);
        archive_write_data(writer, e.content.data(), e.content.size());
        archive_entry_free(entry);
    }
    archive_write_close(writer);
    archive_write_free(writer);
    out.resize(used);
    return out;
}

}  // namespace kivo::update_files
