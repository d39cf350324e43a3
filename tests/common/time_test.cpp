// The shop's clock: local stamps in Cape Verde time (UTC-1, no daylight saving) and day texts.
#include <gtest/gtest.h>

#include "common/time.h"

namespace lojix {
namespace {

// The clock reads now through the fixture, so a test moves time by changing that field. TearDown
// has to take the clock out again, because it holds a pointer to a fixture that is destroyed after
// the test.
class ShopClock : public ::testing::Test {
 protected:
  void SetUp() override { set_test_clock([this] { return now; }); }
  void TearDown() override { set_test_clock({}); }
  std::time_t now = 1704502799;  // 2024-01-06 00:59:59 UTC = 2024-01-05 23:59:59 in Cape Verde
};

TEST_F(ShopClock, StampsAreLocalTime) {
  EXPECT_EQ(now_local(), "2024-01-05 23:59:59");
  EXPECT_EQ(today_local(), "2024-01-05");
  EXPECT_EQ(today_compact(), "20240105");
  EXPECT_EQ(this_month(), "2024-01");
  // 5 January plus 27 days would be 32 January, which is 1 February.
  EXPECT_EQ(local_date_plus(27), "2024-02-01");
  now += 1;
  EXPECT_EQ(now_local(), "2024-01-06 00:00:00");
  EXPECT_EQ(today_compact(), "20240106");
}

TEST(Dates, Arithmetic) {
  struct Case {
    const char* date;
    int days;
    const char* expected;
  };
  // February has 29 days in 2024 and 28 in 2023, and negative counts go back over the same
  // borders.
  for (const Case& c : {Case{"2024-02-28", 1, "2024-02-29"}, Case{"2023-02-28", 1, "2023-03-01"},
                        Case{"2024-12-31", 1, "2025-01-01"}, Case{"2024-03-01", -1, "2024-02-29"},
                        Case{"2024-01-05", 0, "2024-01-05"}, Case{"2024-01-05", -365, "2023-01-05"}})
    EXPECT_EQ(add_days(c.date, c.days), c.expected) << c.date << " " << c.days;
}

TEST(Dates, Validity) {
  // 2000 is a leap year because 400 divides it; 1900 is not.
  for (const char* good : {"2024-02-29", "2000-02-29", "2023-12-31", "1999-01-01"}) EXPECT_TRUE(is_valid_date(good)) << good;
  for (const char* bad : {"2023-02-29", "1900-02-29", "2024-13-01", "2024-00-10", "2024-04-31", "2024-4-01",
                          "2024-04-01x", "2024/04/01", "", "abcd-ef-gh", "2024-04-0a"})
    EXPECT_FALSE(is_valid_date(bad)) << bad;
}

}  // namespace
}  // namespace lojix
