// Expected values below were produced by Go's time package.
#include "base/gotime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

namespace vux::base {
namespace {

using std::chrono::nanoseconds;

TEST(Duration, ParseMatchesGo) {
  struct Case {
    const char* in;
    int64_t ns;
  };
  // Both spellings of the micro sign are accepted. Parts add up, so 1h1.5m is 3600 + 90 = 3690
  // seconds. The smallest int64 parses although its magnitude without the sign does not fit.
  const Case ok[] = {
      {"1h30m", 5400000000000},       {".5h", 1800000000000},
      {"1500ms", 1500000000},         {"90s", 90000000000},
      {"1.000000001s", 1000000001},   {"-1m", -60000000000},
      {"1\u00b5s", 1000},             {"1\u03bcs", 1000},
      {"1us", 1000},                  {"0", 0},
      {"-0", 0},                      {"+5s", 5000000000},
      {"1h1.5m", 3690000000000},      {"9223372036854775807ns", std::numeric_limits<int64_t>::max()},
      {"2562047h", 9223369200000000000}, {"-9223372036854775808ns", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : ok) EXPECT_EQ(ParseDuration(c.in).count(), c.ns) << c.in;

  struct Bad {
    const char* in;
    const char* err;
  };
  // A unit runs up to the next digit or dot, which is why a sign in the middle gives the unknown
  // unit "h-". 3000000h is 1.08e19 ns, beyond the int64 limit of about 9.22e18.
  const Bad bad[] = {
      {"", "time: invalid duration \"\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {".", "time: invalid duration \".\""},
      {"1h-5m", "time: unknown unit \"h-\" in duration \"1h-5m\""},
      {"5\xc2", "time: unknown unit \"\\xc2\" in duration \"5\\xc2\""},
  };
  for (const auto& c : bad) {
    try {
      ParseDuration(c.in);
      ADD_FAILURE() << "no error for " << c.in;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.err);
    }
  }
}

TEST(Duration, FormatMatchesGo) {
  struct Case {
    int64_t ns;
    const char* want;
  };
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1500, "1.5\u00b5s"},
      {500000000, "500ms"},
      {90000000000, "1m30s"},
      {3600000000000, "1h0m0s"},
      {-60000000000, "-1m0s"},
      {1000000001, "1.000000001s"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.want);
    // Each formatted text must parse back to the same count, including the smallest int64, which
    // has no positive counterpart.
    EXPECT_EQ(ParseDuration(c.want).count(), c.ns) << c.want;
  }
}

TEST(Time, FormatRFC3339) {
  Time t = FromCivil(2024, 2, 29, 13, 4, 5, 120000000, 0);
  EXPECT_EQ(t.unix, 1709211845);
  EXPECT_EQ(FormatRFC3339(t), "2024-02-29T13:04:05Z");
  EXPECT_EQ(FormatRFC3339Nano(t), "2024-02-29T13:04:05.12Z");
  // An offset of -12600 seconds moves 13:04:05 back to 09:34:05 on the clock; the instant stays
  // the same. Trailing zeros of the fraction are dropped.
  EXPECT_EQ(FormatRFC3339Nano(t.In(-(3 * 3600 + 30 * 60))), "2024-02-29T09:34:05.12-03:30");
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  // A default Time is the first instant of year 1, not the Unix epoch.
  EXPECT_EQ(FormatRFC3339Nano(zero), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(Time::FromUnix(-1)), "1969-12-31T23:59:59Z");
  EXPECT_EQ(Civil(t).weekday, 4);  // Thursday
}

