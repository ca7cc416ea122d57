/*
 * Checks how the bridge decides which document in a window may make calls. A commit starts a new
 * generation; the token found by a later query is reported with that generation, and calls are
 * judged by the token and origin they carry. Until the query is answered, calls are admitted
 * provisionally, and the answer then settles which token stays live. Documents that were left are
 * remembered for a while, as the page cache may bring them back, and are then handed out as
 * forgotten.
 */
#include "bridge/trust/documents.h"

#include <gtest/gtest.h>

namespace kivo {
namespace {

using Admission = DocumentTracker::Admission;

constexpr char kHosted[] = "https://app.example";
const std::string kA = "aaaa";
const std::string kB = "bbbb";
const std::string kC = "cccc";

TEST(DocumentToken, Form) {
    EXPECT_TRUE(isDocumentToken("0123456789abcdef0123456789abcdef"));
    // 64 characters is the longest form accepted; 65, the empty string and anything but letters
    // and digits are refused.
    EXPECT_TRUE(isDocumentToken(std::string(64, 'Z')));
    EXPECT_FALSE(isDocumentToken(""));
    EXPECT_FALSE(isDocumentToken(std::string(65, 'a')));
    EXPECT_FALSE(isDocumentToken("a'b"));
    EXPECT_FALSE(isDocumentToken("a b"));
}

// Calls are admitted only from the committed document: a document of an
// origin the bridge does not serve, a call naming another origin, and the
// documents that came before are all refused.
TEST(DocumentTracker, AdmitsOnlyTheCommittedDocument) {
    struct Case {
        const char* name;
        bool servesBridge;
        std::optional<std::string> identifiedAs;  // the query's answer, if it came
        std::string caller;
        std::optional<std::string> origin;
        Admission expected;
    };
    // What was committed outweighs what the call says about itself: after a foreign commit, naming
    // the served origin does not help. A call without an origin is judged by its token alone. A
    // malformed token is refused even while others are admitted provisionally.
    const Case cases[] = {
        {"foreign document committed", false, std::nullopt, kA, std::nullopt, Admission::NoBridgeDocument},
        {"foreign document, call names the served origin", false, std::nullopt, kA, kHosted,
         Admission::NoBridgeDocument},
        {"identified, same token", true, kA, kA, kHosted, Admission::Admitted},
        {"identified, other token (a frame or a late call)", true, kA, kB, std::nullopt, Admission::GoneDocument},
        {"identified, call from another origin", true, kA, kA, std::string("https://evil.example"),
         Admission::OtherOrigin},
        {"not yet identified: provisional", true, std::nullopt, kB, kHosted, Admission::Admitted},
        {"malformed token", true, std::nullopt, "x y", std::nullopt, Admission::GoneDocument},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DocumentTracker documents;
        const auto generation = documents.committed(kHosted, c.servesBridge);
        // Skipping this step leaves the tracker waiting for the query's answer, the state in which
        // calls are admitted provisionally.
        if (c.identifiedAs) documents.identified(generation, c.identifiedAs);
        EXPECT_EQ(documents.admit(c.caller, c.origin), c.expected);
    }
}

TEST(DocumentTracker, ANewDocumentInheritsNothing) {
    DocumentTracker documents;
    documents.identified(documents.committed(kHosted, true), kA);
    EXPECT_TRUE(documents.isLive(kA));
    // The origin is the same, yet the old token stops being live at the commit itself, before the
    // new document has a token. For that moment the list of live documents is empty.
    const auto second = documents.committed(kHosted, true);  // reload
    EXPECT_FALSE(documents.isLive(kA));
    EXPECT_TRUE(documents.liveDocuments().empty());
    documents.identified(second, kB);
    EXPECT_EQ(documents.admit(kA, std::nullopt), Admission::GoneDocument);
    EXPECT_EQ(documents.liveDocuments(), std::vector<std::string>{kB});
}

TEST(DocumentTracker, PageCacheBringsADocumentBack) {
    DocumentTracker documents;
    documents.identified(documents.committed(kHosted, true), kA);
    documents.committed("https://elsewhere.example", false);  // navigated away
    EXPECT_FALSE(documents.isLive(kA));
    // The restored document reports its old token under a new generation and is live again. It was
    // remembered in the meantime, so it must not turn up among the forgotten ones.
    documents.identified(documents.committed(kHosted, true), kA);  // Back
    EXPECT_TRUE(documents.isLive(kA));
    EXPECT_TRUE(documents.takeForgotten().empty());
}

TEST(DocumentTracker, TheQueryAnswerSettlesProvisionalCalls) {
    DocumentTracker documents;
    const auto generation = documents.committed(kHosted, true);
    EXPECT_EQ(documents.admit(kA, std::nullopt), Admission::Admitted);  // a late call of a page on its way out
    EXPECT_EQ(documents.admit(kB, std::nullopt), Admission::Admitted);
    EXPECT_TRUE(documents.isLive(kA));
    // Both tokens were live up to here. The answer names kB, so kA loses the admission it was
    // given provisionally and its next call is refused.
    documents.identified(generation, kB);
    EXPECT_FALSE(documents.isLive(kA));
    EXPECT_TRUE(documents.isLive(kB));
    EXPECT_EQ(documents.admit(kA, std::nullopt), Admission::GoneDocument);
}

TEST(DocumentTracker, StaleOrUselessAnswersAreIgnored) {
    DocumentTracker documents;
    const auto first = documents.committed(kHosted, true);
    const auto second = documents.committed(kHosted, true);
    documents.identified(first, kA);  // answered for a commit that is no longer the latest
    EXPECT_TRUE(documents.liveDocuments().empty());
    // An empty or malformed answer does not use up the generation's one answer: kB is still
    // accepted afterwards, and only then is the next token ignored.
    documents.identified(second, std::nullopt);
    documents.identified(second, std::string("not a token"));
    EXPECT_TRUE(documents.liveDocuments().empty());
    documents.identified(second, kB);
    documents.identified(second, kC);  // a second answer changes nothing
    EXPECT_TRUE(documents.isLive(kB));
    EXPECT_FALSE(documents.isLive(kC));

    DocumentTracker foreign;
    // An answer cannot make a document live if its commit was not one the bridge serves.
    foreign.identified(foreign.committed("https://evil.example", false), kA);
    EXPECT_FALSE(foreign.isLive(kA));
}

TEST(DocumentTracker, LeftDocumentsAreForgottenAfterAWhile) {
    DocumentTracker documents;
    std::vector<std::string> tokens;
    // Runs two documents past the limit. The commit after the loop makes the last one a left
    // document too, so kRememberedDocuments + 2 have been left and the two oldest fall out, in the
    // order they came.
    for (std::size_t i = 0; i < DocumentTracker::kRememberedDocuments + 2; ++i) {
        tokens.push_back("doc" + std::to_string(i));
        documents.identified(documents.committed(kHosted, true), tokens.back());
    }
    documents.committed(kHosted, true);
    EXPECT_EQ(documents.takeForgotten(), (std::vector<std::string>{tokens[0], tokens[1]}));
    // Taking the list empties it, so each token is handed out once.
    EXPECT_TRUE(documents.takeForgotten().empty());
}

TEST(DocumentTracker, ProvisionalCallsAreBounded) {
    DocumentTracker documents;
    documents.committed(kHosted, true);
    // Uses a different token each time, so every call takes up one more provisional place. With
    // the places full, the next new token is refused as if its document were gone.
    for (std::size_t i = 0; i < DocumentTracker::kMaxProvisional; ++i)
        EXPECT_EQ(documents.admit("t" + std::to_string(i), std::nullopt), Admission::Admitted);
    EXPECT_EQ(documents.admit("another", std::nullopt), Admission::GoneDocument);
}

}  // namespace
}  // namespace kivo
