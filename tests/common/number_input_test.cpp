// The pages' rule for typed numbers on the server side: the same table as the script's test
// (tests/e2e/numbers.test.mjs), so that what a page showed as read is what is stored.
#include <gtest/gtest.h>

#include <optional>

#include "common/number_input.h"

namespace lojix {
namespace {

struct Case {
  const char* typed;
  std::optional<double> read;
};

TEST(NumberInput, MoneyAsThePagesShowIt) {
  for (const Case& c : {Case{"1,000", 1000}, Case{"12,480.50", 12480.5}, Case{"1,000,000", 1000000},
                        Case{"2,480", 2480}, Case{"12,5", 12.5}, Case{"1,00", 1}, Case{"1,0000", 1},
                        Case{"0,500", 0.5}, Case{"0,5", 0.5}, Case{",5", 0.5}, Case{"1 000", 1000},
                        Case{"1 000,50", 1000.5}, Case{"12 480.50", 12480.5}, Case{"  250  ", 250},
                        Case{"1\xC2\xA0" "000", 1000}, Case{"1000", 1000}, Case{"1000.5", 1000.5}, Case{"5.", 5},
                        Case{"-1,000", -1000}, Case{"", std::nullopt}, Case{"   ", std::nullopt},
                        Case{"abc", std::nullopt}, Case{"1,2,3", std::nullopt}, Case{"1.000,50", std::nullopt},
                        Case{".", std::nullopt}, Case{"1,000x", std::nullopt}, Case{"5,", std::nullopt},
                        Case{"1e3", std::nullopt}, Case{"inf", std::nullopt}}) {
    EXPECT_EQ(read_money(c.typed), c.read) << c.typed;
  }
}

TEST(NumberInput, QuantitiesAndRatesWithADecimalComma) {
  for (const Case& c : {Case{"0,735", 0.735}, Case{"12,5", 12.5}, Case{"1,000", 1}, Case{"2", 2}, Case{"2.5", 2.5},
                        Case{" 3 ", 3}, Case{"", std::nullopt}, Case{"1 000", std::nullopt},
                        Case{"1,2.3", std::nullopt}, Case{"1,2,3", std::nullopt}, Case{"kg", std::nullopt}}) {
    EXPECT_EQ(read_quantity(c.typed), c.read) << c.typed;
  }
}

}  // namespace
}  // namespace lojix
