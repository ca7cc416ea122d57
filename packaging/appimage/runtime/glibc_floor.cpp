// The runtime must load on glibc 2.35 (Ubuntu 22.04), whatever glibc builds it.
#include <cstdint>
#include <sys/random.h>

extern "C" {

// Workaround: the static libstdc++ of a glibc-2.36 build system refers to
// arc4random (new in glibc 2.36) for std::random_device, which the runtime
// never uses; this definition keeps the GLIBC_2.36 symbol version out of the
// file. It can go when the runtime is built on a system with glibc <= 2.35.
std::uint32_t arc4random() {
    std::uint32_t value = 0;
    while (::getrandom(&value, sizeof(value), 0) != sizeof(value)) {
    }
    return value;
}

}
