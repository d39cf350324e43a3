/*
 * Pins the exact text or value that the money and number helpers give for tables of doubles, with
 * the ties, negative values and very large or small numbers where they differ.
 */
#include <gtest/gtest.h>

#include "common/money.h"

namespace lojix {
namespace {

// Halves go to the even whole number, so 1234.5 gives 1,234 but 1235.5 gives 1,236. A negative
// value that rounds to zero keeps its sign, as -0.4 shows.
TEST(Money, DinheiroExamples) {
  struct Case {
    double amount;
    const char* text;
  } cases[] = {
      {1234.5, "1,234 CVE"},      {1235.5, "1,236 CVE"}, {1234567.891, "1,234,568 CVE"}, {0.5, "0 CVE"},
      {-1234.5, "-1,234 CVE"},    {999.5, "1,000 CVE"},  {1000, "1,000 CVE"},           {0, "0 CVE"},
      {-0.4, "-0 CVE"},           {12, "12 CVE"},        {-999999.5, "-1,000,000 CVE"},
  };
  for (const auto& c : cases) EXPECT_EQ(dinheiro(c.amount), c.text) << c.amount;
}

// Six significant digits at most: 1234567 loses its last digit and turns to exponent form.
TEST(Money, GeneralNumberExamples) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {{1.0, "1"},        {2.5, "2.5"},          {0.125, "0.125"}, {15.0, "15"},
               {100000, "100000"}, {1234567, "1.23457e+06"}, {0.00001, "1e-05"}};
  for (const auto& c : cases) EXPECT_EQ(general_number(c.value), c.text) << c.value;
}

// The digits must read back as the same double, so 0.30000000000000004 keeps seventeen of them.
TEST(Money, ShortestDecimalKeepsOneDecimal) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {{5, "5.0"},     {2.5, "2.5"},      {100.0, "100.0"}, {12.5, "12.5"}, {0.1, "0.1"},
               {-3, "-3.0"},   {1e16, "1e+16"},   {0.0001, "0.0001"}, {0.00001, "1e-05"},
               {123456789012345.0, "123456789012345.0"}, {0.30000000000000004, "0.30000000000000004"}};
  for (const auto& c : cases) EXPECT_EQ(shortest_decimal(c.value), c.text) << c.value;
}

// Unlike dinheiro, this drops the sign of a value that rounds to zero: -0.0001 gives 0.
TEST(Money, QuantityTextHasAtMostThreeDecimals) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {{24.799999999999997, "24.8"}, {6.0, "6"},     {0.7349, "0.735"}, {0.735, "0.735"},
               {1234567, "1234567"},         {-2.5, "-2.5"}, {-0.0001, "0"},    {0, "0"}, {12.0005, "12.001"}};
  for (const auto& c : cases) EXPECT_EQ(quantity_text(c.value), c.text) << c.value;
}

TEST(Money, Round2IsHalfEvenOnTheBinaryValue) {
  // 2.675 is stored as 2.67499999..., 1.005 as 1.00499999...; 0.125 is exact and goes to even.
  EXPECT_DOUBLE_EQ(round2(2.675), 2.67);
  EXPECT_DOUBLE_EQ(round2(1.005), 1.0);
  EXPECT_DOUBLE_EQ(round2(0.125), 0.12);
  // 0.375 is exact as well; its tie between 0.37 and 0.38 goes up to the even digit.
  EXPECT_DOUBLE_EQ(round2(0.375), 0.38);
  EXPECT_DOUBLE_EQ(round2(-1.235), -1.24);  // -1.2350000000000000977 is above the tie
  EXPECT_DOUBLE_EQ(round2(100.0 / 3), 33.33);
}

}  // namespace
}  // namespace lojix
