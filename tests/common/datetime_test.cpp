/*
 * Checks RFC 3339 date-times in three ways: good texts are parsed and printed again, bad texts
 * must give an exact message, and values built by hand test the limits of printing. A parsed value
 * holds a UTC instant in seconds and nanoseconds, plus the offset it was written with. That offset
 * does not move the instant; it decides the local time that is printed.
 */
#include "common/datetime.h"

#include <gtest/gtest.h>

#include <string>

namespace kivo {
namespace {

// The input, the value it must parse to and the text printed from that value, which can differ
// from the input: "-00:00" comes back as Z and ".250" as ".25".
struct Good {
    const char* name;
    const char* text;
    std::int64_t unixSeconds;
    std::uint32_t nanoseconds;
    std::int32_t offsetMinutes;
    const char* printed;
};

class DateTimeParses : public testing::TestWithParam<Good> {};

TEST_P(DateTimeParses, ToInstantAndBack) {
    const auto& c = GetParam();
    const auto parsed = DateTime::parseRfc3339(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed->unixSeconds, c.unixSeconds);
    EXPECT_EQ(parsed->nanoseconds, c.nanoseconds);
    EXPECT_EQ(parsed->offsetMinutes, c.offsetMinutes);
    const auto printed = parsed->toRfc3339();
    ASSERT_TRUE(printed.ok()) << printed.error();
    EXPECT_EQ(*printed, c.printed);
}

// 23:00 on 30 April at -05:30 is 04:30 on 1 May in UTC, hence 1714537800 with offset -330. A leap
// second has no Unix second of its own, so 23:59:60 is held as the last nanosecond of second
// 1483228799 and prints as 59.999999999. Its place is judged in UTC: 00:59:60 at +01:00 is
// 23:59:60 UTC.
INSTANTIATE_TEST_SUITE_P(
    Table, DateTimeParses,
    testing::Values(
        Good{"Epoch", "1970-01-01T00:00:00Z", 0, 0, 0, "1970-01-01T00:00:00Z"},
        Good{"Utc", "2024-05-01T12:30:45Z", 1714566645, 0, 0, "2024-05-01T12:30:45Z"},
        Good{"PositiveOffsetKept", "2024-05-01T14:30:45+02:00", 1714566645, 0, 120, "2024-05-01T14:30:45+02:00"},
        Good{"NegativeOffsetCrossesDay", "2024-04-30T23:00:00-05:30", 1714537800, 0, -330,
             "2024-04-30T23:00:00-05:30"},
        Good{"UnknownOffsetIsUtc", "2024-05-01T12:30:45-00:00", 1714566645, 0, 0, "2024-05-01T12:30:45Z"},
        Good{"PlusZeroIsZ", "2024-05-01T12:30:45+00:00", 1714566645, 0, 0, "2024-05-01T12:30:45Z"},
        Good{"LowerCaseTAndZ", "2024-05-01t12:30:45z", 1714566645, 0, 0, "2024-05-01T12:30:45Z"},
        Good{"FractionTrimmed", "2024-05-01T12:30:45.250Z", 1714566645, 250000000, 0, "2024-05-01T12:30:45.25Z"},
        Good{"FractionNanos", "2024-05-01T12:30:45.000000001Z", 1714566645, 1, 0,
             "2024-05-01T12:30:45.000000001Z"},
        Good{"FractionBeyondNanosDropped", "2024-05-01T12:30:45.1234567899Z", 1714566645, 123456789, 0,
             "2024-05-01T12:30:45.123456789Z"},
        Good{"FractionAllZero", "2024-05-01T12:30:45.000Z", 1714566645, 0, 0, "2024-05-01T12:30:45Z"},
        Good{"LeapDay", "2024-02-29T00:00:00Z", 1709164800, 0, 0, "2024-02-29T00:00:00Z"},
        Good{"Year2000IsLeap", "2000-02-29T00:00:00Z", 951782400, 0, 0, "2000-02-29T00:00:00Z"},
        Good{"BeforeEpoch", "1969-12-31T23:59:59Z", -1, 0, 0, "1969-12-31T23:59:59Z"},
        Good{"YearZero", "0000-01-01T00:00:00Z", -62167219200, 0, 0, "0000-01-01T00:00:00Z"},
        Good{"Year9999", "9999-12-31T23:59:59Z", 253402300799, 0, 0, "9999-12-31T23:59:59Z"},
        Good{"LeapSecondUtc", "2016-12-31T23:59:60Z", 1483228799, 999999999, 0, "2016-12-31T23:59:59.999999999Z"},
        Good{"LeapSecondWithOffset", "2017-01-01T00:59:60+01:00", 1483228799, 999999999, 60,
             "2017-01-01T00:59:59.999999999+01:00"}),
    [](const auto& info) { return std::string(info.param.name); });

struct Bad {
    const char* name;
    const char* text;
    const char* message;
};

class DateTimeRejects : public testing::TestWithParam<Bad> {};

TEST_P(DateTimeRejects, WithMessage) {
    const auto parsed = DateTime::parseRfc3339(GetParam().text);
    ASSERT_FALSE(parsed.ok()) << GetParam().text;
    EXPECT_EQ(parsed.error(), GetParam().message);
}

// Offsets count from 0. A value out of range is reported where its digits start, so month 13 is at
// 5, while a missing digit is reported where it was expected, so "2024-5-01" fails at 6. When the
// text ends too early, the message says so in place of a number. Second 61 is out of range, but 60
// is refused only for not being at 23:59:60 UTC.
INSTANTIATE_TEST_SUITE_P(
    Table, DateTimeRejects,
    testing::Values(
        Bad{"Empty", "", "expected 4-digit year at the end of the input"},
        Bad{"DateOnly", "2024-05-01", "expected 'T' between date and time at the end of the input"},
        Bad{"SpaceSeparator", "2024-05-01 12:30:45Z", "expected 'T' between date and time at offset 10"},
        Bad{"NoOffset", "2024-05-01T12:30:45", "expected 'Z' or a numeric offset such as +02:00 at the end of the input"},
        Bad{"ShortYear", "24-05-01T12:30:45Z", "expected 4-digit year at offset 2"},
        Bad{"OneDigitMonth", "2024-5-01T12:30:45Z", "expected 2-digit month at offset 6"},
        Bad{"Month13", "2024-13-01T12:30:45Z", "month 13 is out of range at offset 5"},
        Bad{"Month0", "2024-00-01T12:30:45Z", "month 0 is out of range at offset 5"},
        Bad{"Feb29NonLeap", "2023-02-29T12:30:45Z", "day 29 is out of range for 2023-02 at offset 8"},
        Bad{"Feb29Century", "1900-02-29T12:30:45Z", "day 29 is out of range for 1900-02 at offset 8"},
        Bad{"April31", "2024-04-31T12:30:45Z", "day 31 is out of range for 2024-04 at offset 8"},
        Bad{"Hour24", "2024-05-01T24:00:00Z", "hour 24 is out of range at offset 11"},
        Bad{"Minute60", "2024-05-01T12:60:00Z", "minute 60 is out of range at offset 14"},
        Bad{"Second61", "2024-05-01T12:30:61Z", "second 61 is out of range at offset 17"},
        Bad{"LeapSecondMidDay", "2024-05-01T12:30:60Z", "leap second is not at 23:59:60 UTC at offset 17"},
        Bad{"EmptyFraction", "2024-05-01T12:30:45.Z", "expected a digit after the decimal point at offset 20"},
        Bad{"OffsetWithoutColon", "2024-05-01T12:30:45+0200", "expected ':' in the offset at offset 22"},
        Bad{"OffsetHour24", "2024-05-01T12:30:45+24:00", "offset hour 24 is out of range at offset 20"},
        Bad{"OffsetMinute60", "2024-05-01T12:30:45+01:60", "offset minute 60 is out of range at offset 23"},
        Bad{"Trailing", "2024-05-01T12:30:45Z ", "unexpected characters after the offset at offset 20"},
        Bad{"NonDigit", "2024-05-01T1a:30:45Z", "expected 2-digit hour at offset 12"}),
    [](const auto& info) { return std::string(info.param.name); });

// These values are built directly, so the parser's checks do not apply and toRfc3339 has to refuse
// them itself.
TEST(DateTimePrint, FailsOutsideTheRfc3339Range) {
    EXPECT_FALSE((DateTime{253402300800, 0, 0}.toRfc3339().ok()));      // 10000-01-01
    EXPECT_FALSE((DateTime{-62167219201, 0, 0}.toRfc3339().ok()));      // year -1
    // A billion nanoseconds is a whole second; 999999999 is the largest fraction.
    EXPECT_FALSE((DateTime{0, 1'000'000'000, 0}.toRfc3339().ok()));
    // 1440 minutes is a full day, and the parser refuses offset hour 24 as well.
    EXPECT_FALSE((DateTime{0, 0, 24 * 60}.toRfc3339().ok()));
    // Adding this offset's 3600 seconds to INT64_MAX would overflow, so the answer must be an
    // error and not a wrapped date.
    EXPECT_FALSE((DateTime{INT64_MAX, 0, 60}.toRfc3339().ok()));
    // The offset decides the printed year.
    EXPECT_EQ(*DateTime({253402300799, 0, -60}).toRfc3339(), "9999-12-31T22:59:59-01:00");
    // One hour ahead of UTC, the same instant is already 00:59:59 on 1 January 10000.
    EXPECT_FALSE((DateTime{253402300799, 0, 60}.toRfc3339().ok()));
}

}  // namespace
}  // namespace kivo
