/*
 * Reads the time from one replaceable source and turns it into local date texts. The now and today
 * helpers pass clock_now() through format_local, while add_days and is_valid_date work on the text
 * alone. The mutex guards test_clock, the state that threads share.
 */
#include "common/time.h"

#include <cstdio>
#include <mutex>

namespace lojix {
namespace {
std::mutex clock_mutex;
std::function<std::time_t()> test_clock;
}  // namespace

std::time_t clock_now() {
  {
    std::lock_guard lock(clock_mutex);
    // The test clock runs with clock_mutex held, so it must not call clock_now() or
    // set_test_clock() itself.
    if (test_clock) return test_clock();
  }
  return std::time(nullptr);
}

void set_test_clock(std::function<std::time_t()> clock) {
  std::lock_guard lock(clock_mutex);
  test_clock = std::move(clock);
}

std::string format_local(std::time_t when, const char* format) {
  std::tm parts{};
  localtime_r(&when, &parts);
  char buffer[64];
  // strftime returns 0 when the text and its terminator need more than 64 bytes, which gives an
  // empty string.
  size_t length = std::strftime(buffer, sizeof buffer, format, &parts);
  return std::string(buffer, length);
}

std::string now_local() { return format_local(clock_now(), "%Y-%m-%d %H:%M:%S"); }
std::string today_local() { return format_local(clock_now(), "%Y-%m-%d"); }
std::string today_compact() { return format_local(clock_now(), "%Y%m%d"); }
std::string this_month() { return format_local(clock_now(), "%Y-%m"); }
std::string local_date_plus(int days) { return add_days(today_local(), days); }

bool is_valid_date(const std::string& date) {
  int year, month, day;
  char tail;
  if (date.size() != 10 || date[4] != '-' || date[7] != '-') return false;
  if (std::sscanf(date.c_str(), "%4d-%2d-%2d%c", &year, &month, &day, &tail) != 3) return false;
  // sscanf also takes blanks and signs, so "2024-01-+5" gets this far and is stopped here.
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (date[i] < '0' || date[i] > '9') return false;
  if (month < 1 || month > 12 || day < 1) return false;
  static const int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int last = lengths[month - 1] + (month == 2 && leap ? 1 : 0);
  return day <= last;
}

std::string add_days(const std::string& date, int days) {
  std::tm parts{};
  // Text that does not parse comes back unchanged.
  if (std::sscanf(date.c_str(), "%4d-%2d-%2d", &parts.tm_year, &parts.tm_mon, &parts.tm_mday) != 3) return date;
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  // "2024-02-28" plus 2 gives day 30, which timegm turns into 2024-03-01.
  parts.tm_mday += days;
  parts.tm_hour = 12;  // noon keeps daylight-saving jumps away from the date
  timegm(&parts);      // normalises the fields
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday);
  return buffer;
}

}  // namespace lojix
