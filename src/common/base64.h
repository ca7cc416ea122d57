// Standard base64 (RFC 4648 section 4: "+", "/" and "=" padding).
//
//   kivo::base64Encode(bytes)            -> "SGVsbG8="
//   kivo::base64Decode("SGVsbG8=")       -> bytes, or an error such as
//                                           "Invalid symbol 10, offset 8."
//
// Decoding is strict, because the update signatures depend on it: padding is
// required, nothing but alphabet characters and trailing "=" is accepted (no
// white space, no line breaks), and the unused low bits of the last symbol
// must be zero so that every byte string has exactly one encoding.
//
// Error texts (these reach the page, so they are fixed), checked in this order:
//   "Invalid symbol N, offset M."      byte M (0-based) of the input is not in
//                                      the alphabet, or is an "=" that is not
//                                      part of the trailing padding; N is the
//                                      byte value in decimal.
//   "Invalid input length: N"          the last group holds a single symbol,
//                                      which cannot carry a byte; N is the
//                                      length of the whole input.
//   "Invalid padding"                  the number of trailing "=" is not the
//                                      one the symbol count calls for.
//   "Invalid last symbol N, offset M." the last symbol before the padding has
//                                      non-zero bits that no byte uses.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kivo {

std::string base64Encode(std::span<const std::uint8_t> bytes);
std::string base64Encode(std::string_view bytes);

Result<std::vector<std::uint8_t>> base64Decode(std::string_view text);

}  // namespace kivo
