// Which document of a web view the bridge is talking to.
//
// Every document the bridge is installed in makes a random token of its own
// at document start and sends it with each call. The shell learns which
// token belongs to the document in the view from two sources: a main-frame
// commit (a new document, or one restored from the page cache) and the
// answer of a query the shell evaluates right after that commit. Listeners,
// pending answers and queued channel data are kept per token, and only the
// live documents of a web view ever get anything evaluated for them.
//
// Between a commit and the query's answer the committed document is not yet
// known; calls made in that short window are admitted provisionally and the
// answer settles it. Documents that were left are remembered for a while
// (a page cache may bring them back with their listeners) and then forgotten.
//
//   DocumentTracker documents;
//   auto generation = documents.committed(origin, /*servesBridge=*/true);
//   ... documents.identified(generation, tokenFromPage);
//   if (documents.admit(token, requestOrigin) == Admission::Admitted) dispatch();
//   if (documents.isLive(owner)) evaluate(script);
//
// Main thread only, like the engine signals that drive it.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo {

// Whether `text` has the form of a document token: 1 to 64 ASCII letters and digits.
bool isDocumentToken(std::string_view text);

class DocumentTracker {
public:
    enum class Admission {
        Admitted,
        NoBridgeDocument,  // the committed document is not one the bridge serves (or none yet)
        OtherOrigin,       // the call names an origin other than the committed document's
        GoneDocument,      // the caller is not the committed document
    };

    // How many left documents keep their state, newest first. The engine's
    // page cache holds a few pages; older ones cannot come back.
    static constexpr std::size_t kRememberedDocuments = 8;
    // Calls of distinct documents admitted before the query answers.
    static constexpr std::size_t kMaxProvisional = 8;

    // A main-frame document committed. `originKey` is PageOrigin::key() of its
    // URL, `servesBridge` whether the bridge is installed in it. Returns the
    // commit's generation, for the query's answer.
    std::uint64_t committed(std::string originKey, bool servesBridge);
    // The query evaluated after commit `generation` answered: the token of
    // the document it ran in, or nothing. A stale or malformed answer is ignored.
    void identified(std::uint64_t generation, const std::optional<std::string>& token);

    // Whether a call from `token` comes from the committed document. `origin`
    // is the call's own origin key when the transport carries one.
    Admission admit(const std::string& token, const std::optional<std::string>& origin);

    // Whether something owned by `token` may be evaluated in the view now.
    bool isLive(std::string_view token) const;
    std::vector<std::string> liveDocuments() const;
    // Documents dropped for good since the last call: their state can go.
    std::vector<std::string> takeForgotten();

    // Counts changes to the live or forgotten documents, so that a caller
    // can skip its own bookkeeping on the (usual) call that changes nothing.
    std::uint64_t changes() const { return changes_; }
    bool servesBridge() const { return servesBridge_; }

private:
    void leave(const std::string& token);

    std::uint64_t generation_ = 0;
    std::uint64_t changes_ = 0;
    std::string origin_;
    bool servesBridge_ = false;
    std::optional<std::string> current_;      // confirmed by the query
    std::vector<std::string> provisional_;    // admitted before the query answered
    std::deque<std::string> left_;            // newest last
    std::vector<std::string> forgotten_;
};

}  // namespace kivo
