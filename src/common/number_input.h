#pragma once
// Numbers people type into the pages' fields, read by kind of field exactly as the pages' script
// (static/js/numbers.js) reads them, so that what a page showed as read is what is stored.
//
//   read_money("1,000")      -> 1000     a comma before exactly three digits after a non-zero whole
//   read_money("12,480.50")  -> 12480.5  part groups thousands; spaces between groups are allowed;
//   read_money("12,5")       -> 12.5     any other comma is the decimal mark
//   read_quantity("0,735")   -> 0.735    quantities, weights and percentages: the comma is always
//   read_quantity("1,000")   -> 1        the decimal mark
//
// Both answer nullopt for empty text and for text that is not such a number.
#include <optional>
#include <string_view>

namespace lojix {

std::optional<double> read_money(std::string_view text);
std::optional<double> read_quantity(std::string_view text);

}  // namespace lojix
