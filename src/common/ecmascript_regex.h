// ECMAScript regular expressions as `new RegExp(source, "v")` (or "vi")
// accepts them, run by PCRE2. The URL Pattern standard compiles every
// component to such an expression.
//
//   auto re = kivo::EcmaRegex::compile("^\\/(\\d+)$", /*ignoreCase=*/false);
//   re->exec("/42");   // {"/42", "42"}
//
// The source is checked against the ECMAScript grammar (Unicode sets mode)
// and rewritten where PCRE2 would read the same text differently: \d, \w, \b
// stay ASCII, \s and "." use JavaScript's sets, set operations in classes
// ([\w--\d], [\d&&[0-5]]) become lookarounds, named groups become numbered
// ones, and an optional group iteration that matches nothing fails as in
// JavaScript (/(a*)?/ leaves its group undefined). Rejected with an error that
// names them: \q{...} string alternatives, properties of strings, flag-modifier
// groups "(?i:...)", lookbehinds whose length PCRE2 cannot bound, counts above
// 65535 and nesting deeper than 64. Still different from JavaScript: with
// ignoreCase, \p{...} does not fold case, and captures inside a group repeated
// more than once keep values from earlier iterations.
//
// Matching is bounded: a match that needs more than a fixed amount of
// backtracking counts as no match, so no expression can stall its caller.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kivo {

class EcmaRegex {
public:
    static Result<EcmaRegex> compile(std::string_view source, bool ignoreCase);

    // One search of `subject` (UTF-8) from its start, as RegExp.prototype.exec
    // with lastIndex 0: element 0 is the whole match, element i the i-th
    // capture group, nullopt for a group that took no part.
    using Captures = std::vector<std::optional<std::string>>;
    std::optional<Captures> exec(std::string_view subject) const;

    struct Code;

private:
    std::shared_ptr<const Code> code_;
    std::size_t groupCount_ = 0;
};

// ECMAScript IdentifierStart (first) or IdentifierPart code point: ID_Start,
// "$" or "_"; then ID_Continue, "$", ZWNJ or ZWJ.
bool isIdentifierCodePoint(char32_t c, bool first);

}  // namespace kivo
