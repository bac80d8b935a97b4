/*
 * Checks day names, their neighbours and alert file paths against fixed dates: a month end, a leap
 * day, a year end and a plain day in mid-month.
 */
#include "cmd/hznindexd/hzn/day.h"

#include <gtest/gtest.h>

namespace hznindexd_hzn {
namespace {

TEST(Day, NamesAndFiles) {
  EXPECT_EQ(DayName({2024, 5, 1, 0, 0, 10, 0, 3, 122}), "20240501");
  struct Case {
    const char* day;
    const char* previous;
    const char* file;
  };
  const Case cases[] = {
      {"20240501", "20240430", "/var/ossec/logs/alerts/2024/May/ossec-alerts-01.json"},
      {"20240301", "20240229", "/var/ossec/logs/alerts/2024/Mar/ossec-alerts-01.json"},
      {"20250101", "20241231", "/var/ossec/logs/alerts/2025/Jan/ossec-alerts-01.json"},
      {"20231215", "20231214", "/var/ossec/logs/alerts/2023/Dec/ossec-alerts-15.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.day);
    EXPECT_EQ(PreviousDay(c.day), c.previous);
    // Stepping forward from the previous day must give the row's day again, so each row tests both
    // directions.
    EXPECT_EQ(NextDay(c.previous), c.day);
    EXPECT_EQ(DayFile(c.day), c.file);
  }
}

}  // namespace
}  // namespace hznindexd_hzn
