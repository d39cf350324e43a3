/*
 * Formats and rounds doubles by way of printf text, so rounding follows the exact binary value.
 * The fixed-point formatter also serves the currency text, and the shortest form also serves
 * quantities that are not finite.
 */
#include "common/money.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace lojix {

// Goes through decimal text and back: 2.675 is stored slightly below that value and gives 2.67,
// while the exact tie 0.125 gives 0.12.
double round2(double value) {
  if (!std::isfinite(value)) return value;
  // The largest double has 309 whole digits, so sign, point and two decimals still fit.
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, "%.2f", value);
  return std::strtod(buffer, nullptr);
}

std::string grouped_fixed(double value, int decimals) {
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  std::string text(buffer);
  // The sign stays out of the grouping; counted as a digit, it would turn -123 into "-,123".
  size_t start = (text[0] == '-') ? 1 : 0;
  size_t point = text.find('.');
  size_t int_end = point == std::string::npos ? text.size() : point;
  std::string out = text.substr(0, start);
  std::string digits = text.substr(start, int_end - start);
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever a multiple of three digits remains: 1234567 gets one with 6 left
    // and one with 3 left.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  out += text.substr(int_end);
  return out;
}

std::string dinheiro(double amount) { return grouped_fixed(amount, 0) + " CVE"; }

std::string general_number(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%g", value);
  return buffer;
}

std::string quantity_text(double value) {
  if (!std::isfinite(value)) return shortest_decimal(value);
  char text[64];
  std::snprintf(text, sizeof text, "%.3f", value);
  std::string out(text);
  while (out.back() == '0') out.pop_back();
  // "%.3f" writes a point, which ends the zero stripping, so 100 goes from "100.000" to "100." to
  // "100".
  if (out.back() == '.') out.pop_back();
  if (out == "-0") out = "0";
  return out;
}

std::string shortest_decimal(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Shortest significant digits that read back exactly, then laid out as Python's repr does:
  // positional when the decimal exponent is in [-4, 16), otherwise exponent notation.
  char digits_text[64];
  int precision = 1;
  // Seventeen significant digits identify any finite double, so the loop always finds a match; 0.1
  // already matches with one.
  for (; precision <= 17; ++precision) {
    std::snprintf(digits_text, sizeof digits_text, "%.*e", precision - 1, value);
    if (std::strtod(digits_text, nullptr) == value) break;
  }
  std::string text(digits_text);
  bool negative = text[0] == '-';
  if (negative) text.erase(0, 1);
  size_t e_pos = text.find('e');
  int exponent = std::atoi(text.c_str() + e_pos + 1);
  std::string mantissa = text.substr(0, e_pos);
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out;
  if (exponent >= -4 && exponent < 16) {
    if (exponent >= 0) {
      if (static_cast<int>(digits.size()) <= exponent + 1) {
        // The whole part has exponent + 1 digits: 1200 has digits "12" and exponent 3, so two
        // zeros are added, giving "1200.0".
        out = digits + std::string(exponent + 1 - digits.size(), '0') + ".0";
      } else {
        out = digits.substr(0, exponent + 1) + "." + digits.substr(exponent + 1);
      }
    } else {
      // 0.00123 has digits "123" and exponent -3, so two zeros follow the point.
      out = "0." + std::string(-exponent - 1, '0') + digits;
    }
  } else {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char exp_text[16];
    std::snprintf(exp_text, sizeof exp_text, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += exp_text;
  }
  return negative ? "-" + out : out;
}

}  // namespace lojix
