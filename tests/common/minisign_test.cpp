/*
 * Checks minisign parsing, signature verification and the binding of a signature to a version. The
 * MinisignTool tests sign a package with the real command-line tool, then verify it as it is or
 * after changing one part, so that a given check has to refuse it. The SignedVersion table feeds
 * trusted comments straight to checkSignedVersion, and the MinisignParse tests use hand-built
 * files to reach the parser's errors. Line indexes used here count from 0: comment, binary line,
 * trusted comment, global signature, of which a key file has just the first two.
 */
#include "common/minisign.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/base64.h"
#include "support/temp_folder.h"

namespace kivo::minisign {
namespace {

namespace fs = std::filesystem;

// The tests compare error texts in full, so a change of wording in the module has to be made here
// as well.
constexpr const char* kVerificationFailed = "The signature verification failed";
constexpr const char* kKeyMismatch = "The signature was created with a different key than the one provided";
constexpr const char* kInvalidEncoding = "Invalid encoding in minisign data";
constexpr const char* kUnsupported = "This signature algorithm is not supported by this implementation";

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string, not
// an error, so a failed tool run shows up later as a parse failure.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The temporary stream is closed at the end of the statement, so the data is written out before a
// command started next reads the file.
void writeFile(const fs::path& path, std::string_view data) {
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Only a view: the string behind `s` must outlive the span. A temporary such as `package()` passed
// within a call lives until that full expression ends, which is long enough.
std::span<const std::uint8_t> bytesOf(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Splits a minisign file into its lines (without the line feeds).
std::vector<std::string> linesOf(const std::string& file) {
    std::vector<std::string> lines;
    std::istringstream in(file);
    // getline yields no extra empty line after a final line feed, so joinLines(linesOf(file))
    // gives back a file that ends in one unchanged. A carriage return would stay in the line.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string joinLines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

// Decodes base64 line `index` of a minisign file, lets `edit` change the
// bytes, and re-encodes it.
template <class Edit>
std::string editBinaryLine(const std::string& file, std::size_t index, Edit edit) {
    // `lines.at(index)` throws when the file has too few lines, so a wrong index cannot pass
    // unnoticed.
    auto lines = linesOf(file);
    auto bytes = base64Decode(lines.at(index));
    EXPECT_TRUE(bytes.ok());
    // `edit` gets the decoded bytes by reference and changes them in place. The new line is valid
    // base64 again, so a refusal comes from the changed bytes and not from the encoding.
    edit(*bytes);
    lines[index] = base64Encode(*bytes);
    return joinLines(lines);
}

// Key pairs and signatures made by the reference `minisign` tool, so the
// module is checked against the real format rather than against itself.
class MinisignTool : public testing::Test {
protected:
    // Runs once, before the first test of the suite, so the key pairs and the package are shared
    // by its tests. Returning early leaves `available_` false, which SetUp then turns into a
    // failure. The -W option makes keys without a password, as nobody is there to type one.
    static void SetUpTestSuite() {
        if (std::system("command -v minisign >/dev/null 2>&1") != 0) return;
        folder_ = new TempFolder("minisign-test");
        dir_ = new fs::path(folder_->path());
        available_ = run("minisign -G -W -p a.pub -s a.key") && run("minisign -G -W -p b.pub -s b.key");
        writeFile(*dir_ / "package", "update package bytes\n" + std::string(100000, '\x5A'));
    }
    // Also runs after an early return from SetUpTestSuite, when both pointers are still null and
    // deleting them does nothing.
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
        delete folder_;
        folder_ = nullptr;
    }
    // A fatal failure in SetUp makes gtest skip the test body, so the bodies can use `dir_` and
    // the keys without checking them.
    void SetUp() override {
        // scripts/install-deps.sh installs minisign, so its absence is a broken
        // test machine: fail rather than let the cross-check quietly not run.
        if (!available_)
            GTEST_FAIL() << "minisign is not on PATH or could not make keys (install the Debian package minisign)";
    }

    // Goes through the shell with the test folder as working directory, so commands can use bare
    // file names. `dir_` must be set first. The tool's output is dropped; only exit status 0
    // counts as success.
    static bool run(const std::string& command) {
        return std::system(("cd '" + dir_->string() + "' && " + command + " >/dev/null 2>&1").c_str()) == 0;
    }

    // Signs the package with key `key` ("a" or "b") and returns the .minisig text.
    static std::string sign(const std::string& key, const std::string& trustedComment, bool legacy = false) {
        // The trusted comment sits in single quotes, which carry a tab through the shell intact,
        // so the comment itself must not contain a single quote. `-l` asks for the legacy format,
        // which signs the data itself instead of its hash.
        const bool ok = run("minisign -S -s " + key + ".key -m package -x package.minisig" + (legacy ? " -l" : "") +
                            " -t '" + trustedComment + "'");
        // ASSERT_TRUE needs a function that returns void, so a failure is only recorded here and
        // the function goes on to return.
        EXPECT_TRUE(ok) << "minisign -S failed";
        // Each call signs into the same file, so the text is handed back as a string and earlier
        // results stay usable after the next call.
        return readFile(*dir_ / "package.minisig");
    }
    static std::string publicKey(const std::string& key) { return readFile(*dir_ / (key + ".pub")); }
    static std::string package() { return readFile(*dir_ / "package"); }

    // Adds the outer base64 layer that verifyUpdate expects around both files. With the defaults,
    // a trusted comment that names no version, such as `c`, passes the version check, so tests of
    // tampering see the signature's own error.
    static Status verifyWith(const std::string& pubFile, const std::string& sigFile, std::string_view data,
                             std::string_view version = "1.2.3", bool requireSignedVersion = false) {
        return verifyUpdate(base64Encode(pubFile), base64Encode(sigFile), bytesOf(data), version,
                            requireSignedVersion);
    }

    // gtest builds a new fixture object for each test, so whatever has to last for the whole suite
    // is static.
    static inline TempFolder* folder_ = nullptr;
    static inline fs::path* dir_ = nullptr;
    static inline bool available_ = false;
};

TEST_F(MinisignTool, AcceptsPrehashedAndLegacySignatures) {
    for (const bool legacy : {false, true}) {
        const std::string sig = sign("a", "timestamp:1\tversion:1.2.3", legacy);
        const auto parsed = Signature::parse(sig);
        ASSERT_TRUE(parsed.ok()) << parsed.error();
        // The tool prehashes unless told to use the legacy format, so the parsed flag must be the
        // opposite of `legacy`.
        EXPECT_EQ(parsed->prehashed, !legacy);
        EXPECT_EQ(parsed->trustedComment, "timestamp:1\tversion:1.2.3");
        const Status status = verifyWith(publicKey("a"), sig, package());
        EXPECT_TRUE(status.ok()) << (legacy ? "legacy: " : "prehashed: ") << status.error();
    }
}

TEST_F(MinisignTool, StreamingVerifierAgreesWithTheTool) {
    const std::string data = package();
    for (const bool legacy : {false, true}) {
        const auto key = PublicKey::parse(publicKey("a"));
        const auto sig = Signature::parse(sign("a", "streamed", legacy));
        ASSERT_TRUE(key.ok() && sig.ok());
        auto verifier = Verifier::start(*key, *sig);
        ASSERT_TRUE(verifier.ok()) << verifier.error();
        // The package is 21 + 100000 = 100021 bytes, so the loop feeds 24 pieces of 4093 and a
        // last one of 1789, which substr cuts to what is left. The uneven size keeps the pieces
        // from lining up with power-of-two blocks.
        for (std::size_t at = 0; at < data.size(); at += 4093)
            verifier->update(bytesOf(std::string_view(data).substr(at, 4093)));
        const Status status = verifier->finish();
        EXPECT_TRUE(status.ok()) << status.error();
    }
}

TEST_F(MinisignTool, RejectsTamperedPackage) {
    for (const bool legacy : {false, true}) {
        std::string data = package();
        // Flips one bit at index 50010, within the long filler run, and leaves the length alone.
        // The second check below does the reverse: the original bytes are intact and one is added.
        data[data.size() / 2] ^= 1;
        EXPECT_EQ(verifyWith(publicKey("a"), sign("a", "c", legacy), data).error(), kVerificationFailed);
        EXPECT_EQ(verifyWith(publicKey("a"), sign("a", "c", legacy), package() + "x").error(), kVerificationFailed);
    }
}

TEST_F(MinisignTool, RejectsTamperedSignatureBytes) {
    // The decoded line is 2 algorithm bytes, 8 key id bytes and 64 signature bytes, so byte 40 is
    // byte 30 of the signature. A change in the first ten would hit the algorithm or key id check
    // instead.
    const std::string sig = editBinaryLine(sign("a", "c"), 1, [](auto& bytes) { bytes[40] ^= 0x80; });
    EXPECT_EQ(verifyWith(publicKey("a"), sig, package()).error(), kVerificationFailed);
}

TEST_F(MinisignTool, RejectsTamperedGlobalSignature) {
    const std::string sig = editBinaryLine(sign("a", "c"), 3, [](auto& bytes) { bytes[5] ^= 0x01; });
    EXPECT_EQ(verifyWith(publicKey("a"), sig, package()).error(), kVerificationFailed);
}

TEST_F(MinisignTool, RejectsTamperedTrustedComment) {
    auto lines = linesOf(sign("a", "timestamp:1\tversion:1.2.3"));
    lines[2] = "trusted comment: timestamp:1\tversion:9.9.9";
    // The announced version is 9.9.9 too, so the version check would agree with the forged
    // comment. Only the global signature gives the change away.
    EXPECT_EQ(verifyWith(publicKey("a"), joinLines(lines), package(), "9.9.9").error(), kVerificationFailed);
}

TEST_F(MinisignTool, RejectsAnotherKey) {
    EXPECT_EQ(verifyWith(publicKey("b"), sign("a", "c"), package()).error(), kKeyMismatch);
    // Another key presented under the signer's key id gets past the id check
    // and must still fail on the signature itself.
    const auto signerId = PublicKey::parse(publicKey("a"))->keyId;
    // The key id follows the two algorithm bytes, hence the offset of 2. The rest of key b stays,
    // giving b's key under a's id.
    const std::string forged =
        editBinaryLine(publicKey("b"), 1, [&](auto& bytes) { std::copy(signerId.begin(), signerId.end(), bytes.begin() + 2); });
    EXPECT_EQ(verifyWith(forged, sign("a", "c"), package()).error(), kVerificationFailed);
}

TEST_F(MinisignTool, BindsTheSignedVersion) {
    const std::string key = publicKey("a");
    // A leading `v` is dropped before comparing, so `v1.2.3` matches the announced 1.2.3.
    EXPECT_TRUE(verifyWith(key, sign("a", "timestamp:1\tversion:v1.2.3"), package(), "1.2.3").ok());
    EXPECT_EQ(verifyWith(key, sign("a", "timestamp:1\tversion:1.2.4"), package(), "1.2.3").error(),
              "The update was signed for version 1.2.4 but the update endpoint announced version 1.2.3. The endpoint "
              "response may have been tampered with to force installing a different release.");
    // The same comment without a version field passes or fails by the last argument alone.
    EXPECT_TRUE(verifyWith(key, sign("a", "timestamp:1\tfile:package"), package(), "1.2.3", false).ok());
    EXPECT_EQ(verifyWith(key, sign("a", "timestamp:1\tfile:package"), package(), "1.2.3", true).error(),
              "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
              "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`.");
}

// Version binding on its own: the trusted comment is taken as given.
struct Binding {
    const char* name;
    const char* trustedComment;
    const char* announced;
    // Whether a comment without a version field is refused. A field that is there and differs is
    // refused either way, as DifferentPatch shows with false.
    bool require;
    bool passes;
};

class SignedVersion : public testing::TestWithParam<Binding> {};

TEST_P(SignedVersion, Binding) {
    // No key, package or signature bytes are involved: the result rests on the comment, the
    // announced version and the flag.
    Signature signature;
    signature.trustedComment = GetParam().trustedComment;
    const Status status = checkSignedVersion(signature, GetParam().announced, GetParam().require);
    EXPECT_EQ(status.ok(), GetParam().passes) << (status.ok() ? "" : status.error());
}

// The first version field decides: FieldAmongOthers passes with 1.2.3 although 9.9.9 follows.
// Build metadata counts, so 1.2.3+b.1 does not match 1.2.3+b.2, even though SemVer ordering
// ignores it. Texts that are not SemVer match when identical, as with `release-7`; the trailing
// space in OneSideNotSemVer is enough to make it fail.
INSTANTIATE_TEST_SUITE_P(
    Table, SignedVersion,
    testing::Values(Binding{"Equal", "version:1.2.3", "1.2.3", true, true},
                    Binding{"LeadingVsStripped", "version:vv1.2.3", "1.2.3", true, true},
                    Binding{"AnnouncedWithV", "version:1.2.3", "v1.2.3", true, true},
                    Binding{"FieldAmongOthers", "timestamp:1\tfile:x\tversion:1.2.3\tversion:9.9.9", "1.2.3", true,
                            true},
                    Binding{"FieldMustStartWithVersion", "timestamp:1\tmy-version:9.9.9", "1.2.3", false, true},
                    Binding{"FieldMustStartWithVersionRequired", "timestamp:1\tmy-version:9.9.9", "1.2.3", true,
                            false},
                    Binding{"DifferentPatch", "version:1.2.4", "1.2.3", false, false},
                    Binding{"DifferentPreRelease", "version:1.2.3-rc.1", "1.2.3", false, false},
                    Binding{"DifferentBuild", "version:1.2.3+b.1", "1.2.3+b.2", false, false},
                    Binding{"NotSemVerIdentical", "version:release-7", "release-7", false, true},
                    Binding{"NotSemVerDifferent", "version:release-7", "release-8", false, false},
                    Binding{"OneSideNotSemVer", "version:1.2.3 ", "1.2.3", false, false},
                    Binding{"NoFieldNotRequired", "timestamp:1", "1.2.3", false, true},
                    Binding{"EmptyComment", "", "1.2.3", true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Files built by hand for the parser's error paths.
std::string keyFile(std::string_view algorithm = "Ed", std::size_t keyBytes = 40) {
    // By default 2 + 40 = 42 bytes: the algorithm, an 8-byte key id and a 32-byte key. Tests pass
    // 39 or 41 to miss the length by one on either side.
    std::string body(algorithm);
    body += std::string(keyBytes, '\x01');
    return "untrusted comment: test key\n" + base64Encode(body) + "\n";
}

// Builds 2 + 72 = 74 bytes for the signature line (algorithm, 8-byte key id, 64-byte signature)
// and 64 for the global one. The filler bytes will do because parsing looks at the layout and does
// not verify.
std::string sigFile(std::string_view algorithm = "ED", std::string_view trustedPrefix = "trusted comment: ") {
    std::string body(algorithm);
    body += std::string(72, '\x01');
    return "untrusted comment: test\n" + base64Encode(body) + "\n" + std::string(trustedPrefix) + "x\n" +
           base64Encode(std::string(64, '\x02')) + "\n";
}

TEST(MinisignParse, ReadsHandMadeFiles) {
    EXPECT_TRUE(PublicKey::parse(keyFile()).ok());
    EXPECT_TRUE(Signature::parse(sigFile()).ok());
    EXPECT_TRUE(Signature::parse(sigFile("Ed")).ok());
    // CRLF line ends and a missing final line feed read the same.
    std::string crlf = sigFile();
    // Inserting at `at` pushes the line feed to `at + 1`, so the search resumes at `at + 2`. From
    // `at + 1` it would find the same line feed again and never end.
    for (std::size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2)) crlf.insert(at, "\r");
    EXPECT_TRUE(Signature::parse(crlf).ok());
    EXPECT_EQ(Signature::parse(crlf)->trustedComment, "x");
    const std::string noFinalNewline = keyFile().substr(0, keyFile().size() - 1);
    EXPECT_TRUE(PublicKey::parse(noFinalNewline).ok());
}

TEST(MinisignParse, RejectsMalformedFiles) {
    EXPECT_EQ(PublicKey::parse("").error(), kInvalidEncoding);
    EXPECT_EQ(PublicKey::parse(keyFile("Ed", 39)).error(), kInvalidEncoding);
    EXPECT_EQ(PublicKey::parse(keyFile("Ed", 41)).error(), kInvalidEncoding);
    EXPECT_EQ(PublicKey::parse(keyFile() + "extra line\n").error(), kInvalidEncoding);
    EXPECT_EQ(PublicKey::parse("comment without prefix\n" + linesOf(keyFile())[1]).error(), kInvalidEncoding);
    EXPECT_EQ(PublicKey::parse(linesOf(keyFile())[1]).error(), kInvalidEncoding);
    EXPECT_EQ(Signature::parse(sigFile("ED", "trusted: ")).error(), kInvalidEncoding);
    // The first two lines of a signature file, without the trusted comment and the global
    // signature, are not enough.
    EXPECT_EQ(Signature::parse(joinLines({linesOf(sigFile())[0], linesOf(sigFile())[1]})).error(), kInvalidEncoding);
    EXPECT_EQ(Signature::parse(keyFile()).error(), kInvalidEncoding);
    EXPECT_EQ(Signature::parse("untrusted comment: a\n!!!!\ntrusted comment: x\nAAAA\n").error(), kInvalidEncoding);
}

TEST(MinisignParse, RejectsOtherAlgorithms) {
    // `ED` marks a prehashed signature and is valid there, but a key file must say `Ed`. The
    // letters' case matters in both.
    EXPECT_EQ(PublicKey::parse(keyFile("ED")).error(), kUnsupported);
    EXPECT_EQ(PublicKey::parse(keyFile("ed")).error(), kUnsupported);
    EXPECT_EQ(Signature::parse(sigFile("Ex")).error(), kUnsupported);
    EXPECT_EQ(Signature::parse(sigFile("eD")).error(), kUnsupported);
}

TEST(MinisignParse, ReportsTheOuterBase64Layer) {
    // `!` is character 33 and stands at offset 3. The two cases below are a length that base64
    // cannot have and two symbols without their `==` padding.
    EXPECT_EQ(PublicKey::fromBase64("abc!").error(), "Invalid symbol 33, offset 3.");
    EXPECT_EQ(Signature::fromBase64("abcde").error(), "Invalid input length: 5");
    EXPECT_EQ(Signature::fromBase64("ab").error(), "Invalid padding");
    // These bytes encode to valid base64 but are not UTF-8, so decoding succeeds and the text
    // check fails. The message quotes the base64 input, and both kinds of file are expected to
    // give the same text.
    const std::string notUtf8 = base64Encode(std::string("\xFF\xFE"));
    const std::string expected =
        "The signature " + notUtf8 +
        " could not be decoded, please check if it is a valid base64 string. The signature must be the contents of "
        "the `.sig` file generated by the KIVO bundler, as a string.";
    EXPECT_EQ(Signature::fromBase64(notUtf8).error(), expected);
    EXPECT_EQ(PublicKey::fromBase64(notUtf8).error(), expected);
    EXPECT_TRUE(PublicKey::fromBase64(base64Encode(keyFile())).ok());
}

TEST(MinisignParse, ReadsTheBuildsConfiguredKeyFormat) {
    // Same shape as the key the build embeds: base64 of a two-line .pub file.
    const char* configured =
        "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNDE5RTdCQzZCODM1MzcyMApSV1FnTnpXNHhudWVRVUpMUTlJVkZ0NWVp"
        "UEFNMUF2VHNKczdLT1Y3Wm92Z21KaGtLUTBkaUNMdAo=";
    const auto key = PublicKey::fromBase64(configured);
    // Has to stop the test on failure, as the next check reads through `key`. There the id bytes
    // 20 37 35 B8 C6 7B 9E 41 correspond to a printed 419E7BC6B8353720, the last byte first.
    ASSERT_TRUE(key.ok()) << key.error();
    // minisign prints the key id as little-endian hex in the comment line.
    EXPECT_EQ(key->keyId, (std::array<std::uint8_t, 8>{0x20, 0x37, 0x35, 0xB8, 0xC6, 0x7B, 0x9E, 0x41}));
}

}  // namespace
}  // namespace kivo::minisign
