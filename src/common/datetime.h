// RFC 3339 date-times (https://www.rfc-editor.org/rfc/rfc3339#section-5.6),
// as used for release publication dates.
//
//   auto d = kivo::DateTime::parseRfc3339("2024-05-01T12:30:00.25+02:00");
//   if (!d) show(d.error());   // e.g. "day 31 is out of range for 2024-04 at offset 8"
//   d->toRfc3339();            // "2024-05-01T12:30:00.25+02:00"
//
// A value is a UTC instant plus the offset it was written with, so printing
// gives back the same wall-clock time and offset. Printing is canonical:
// upper-case "T", "Z" for a zero offset ("-00:00" therefore prints as "Z"),
// fractional seconds only when non-zero, without trailing zeros.
//
// The parser takes exactly the RFC 3339 "date-time" production: "t" and "z"
// may be lower case, a space instead of "T" is not accepted, at least one
// fraction digit follows a ".", and digits past nanoseconds are dropped. A
// leap second (:60) is accepted only where one can occur, at 23:59:60 UTC,
// and is held as 23:59:59.999999999, since the instant scale has no leap
// seconds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kivo {

struct DateTime {
    std::int64_t unixSeconds = 0;   // seconds since 1970-01-01T00:00:00Z
    std::uint32_t nanoseconds = 0;  // 0 .. 999'999'999
    std::int32_t offsetMinutes = 0; // local time minus UTC, -1439 .. 1439

    static Result<DateTime> parseRfc3339(std::string_view text);

    // Fails when the value cannot be written in RFC 3339: a local year outside
    // 0000..9999, or an offset or nanosecond count out of range.
    Result<std::string> toRfc3339() const;

    bool operator==(const DateTime&) const = default;
};

}  // namespace kivo
