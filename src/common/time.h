#pragma once
// Local time of the shop. Everything stamped by the program goes through here, so tests
// can move the clock (numbering across midnight, day filters) without waiting for it.
#include <ctime>
#include <functional>
#include <string>

namespace lojix {

// Seconds since the epoch; the real clock unless a test clock is set.
std::time_t clock_now();
// Replace the clock (tests); pass an empty function to go back to the real clock.
void set_test_clock(std::function<std::time_t()> clock);

std::string now_local();            // "YYYY-MM-DD HH:MM:SS"
std::string today_local();          // "YYYY-MM-DD"
std::string today_compact();        // "YYYYMMDD", the document day of numbers
std::string this_month();           // "YYYY-MM"
std::string local_date_plus(int days);  // today + days, "YYYY-MM-DD"
// Day arithmetic on "YYYY-MM-DD" texts (calendar days, no time zone involved).
std::string add_days(const std::string& date, int days);
bool is_valid_date(const std::string& date);  // strict YYYY-MM-DD of a real day
std::string format_local(std::time_t when, const char* format);

}  // namespace lojix
