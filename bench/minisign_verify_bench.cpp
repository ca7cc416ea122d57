// Verifies one file against a .minisig and a .pub file through the project's
// minisign module, streaming the file from disk as the updater would verify a
// package too large to hold twice. Prints the wall time of the verification.
//
//   minisign_verify_bench FILE FILE.minisig KEY.pub
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/minisign.h"

namespace {

std::string readText(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s FILE FILE.minisig KEY.pub\n", argv[0]);
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    const auto signature = kivo::minisign::Signature::parse(readText(argv[2]));
    const auto key = kivo::minisign::PublicKey::parse(readText(argv[3]));
    if (!signature || !key) {
        std::fprintf(stderr, "%s\n", (!signature ? signature.error() : key.error()).c_str());
        return 1;
    }
    auto verifier = kivo::minisign::Verifier::start(*key, *signature);
    if (!verifier) {
        std::fprintf(stderr, "%s\n", verifier.error().c_str());
        return 1;
    }
    const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::perror(argv[1]);
        return 1;
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::vector<std::uint8_t> buffer(1 << 20);
    while (true) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            std::perror(argv[1]);
            ::close(fd);
            return 1;
        }
        if (n == 0) break;
        verifier->update({buffer.data(), static_cast<std::size_t>(n)});
    }
    ::close(fd);
    const kivo::Status status = verifier->finish();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!status) {
        std::fprintf(stderr, "%s\n", status.error().c_str());
        return 1;
    }
    std::printf("verified in %.3f s\n", seconds);
    return 0;
}
