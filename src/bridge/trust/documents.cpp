/*
 * Tracks which document tokens a web view's bridge currently serves. A commit retires the current
 * and provisional tokens and returns a new generation; until the matching answer reaches
 * identified, admit collects callers as provisional, and afterwards only the confirmed token
 * passes. Retired tokens wait in a bounded list, and those pushed out of it are held until
 * takeForgotten collects them.
 */
#include "bridge/trust/documents.h"

#include <algorithm>
#include <utility>

namespace kivo {

namespace {

bool contains(const auto& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

bool isDocumentToken(std::string_view text) {
    if (text.empty() || text.size() > 64) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
}

// Erasing before appending keeps a token in the list once and makes it the newest. With eight
// remembered, a ninth moves the oldest to forgotten_.
void DocumentTracker::leave(const std::string& token) {
    std::erase(left_, token);
    left_.push_back(token);
    while (left_.size() > kRememberedDocuments) {
        forgotten_.push_back(std::move(left_.front()));
        left_.pop_front();
    }
}

std::uint64_t DocumentTracker::committed(std::string originKey, bool servesBridge) {
    ++changes_;
    if (current_) leave(*current_);
    for (const auto& token : provisional_) leave(token);
    current_.reset();
    provisional_.clear();
    origin_ = std::move(originKey);
    servesBridge_ = servesBridge;
    return ++generation_;
}

void DocumentTracker::identified(std::uint64_t generation, const std::optional<std::string>& token) {
    // An answer for generation 3 that arrives after commit 4 is dropped, and once a token is
    // confirmed a second answer changes nothing.
    if (generation != generation_ || !servesBridge_ || current_ || !token || !isDocumentToken(*token)) return;
    ++changes_;
    current_ = *token;
    std::erase(left_, *token);  // back from the page cache
    // Anything else admitted in the meantime came from a document that had
    // already gone (a late call of the previous one).
    for (const auto& other : provisional_)
        if (other != *token) leave(other);
    provisional_.clear();
}

DocumentTracker::Admission DocumentTracker::admit(const std::string& token, const std::optional<std::string>& origin) {
    if (!servesBridge_) return Admission::NoBridgeDocument;
    // A call without an origin skips this check and is judged by its token alone.
    if (origin && *origin != origin_) return Admission::OtherOrigin;
    if (!isDocumentToken(token)) return Admission::GoneDocument;
    if (current_) return token == *current_ ? Admission::Admitted : Admission::GoneDocument;
    if (contains(provisional_, token)) return Admission::Admitted;
    if (provisional_.size() >= kMaxProvisional) return Admission::GoneDocument;
    ++changes_;
    // A token must not stay among the left ones while live, or later departures could push it into
    // forgotten_.
    std::erase(left_, token);
    provisional_.push_back(token);
    return Admission::Admitted;
}

bool DocumentTracker::isLive(std::string_view token) const {
    if (current_) return *current_ == token;
    return contains(provisional_, token);
}

std::vector<std::string> DocumentTracker::liveDocuments() const {
    if (current_) return {*current_};
    return provisional_;
}

std::vector<std::string> DocumentTracker::takeForgotten() { return std::exchange(forgotten_, {}); }

}  // namespace kivo
