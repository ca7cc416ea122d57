// libsquashfuse refers to the LZ4 and LZO decoders, and Debian ships neither
// as a static library. Our images are zstd (the runtime also reads gzip and
// xz), and checkImage refuses lz4 and lzo images before they are read.
#include <cstddef>

extern "C" {

// Workaround: stand-ins that always fail, so the static link needs no liblz4.a
// or liblzo2.a. They can go once the build machine has those static libraries
// (or a libsquashfuse built without them).
int LZ4_decompress_safe(const char*, char*, int, int) { return -1; }
int lzo1x_decompress_safe(const unsigned char*, unsigned long, unsigned char*, unsigned long*, void*) { return -1; }

}
