/*
 * Formats UTC time points as ISO 8601 or RFC 3339 text and reads such text back as milliseconds
 * since the epoch. Both formatters share seconds_text, which splits a time into calendar date,
 * clock time and leftover nanoseconds; each then adds its own fraction and zone suffix. The parser
 * checks fixed positions, so it reads only four-digit years and two-digit fields.
 */
#include "base/time_text.h"

#include <cstdio>

#include "base/clock.h"

namespace velmora::time_text {

namespace {

using namespace std::chrono;

// "yyyy-MM-ddTHH:mm:ss" of the time, and the nanoseconds past that second.
std::string seconds_text(nanoseconds since_epoch, long long& subsecond_ns) {
  // floor, not truncation, keeps a time before the epoch on its own calendar day, so the remainder
  // below always lies in [0, 24h).
  auto day = floor<days>(since_epoch);
  year_month_day ymd{sys_days(day)};
  hh_mm_ss<nanoseconds> hms{since_epoch - day};
  subsecond_ns = hms.subseconds().count();
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                        static_cast<int>(hms.seconds().count()));
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

std::string iso_millis(system_clock::time_point time) {
  long long sub = 0;
  // Flooring to milliseconds first makes sub a whole multiple of 1,000,000: 123,456,789 ns past
  // the second becomes 123,000,000 and prints as ".123Z".
  std::string out = seconds_text(floor<milliseconds>(time).time_since_epoch(), sub);
  char frac[32];
  std::snprintf(frac, sizeof frac, ".%03lldZ", sub / 1000000);
  return out + frac;
}

std::string iso_millis_now() { return iso_millis(clock::now()); }

std::string rfc3339(system_clock::time_point time) {
  long long sub = 0;
  std::string out = seconds_text(duration_cast<nanoseconds>(time.time_since_epoch()), sub);
  if (sub != 0) {
    char frac[32];
    // The shortest of three widths that loses nothing: 120,000,000 ns prints ".120", 1,500,000 ns
    // ".001500", 1,500 ns ".000001500".
    if (sub % 1000000 == 0) {
      std::snprintf(frac, sizeof frac, ".%03lld", sub / 1000000);
    } else if (sub % 1000 == 0) {
      std::snprintf(frac, sizeof frac, ".%06lld", sub / 1000);
    } else {
      std::snprintf(frac, sizeof frac, ".%09lld", sub);
    }
    out += frac;
  }
  out += "+00:00";
  return out;
}

std::string rfc3339_now() { return rfc3339(clock::now()); }

std::optional<std::uint64_t> parse_utc_millis(std::string_view s) {
  auto number = [&](std::size_t at, std::size_t len) -> std::optional<int> {
    if (at + len > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  // Twenty characters is the shortest accepted text: nineteen for date and time plus "Z". A
  // lowercase "t" is taken too.
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  auto year = number(0, 4), month = number(5, 2), day = number(8, 2);
  auto hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  std::size_t i = 19;
  int millis = 0;
  if (i < s.size() && s[i] == '.') {
    int digits = 0;
    // Any number of fraction digits is read, but only the first three count and the rest are cut
    // off, not rounded; fewer than three are scaled up, so ".12" is 120 ms.
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++digits)
      if (digits < 3) millis = millis * 10 + (s[i] - '0');
    if (digits == 0) return std::nullopt;
    for (; digits < 3; ++digits) millis *= 10;
  }
  long offset_minutes = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    auto oh = number(i + 1, 2), om = number(i + 4, 2);
    if (!oh || !om) return std::nullopt;
    offset_minutes = (*oh * 60 + *om) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  using namespace std::chrono;
  year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                      std::chrono::day(static_cast<unsigned>(*day))};
  // Second 60 passes and is added as sixty seconds, so 23:59:60Z reads as the next day's midnight.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  auto t = sys_days(date) + hours(*hour) + minutes(*minute) + seconds(*second) + milliseconds(millis) -
           minutes(offset_minutes);
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  // Times before the epoch, including those moved there by an offset, have no unsigned value and
  // are refused.
  if (ms < 0) return std::nullopt;
  return static_cast<std::uint64_t>(ms);
}

}  // namespace velmora::time_text
