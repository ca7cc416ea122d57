// Z85, the Base-85 text encoding published by ZeroMQ as RFC 32
// (https://rfc.zeromq.org/spec/32/). Each group of four bytes, read
// big-endian, becomes five characters, most significant digit first, so the
// text is 5/4 the size of the data and contains no quote or backslash.
//
//   kivo::z85Encode({0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B})  -> "HelloWorld"
//
// Z85 has no padding: the data length must be a multiple of 4 and the text
// length a multiple of 5, otherwise an error is returned.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kivo {

Result<std::string> z85Encode(std::span<const std::uint8_t> bytes);
Result<std::vector<std::uint8_t>> z85Decode(std::string_view text);

}  // namespace kivo
