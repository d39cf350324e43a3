#include "common/number_input.h"

#include <cmath>
#include <cstdlib>
#include <string>

namespace lojix {
namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// Optional minus, digits with at most one point ("12", "12.5", ".5", "5."): the plain form both
// readers come down to.
std::optional<double> read_plain(const std::string& text) {
  size_t i = text.empty() || text[0] != '-' ? 0 : 1;
  size_t digits = 0, points = 0;
  for (size_t k = i; k < text.size(); ++k) {
    if (digit(text[k])) ++digits;
    else if (text[k] == '.') ++points;
    else return std::nullopt;
  }
  if (digits == 0 || points > 1) return std::nullopt;
  double value = std::strtod(text.c_str(), nullptr);
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

// A single comma between digits ("12,5", ",5") becomes the decimal point; nullopt when the text
// has a comma in any other place.
std::optional<std::string> decimal_comma(std::string text) {
  size_t comma = text.find(',');
  if (comma == std::string::npos) return text;
  if (text.find_first_of(",.", comma + 1) != std::string::npos || text.find('.') < comma) return std::nullopt;
  if (comma + 1 == text.size()) return std::nullopt;
  text[comma] = '.';
  return text;
}

std::string trimmed(std::string_view text) {
  size_t begin = 0, end = text.size();
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (begin < end && blank(text[begin])) ++begin;
  while (end > begin && blank(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

}  // namespace

std::optional<double> read_money(std::string_view given) {
  // Spaces between groups go: the plain space, and the no-break spaces some keyboards type.
  std::string text;
  std::string raw = trimmed(given);
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == ' ' || raw[i] == '\t') continue;
    if (raw.compare(i, 2, "\xC2\xA0") == 0) { ++i; continue; }
    if (raw.compare(i, 3, "\xE2\x80\xAF") == 0) { i += 2; continue; }
    text += raw[i];
  }
  if (text.empty()) return std::nullopt;
  // Grouped: [-]digits(,ddd)+[.digits], the whole part before the first comma not all zeros.
  size_t start = text[0] == '-' ? 1 : 0;
  size_t first_comma = text.find(',');
  if (first_comma != std::string::npos && first_comma > start) {
    size_t point = text.find('.');
    std::string whole = text.substr(0, point == std::string::npos ? text.size() : point);
    bool grouped = true;
    bool nonzero = false;
    for (size_t k = start; k < first_comma; ++k) {
      if (!digit(whole[k])) grouped = false;
      if (whole[k] != '0') nonzero = true;
    }
    // Each comma is followed by exactly three digits, up to the end of the whole part.
    for (size_t k = first_comma; grouped && k < whole.size(); k += 4) {
      grouped = whole[k] == ',' && k + 4 <= whole.size() && digit(whole[k + 1]) && digit(whole[k + 2]) &&
                digit(whole[k + 3]);
    }
    if (grouped && nonzero) {
      std::string plain;
      for (char c : text)
        if (c != ',') plain += c;
      return read_plain(plain);
    }
  }
  if (text.find('.') != std::string::npos) return read_plain(text);
  auto comma = decimal_comma(text);
  return comma ? read_plain(*comma) : std::nullopt;
}

std::optional<double> read_quantity(std::string_view given) {
  std::string text = trimmed(given);
  if (text.empty()) return std::nullopt;
  auto comma = decimal_comma(text);
  return comma ? read_plain(*comma) : std::nullopt;
}

}  // namespace lojix