TEST(Time, ParseRFC3339) {
  Time t = ParseRFC3339("2024-02-29T13:04:05Z");
  EXPECT_EQ(t.UnixNano(), 1709211845000000000);
  t = ParseRFC3339("2024-02-29T13:04:05.123456789123+05:30");
  // 13:04:05 at +05:30 is 07:34:05 UTC, or 1709211845 - 19800 seconds. Digits after the ninth are
  // cut off.
  EXPECT_EQ(t.UnixNano(), 1709192045123456789);
  EXPECT_EQ(FormatRFC3339Nano(t), "2024-02-29T13:04:05.123456789+05:30");

  struct Bad {
    const char* in;
    const char* err;
  };
  // Three forms of error: a value out of range, text that does not fit the layout, which names the
  // layout part it failed on, and text left over after a full match.
  const Bad bad[] = {
      {"2023-02-29T00:00:00Z", "parsing time \"2023-02-29T00:00:00Z\": day out of range"},
      {"2023-13-01T00:00:00Z", "parsing time \"2023-13-01T00:00:00Z\": month out of range"},
      {"2023-01-01 10:00:00Z",
       "parsing time \"2023-01-01 10:00:00Z\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \" 10:00:00Z\" as \"T\""},
      {"2023-01-01T10:00:00",
       "parsing time \"2023-01-01T10:00:00\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"\" as \"Z07:00\""},
      {"2023-01-01T10:00:00Zjunk", "parsing time \"2023-01-01T10:00:00Zjunk\": extra text: \"junk\""},
      {"2023-01-01T25:00:00Z", "parsing time \"2023-01-01T25:00:00Z\": hour out of range"},
      {"x", "parsing time \"x\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"x\" as \"2006\""},
  };
  for (const auto& c : bad) {
    try {
      ParseRFC3339(c.in);
      ADD_FAILURE() << "no error for " << c.in;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.err);
    }
  }
}

TEST(Time, LocalUsesTheZoneOffsetOfTheInstant) {
  const char* old = std::getenv("TZ");
  // The value is copied because setenv may invalidate the pointer from getenv; after that, old
  // only tells whether TZ was set.
  std::string saved = old ? old : "";
  setenv("TZ", "America/New_York", 1);
  tzset();
  Time winter = ParseRFC3339("2024-01-15T12:00:00Z").Local();
  Time summer = ParseRFC3339("2024-07-15T12:00:00Z").Local();
  // TZ can be restored before the checks because each Time carries the offset it was given by
  // Local.
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
  EXPECT_EQ(FormatRFC3339(winter), "2024-01-15T07:00:00-05:00");
  EXPECT_EQ(FormatRFC3339(summer), "2024-07-15T08:00:00-04:00");
  // Equal compares the instants and ignores the differing offsets.
  EXPECT_TRUE(winter.Equal(ParseRFC3339("2024-01-15T12:00:00Z")));
}

TEST(Time, Arithmetic) {
  Time t = Time::FromUnixNano(1500000000);
  EXPECT_EQ(t.Add(nanoseconds(-2000000000)).UnixNano(), -500000000);
  // 1.5 s less 2 s is -0.5 s, held as second -1 plus 500000000 ns: the nanosecond part stays
  // non-negative.
  EXPECT_EQ(t.Add(nanoseconds(-2000000000)).nanos, 500000000);
  EXPECT_EQ(t.Sub(Time::FromUnix(0)).count(), 1500000000);
  EXPECT_TRUE(Time::FromUnix(0).Before(t));
}

TEST(Durations, FarTimeOutsAreCappedToACentury) {
  using std::chrono::hours;
  using std::chrono::seconds;
  EXPECT_EQ(CapTimeout(hours(2562047)), kFarTimeout);
  EXPECT_EQ(CapTimeout(nanoseconds::max()), kFarTimeout);
  // This many seconds, like the hours below, does not fit into int64 nanoseconds, so the cap has
  // to be applied before any conversion.
  EXPECT_EQ(CapTimeout(seconds(INT64_MAX)), kFarTimeout);
  EXPECT_EQ(CapTimeout(hours(INT64_MAX / 2)), kFarTimeout);
  EXPECT_EQ(CapTimeout(hours(2)), hours(2));
  // Negative timeouts pass through unchanged.
  EXPECT_EQ(CapTimeout(seconds(-3)), seconds(-3));
  // Far enough that the clock's now plus it still fits.
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  // A sum that overflowed would not compare greater than now.
  EXPECT_GT(now + CapTimeout(nanoseconds::max()), now);
}

}  // namespace
}  // namespace vux::base
