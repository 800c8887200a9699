// Go-compatible durations (time.ParseDuration, Duration.String) and RFC 3339
// instants (time.Time's RFC3339 / RFC3339Nano layouts and JSON form).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace vux::base {

// ParseDuration is time.ParseDuration: a signed sequence of decimal numbers,
// each with optional fraction and a unit ("ns", "us", "µs", "μs", "ms", "s",
// "m", "h"): "300ms", "-1.5h", "1h30m", ".5h", "0". Throws vux::Error with
// Go's texts: time: invalid duration "x", time: missing unit in duration
// "1", time: unknown unit "d" in duration "1d".
std::chrono::nanoseconds ParseDuration(std::string_view s);

// FormatDuration is Duration.String: "1h0m0s", "1m30s", "1.5s", "500ms",
// "1µs", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// The farthest a time-out or a wait reaches: a century. A longer one (a
// flag of 2562047h, a server's hold of 10^15 s) is capped to it, so that
// adding it to a clock's now never overflows.
inline constexpr std::chrono::seconds kFarTimeout{100LL * 366 * 24 * 3600};
// d, or kFarTimeout when d is longer; compared in d's own unit (ns to
// hours), so that nothing is converted before it is known to fit.
template <class Rep, class Period>
constexpr std::chrono::nanoseconds CapTimeout(std::chrono::duration<Rep, Period> d) {
  const auto far = std::chrono::duration_cast<std::chrono::duration<Rep, Period>>(kFarTimeout);
  return d > far ? std::chrono::nanoseconds(kFarTimeout) : std::chrono::duration_cast<std::chrono::nanoseconds>(d);
}

// An instant with the UTC offset it is shown in (a Go time.Time reduced to
// what the program needs). The default value is Go's zero time,
// 0001-01-01T00:00:00Z, so an unset Time prints as Go prints one.
struct Time {
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

  int64_t unix = kZeroUnix;   // seconds since 1970-01-01T00:00:00Z
  int32_t nanos = 0;          // 0..999999999
  int32_t offset = 0;         // seconds east of UTC in which to show it

  static Time FromUnix(int64_t sec, int64_t nsec = 0);  // UTC, nsec normalised
  static Time FromUnixNano(int64_t ns);                 // UTC
  static Time FromSystem(std::chrono::system_clock::time_point tp);  // UTC

  bool IsZero() const { return unix == kZeroUnix && nanos == 0; }
  int64_t UnixNano() const { return unix * 1000000000 + nanos; }  // overflows as Go's does outside 1678..2262
  std::chrono::system_clock::time_point SystemTime() const;

  Time UTC() const { return {unix, nanos, 0}; }
  // Local: the same instant at the machine's offset for that instant
  // (localtime_r, so TZ is honoured).
  Time Local() const;
  Time In(int32_t offsetSeconds) const { return {unix, nanos, offsetSeconds}; }
  Time Add(std::chrono::nanoseconds d) const;
  std::chrono::nanoseconds Sub(const Time& other) const;

  // Same instant (offsets may differ), like Go's Equal.
  bool Equal(const Time& o) const { return unix == o.unix && nanos == o.nanos; }
  bool Before(const Time& o) const { return unix < o.unix || (unix == o.unix && nanos < o.nanos); }
  bool After(const Time& o) const { return o.Before(*this); }
};

// Now is the current time in UTC (time.Now().UTC()).
Time Now();

// Civil fields in the time's own offset.
struct CivilTime {
  int year, month, day, hour, minute, second;
  int32_t nanos;
  int weekday;  // 0 = Sunday
};
CivilTime Civil(const Time& t);
// FromCivil builds a Time from civil fields read in the given offset (fields
// out of range normalise as in Go's time.Date).
Time FromCivil(int year, int month, int day, int hour, int minute, int second, int32_t nanos,
               int32_t offset);

// "2006-01-02T15:04:05Z07:00": whole seconds, "Z" for offset 0.
std::string FormatRFC3339(const Time& t);
// "2006-01-02T15:04:05.999999999Z07:00": fraction with trailing zeros
// trimmed (none at all for whole seconds). This is also the JSON form.
std::string FormatRFC3339Nano(const Time& t);

// ParseRFC3339 reads either layout (fraction optional, "Z" or ±hh:mm).
// Throws vux::Error with a Go-like text:
//   parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006"
Time ParseRFC3339(std::string_view s);

}  // namespace vux::base
