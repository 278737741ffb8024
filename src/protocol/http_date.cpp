#include "protocol/http_date.hpp"

#include <chrono>

namespace qh::protocol {

void format_http_date(std::int64_t unix_seconds, char (&out)[kHttpDateLength]) {
  using namespace std::chrono;
  static constexpr char kDays[] = "SunMonTueWedThuFriSat";
  static constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const sys_seconds t{seconds{unix_seconds}};
  const sys_days day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  const unsigned wd = weekday{day}.c_encoding();
  const unsigned m = static_cast<unsigned>(ymd.month()) - 1;
  const int y = static_cast<int>(ymd.year());
  auto two = [](char* p, unsigned v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
  };
  char* p = out;
  p[0] = kDays[wd * 3], p[1] = kDays[wd * 3 + 1], p[2] = kDays[wd * 3 + 2];
  p[3] = ',', p[4] = ' ';
  two(p + 5, static_cast<unsigned>(ymd.day()));
  p[7] = ' ';
  p[8] = kMonths[m * 3], p[9] = kMonths[m * 3 + 1], p[10] = kMonths[m * 3 + 2];
  p[11] = ' ';
  two(p + 12, static_cast<unsigned>(y / 100));
  two(p + 14, static_cast<unsigned>(y % 100));
  p[16] = ' ';
  two(p + 17, static_cast<unsigned>(hms.hours().count()));
  p[19] = ':';
  two(p + 20, static_cast<unsigned>(hms.minutes().count()));
  p[22] = ':';
  two(p + 23, static_cast<unsigned>(hms.seconds().count()));
  p[25] = ' ', p[26] = 'G', p[27] = 'M', p[28] = 'T';
}

std::string_view http_date_now() {
  thread_local std::int64_t cached_second = -1;
  thread_local char text[kHttpDateLength];
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  if (now != cached_second) {
    format_http_date(now, text);
    cached_second = now;
  }
  return {text, kHttpDateLength};
}

}  // namespace qh::protocol
