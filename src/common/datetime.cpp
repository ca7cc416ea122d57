/*
 * Reads RFC 3339 text into a UTC instant with its offset, and writes such a value back. The parser
 * walks the text once from left to right; a failed step leaves its message and position behind for
 * error() to report, while range errors name the start of the field. Both directions meet in a
 * pair of calendar functions that convert between a civil date and a day count from 1970. Printing
 * checks the value's ranges before doing arithmetic on it.
 */
#include "common/datetime.h"

#include <cstdio>

namespace kivo {
namespace {

bool isLeapYear(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Expects month in 1..12, because it indexes the table; the parser checks the month before it asks
// for the length.
int daysInMonth(std::int64_t year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 in the proleptic Gregorian calendar (H. Hinnant's
// days_from_civil).
std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
    // Years are counted from March, so the leap day comes last and one formula gives the month
    // starts. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 +
    // 135080 - 719468 = 0.
    y -= m <= 2;
    // Subtracting 399 makes the division round down for negative years, which keeps yoe in 0..399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

struct CivilDate {
    std::int64_t year;
    int month;
    int day;
};

// Inverse of daysFromCivil. Day 0 becomes 719468, which gives era 4, doe 135080, yoe 369, doy 306
// and mp 10: 1 January. The final (m <= 2) returns the year that January and February gave up, so
// 1969 becomes 1970.
CivilDate civilFromDays(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    return {yoe + era * 400 + (m <= 2), m, d};
}

// C++ division truncates toward zero; this rounds down, so instants before 1970 land on the right
// day: floorDiv(-1, 86400) is -1, leaving second 86399.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    Result<DateTime> run() {
        int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
        if (!digits(4, "year", year) || !expect('-', "'-' after the year") || !digits(2, "month", month))
            return error();
        // The fields up to the seconds have fixed widths, so the offsets of their range errors are
        // constants.
        if (month < 1 || month > 12) return rangeError("month " + std::to_string(month) + " is out of range", 5);
        if (!expect('-', "'-' after the month") || !digits(2, "day", day)) return error();
        if (day < 1 || day > daysInMonth(year, month)) {
            char ym[16];
            std::snprintf(ym, sizeof ym, "%04d-%02d", year, month);
            return rangeError("day " + std::to_string(day) + " is out of range for " + ym, 8);
        }
        if (pos_ >= text_.size() || (text_[pos_] != 'T' && text_[pos_] != 't')) {
            message_ = "expected 'T' between date and time";
            return error();
        }
        ++pos_;
        if (!digits(2, "hour", hour) || !expect(':', "':' after the hour") || !digits(2, "minute", minute) ||
            !expect(':', "':' after the minute") || !digits(2, "second", second))
            return error();
        if (hour > 23) return rangeError("hour " + std::to_string(hour) + " is out of range", 11);
        if (minute > 59) return rangeError("minute " + std::to_string(minute) + " is out of range", 14);
        if (second > 60) return rangeError("second " + std::to_string(second) + " is out of range", 17);

        std::uint32_t nanoseconds = 0;
        if (pos_ < text_.size() && text_[pos_] == '.') {
            ++pos_;
            const std::size_t start = pos_;
            // Weight of the next digit in nanoseconds: ".25" adds 2 * 100'000'000 and 5 *
            // 10'000'000.
            std::uint32_t scale = 100'000'000;
            while (pos_ < text_.size() && isDigit(text_[pos_])) {
                nanoseconds += static_cast<std::uint32_t>(text_[pos_] - '0') * scale;
                scale /= 10;  // becomes 0 past nine digits: further digits are dropped
                ++pos_;
            }
            if (pos_ == start) {
                message_ = "expected a digit after the decimal point";
                return error();
            }
        }

        int offsetMinutes = 0;
        // A fraction of varying length may come before the offset, so positions inside it are
        // counted from here.
        const std::size_t offsetStart = pos_;
        if (pos_ < text_.size() && (text_[pos_] == 'Z' || text_[pos_] == 'z')) {
            ++pos_;
        } else if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) {
            const int sign = text_[pos_] == '-' ? -1 : 1;
            ++pos_;
            int offsetHours = 0, offsetMins = 0;
            if (!digits(2, "offset hour", offsetHours) || !expect(':', "':' in the offset") ||
                !digits(2, "offset minute", offsetMins))
                return error();
            if (offsetHours > 23)
                return rangeError("offset hour " + std::to_string(offsetHours) + " is out of range", offsetStart + 1);
            if (offsetMins > 59)
                return rangeError("offset minute " + std::to_string(offsetMins) + " is out of range", offsetStart + 4);
            offsetMinutes = sign * (offsetHours * 60 + offsetMins);
        } else {
            message_ = "expected 'Z' or a numeric offset such as +02:00";
            return error();
        }
        if (pos_ != text_.size()) {
            message_ = "unexpected characters after the offset";
            return error();
        }

        DateTime result;
        // The fields are local time, so the offset is subtracted below to reach UTC. Second 60 is
        // counted as 59, as the instant scale has no number for it.
        const std::int64_t local = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 +
                                   (second == 60 ? 59 : second);
        result.unixSeconds = local - std::int64_t{offsetMinutes} * 60;
        result.offsetMinutes = offsetMinutes;
        result.nanoseconds = nanoseconds;
        if (second == 60) {
            // With 59 in place of 60, the instant must be the last second of a UTC day:
            // 18:59:60-05:00 is 23:59:59 UTC and passes, while 18:59:60Z leaves 68399 and fails.
            if (result.unixSeconds - floorDiv(result.unixSeconds, 86400) * 86400 != 86399)
                return rangeError("leap second is not at 23:59:60 UTC", 17);
            result.nanoseconds = 999'999'999;
        }
        return result;
    }

private:
    static bool isDigit(char c) { return c >= '0' && c <= '9'; }

    bool digits(std::size_t count, const char* what, int& out) {
        out = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (pos_ + i >= text_.size() || !isDigit(text_[pos_ + i])) {
                // Moves to the offending character, so that error() points at it and not at the
                // start of the field.
                pos_ += i;
                message_ = "expected " + std::to_string(count) + "-digit " + what;
                return false;
            }
            out = out * 10 + (text_[pos_ + i] - '0');
        }
        pos_ += count;
        return true;
    }

