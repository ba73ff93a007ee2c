#include "base/time_text.h"

#include <cstdio>

namespace velmora::time_text {

namespace {

using namespace std::chrono;

// "yyyy-MM-ddTHH:mm:ss" of the time, and the nanoseconds past that second.
std::string seconds_text(nanoseconds since_epoch, long long& subsecond_ns) {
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
  std::string out = seconds_text(floor<milliseconds>(time).time_since_epoch(), sub);
  char frac[32];
  std::snprintf(frac, sizeof frac, ".%03lldZ", sub / 1000000);
  return out + frac;
}

std::string iso_millis_now() { return iso_millis(system_clock::now()); }

std::string rfc3339(system_clock::time_point time) {
  long long sub = 0;
  std::string out = seconds_text(duration_cast<nanoseconds>(time.time_since_epoch()), sub);
  if (sub != 0) {
    char frac[32];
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

}  // namespace velmora::time_text
