// minisign signatures (https://jedisct1.github.io/minisign/) for update packages.
//
//   auto status = kivo::minisign::verifyUpdate(pubkeyBase64, signatureBase64,
//                                              packageBytes, "1.2.3", false);
//   if (!status) show(status.error());  // e.g. "The signature verification failed"
//
// Keys and signatures arrive as base64 of the whole minisign file (comment
// lines included). A signature is either "Ed" (Ed25519 over the file) or "ED"
// (Ed25519 over the file's BLAKE2b-512 hash, what minisign makes by default);
// its trusted comment is covered by a second, global signature. Every error
// text below is shown to the page and is fixed.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kivo::minisign {

struct PublicKey {
    std::array<std::uint8_t, 8> keyId{};
    std::array<std::uint8_t, 32> key{};

    static Result<PublicKey> parse(std::string_view fileText);        // the .pub file
    static Result<PublicKey> fromBase64(std::string_view base64Text);  // base64 of it
};

struct Signature {
    bool prehashed = false;  // "ED"; false for legacy "Ed"
    std::array<std::uint8_t, 8> keyId{};
    std::array<std::uint8_t, 64> signature{};
    std::string trustedComment;  // without the "trusted comment: " prefix
    std::array<std::uint8_t, 64> globalSignature{};

    static Result<Signature> parse(std::string_view fileText);        // the .minisig file
    static Result<Signature> fromBase64(std::string_view base64Text);  // base64 of it

    // The rest of the first tab-separated trusted-comment field that begins
    // with "version:", if any.
    std::optional<std::string> signedVersion() const;
};

// Checks data fed in chunks, so a large file never has to be in memory for a
// prehashed signature (a legacy one is collected, as Ed25519 needs it whole).
class Verifier {
public:
    // Fails with "The signature was created with a different key than the one provided".
    static Result<Verifier> start(const PublicKey& key, const Signature& signature);
    void update(std::span<const std::uint8_t> chunk);
    // Fails with "The signature verification failed" if either signature is bad.
    Status finish();

    Verifier(Verifier&&) noexcept;
    Verifier& operator=(Verifier&&) noexcept;
    ~Verifier();

private:
    struct State;
    explicit Verifier(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Key id and both signatures over data held in memory.
Status verify(const PublicKey& key, const Signature& signature, std::span<const std::uint8_t> data);

// Binds the signature to the announced release: if the trusted comment names
// a version it must equal `announcedVersion` (as SemVer, ignoring leading "v",
// else as text); without one it passes unless `requireSignedVersion`.
Status checkSignedVersion(const Signature& signature, std::string_view announcedVersion, bool requireSignedVersion);

// The whole check of a downloaded update: decode key and signature, verify,
// then the version binding.
Status verifyUpdate(std::string_view publicKeyBase64, std::string_view signatureBase64,
                    std::span<const std::uint8_t> data, std::string_view announcedVersion, bool requireSignedVersion);

}  // namespace kivo::minisign