    bool expect(char c, const char* what) {
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        message_ = std::string("expected ") + what;
        return false;
    }

    // Reads message_ and pos_ as the failed step left them, so message_ must be set before this is
    // called.
    Error error() const {
        if (pos_ >= text_.size()) return makeError(message_ + " at the end of the input");
        return makeError(message_ + " at offset " + std::to_string(pos_));
    }

    static Error rangeError(const std::string& what, std::size_t offset) {
        return makeError(what + " at offset " + std::to_string(offset));
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    std::string message_;
};

}  // namespace

Result<DateTime> DateTime::parseRfc3339(std::string_view text) { return Parser(text).run(); }

Result<std::string> DateTime::toRfc3339() const {
    if (nanoseconds > 999'999'999) return makeError("nanoseconds out of range");
    if (offsetMinutes <= -24 * 60 || offsetMinutes >= 24 * 60) return makeError("UTC offset out of range");
    // Bound the instant before shifting it, so the arithmetic cannot overflow.
    constexpr std::int64_t kLimit = std::int64_t{400} * 366 * 86400 * 30;
    if (unixSeconds < -kLimit || unixSeconds > kLimit) return makeError("year out of range for RFC 3339");
    const std::int64_t local = unixSeconds + std::int64_t{offsetMinutes} * 60;
    const std::int64_t days = floorDiv(local, 86400);
    // Rounding down keeps this in 0..86399 for instants before 1970 as well.
    const std::int64_t secondOfDay = local - days * 86400;
    const CivilDate date = civilFromDays(days);
    // Tests the local year, since the shift can cross a year's end: 9999-12-31T23:30Z at +01:00
    // falls in year 10000.
    if (date.year < 0 || date.year > 9999) return makeError("year out of range for RFC 3339");

    char buffer[64];
    int length = std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", static_cast<int>(date.year),
                               date.month, date.day, static_cast<int>(secondOfDay / 3600),
                               static_cast<int>(secondOfDay / 60 % 60), static_cast<int>(secondOfDay % 60));
    std::string out(buffer, static_cast<std::size_t>(length));
    // The fraction is non-zero here, so the trimming stops at a digit before it reaches the point:
    // .250000000 becomes .25.
    if (nanoseconds != 0) {
        std::snprintf(buffer, sizeof buffer, ".%09u", nanoseconds);
        std::string fraction = buffer;
        while (fraction.back() == '0') fraction.pop_back();
        out += fraction;
    }
    if (offsetMinutes == 0) {
        out += 'Z';
    } else {
        // Splitting the magnitude keeps the sign out of the minutes: -90 prints as -01:30.
        const int magnitude = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
        std::snprintf(buffer, sizeof buffer, "%c%02d:%02d", offsetMinutes < 0 ? '-' : '+', magnitude / 60,
                      magnitude % 60);
        out += buffer;
    }
    return out;
}

}  // namespace kivo
