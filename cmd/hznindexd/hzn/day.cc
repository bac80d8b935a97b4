/*
 * Converts eight-digit day names to calendar dates and back, steps them by one day and builds the
 * path of a day's alert file.
 */
#include "cmd/hznindexd/hzn/day.h"

#include <chrono>

#include <fmt/format.h>

namespace hznindexd_hzn {
namespace {

// The name needs a number at offsets 0, 4 and 6, or substr or std::stoi throws; the date itself is
// not checked.
std::chrono::year_month_day parse_day(const std::string& name) {
  const int y = std::stoi(name.substr(0, 4));
  const unsigned m = static_cast<unsigned>(std::stoi(name.substr(4, 2)));
  const unsigned d = static_cast<unsigned>(std::stoi(name.substr(6, 2)));
  return std::chrono::year{y} / std::chrono::month{m} / std::chrono::day{d};
}

std::string format_day(const std::chrono::year_month_day& ymd) {
  return fmt::format("{:04}{:02}{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

}  // namespace

std::string DayName(const kx::CivilTime& c) {
  return fmt::format("{:04}{:02}{:02}", c.year, c.month, c.day);
}

std::string PreviousDay(const std::string& name) {
  // Counting in sys_days carries over month and year ends: "20240301" less one day is the leap
  // day, "20240229".
  return format_day(std::chrono::sys_days(parse_day(name)) - std::chrono::days(1));
}

std::string NextDay(const std::string& name) {
  return format_day(std::chrono::sys_days(parse_day(name)) + std::chrono::days(1));
}

std::string DayFile(const std::string& name) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto ymd = parse_day(name);
  // Months count from 1 and the table from 0, so month 5 reads index 4, "May".
  return fmt::format("/var/ossec/logs/alerts/{:04}/{}/ossec-alerts-{:02}.json",
                     static_cast<int>(ymd.year()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                     static_cast<unsigned>(ymd.day()));
}

}  // namespace hznindexd_hzn
