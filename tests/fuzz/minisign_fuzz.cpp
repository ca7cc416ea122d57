// Two checks: the parsers must survive any input as a key file, a signature
// file and their base64 forms; and a signature made here over the input must
// verify (in one piece and streamed), while a flipped byte must not.
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/base64.h"
#include "common/minisign.h"

namespace {

using namespace kivo::minisign;

struct TestKey {
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
    std::array<std::uint8_t, 8> id{1, 2, 3, 4, 5, 6, 7, 8};
    std::string pubFile;
};

const TestKey& testKey() {
    static const TestKey key = [] {
        TestKey k;
        if (sodium_init() < 0) std::abort();
        std::array<std::uint8_t, crypto_sign_SEEDBYTES> seed{};
        crypto_sign_seed_keypair(k.pk.data(), k.sk.data(), seed.data());
        std::string body = "Ed";
        body.append(k.id.begin(), k.id.end());
        body.append(k.pk.begin(), k.pk.end());
        k.pubFile = "untrusted comment: fuzz key\n" + kivo::base64Encode(body) + "\n";
        return k;
    }();
    return key;
}

std::string signFile(std::string_view data, bool prehashed, const std::string& trustedComment) {
    const TestKey& key = testKey();
    std::array<std::uint8_t, 64> digest{};
    const auto* message = reinterpret_cast<const std::uint8_t*>(data.data());
    std::size_t messageSize = data.size();
    if (prehashed) {
        crypto_generichash(digest.data(), digest.size(), message, messageSize, nullptr, 0);
        message = digest.data();
        messageSize = digest.size();
    }
    std::array<std::uint8_t, 64> signature{};
    crypto_sign_detached(signature.data(), nullptr, message, messageSize, key.sk.data());
    std::string global(signature.begin(), signature.end());
    global += trustedComment;
    std::array<std::uint8_t, 64> globalSignature{};
    crypto_sign_detached(globalSignature.data(), nullptr, reinterpret_cast<const std::uint8_t*>(global.data()),
                         global.size(), key.sk.data());
    std::string body = prehashed ? "ED" : "Ed";
    body.append(key.id.begin(), key.id.end());
    body.append(signature.begin(), signature.end());
    return "untrusted comment: fuzz\n" + kivo::base64Encode(body) + "\ntrusted comment: " + trustedComment + "\n" +
           kivo::base64Encode(std::string(globalSignature.begin(), globalSignature.end())) + "\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::span<const std::uint8_t> bytes(data, size);

    (void)PublicKey::parse(text);
    (void)PublicKey::fromBase64(text);
    (void)Signature::fromBase64(text);
    if (auto signature = Signature::parse(text); signature.ok()) {
        (void)signature->signedVersion();
        (void)checkSignedVersion(*signature, "1.2.3", true);
        // Under the fuzz key's id so the signature checks themselves run.
        PublicKey key = *PublicKey::parse(testKey().pubFile);
        signature->keyId = key.keyId;
        if (verify(key, *signature, bytes).ok()) std::abort();  // forged without the secret key
    }

    // Signing costs far more than parsing; round-trip a quarter of the inputs
    // so the parsers still get most of the time.
    if (size % 4 != 0) return 0;

    // The trusted comment is one line of text (the file must be UTF-8); take
    // it from the input when the input is printable ASCII.
    const bool prehashed = size > 0 && (data[0] & 1);
    const std::string_view head = text.substr(0, std::min<std::size_t>(size, 16));
    const bool printable = std::all_of(head.begin(), head.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
    const std::string comment = printable ? "timestamp:1\tversion:" + std::string(head) : "timestamp:1";
    const std::string sigFile = signFile(text, prehashed, comment);
    const std::string pubBase64 = kivo::base64Encode(testKey().pubFile);
    const std::string sigBase64 = kivo::base64Encode(sigFile);
    // Announcing the version the comment names must always pass the binding.
    const auto signedVersion = Signature::parse(sigFile)->signedVersion();
    if (!verifyUpdate(pubBase64, sigBase64, bytes, signedVersion.value_or("0.0.0"), signedVersion.has_value()).ok())
        std::abort();

    auto verifier = Verifier::start(*PublicKey::parse(testKey().pubFile), *Signature::parse(sigFile));
    if (!verifier.ok()) std::abort();
    const std::size_t step = size > 1 ? 1 + data[1] % 64 : 1;
    for (std::size_t at = 0; at < size; at += step) verifier->update(bytes.subspan(at, std::min(step, size - at)));
    if (!verifier->finish().ok()) std::abort();

    if (size > 0) {
        std::string tampered(text);
        tampered[size / 2] ^= 0x20;
        const std::span<const std::uint8_t> tamperedBytes(reinterpret_cast<const std::uint8_t*>(tampered.data()),
                                                          tampered.size());
        if (verify(*PublicKey::parse(testKey().pubFile), *Signature::parse(sigFile), tamperedBytes).ok()) std::abort();
    }
    return 0;
}
