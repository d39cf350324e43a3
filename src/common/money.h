#pragma once
// Number rules shared by checkout, documents and exports.
#include <string>

namespace lojix {

// Round to 2 decimals, half-even on the exact binary value (what a correctly rounded "%.2f" gives).
double round2(double value);
// Whole CVE with comma thousands and " CVE": 1234.5 -> "1,234 CVE", -0.4 -> "-0 CVE".
std::string dinheiro(double amount);
// General number format (six significant digits, "%g"): 2.5 -> "2.5", 1234567 -> "1.23457e+06".
std::string general_number(double value);
// Shortest text that reads back to the same double, with at least one decimal: 5 -> "5.0".
std::string shortest_decimal(double value);
// A quantity, weight or rate as pages show it: at most three decimals, trailing zeros removed, no
// thousands groups: 24.799999999999997 -> "24.8", 6.0 -> "6", 0.7349 -> "0.735", -0.0001 -> "0".
std::string quantity_text(double value);
// Thousands-separated fixed-point text with the given decimals: (1234.5, 2) -> "1,234.50".
std::string grouped_fixed(double value, int decimals);

}  // namespace lojix
