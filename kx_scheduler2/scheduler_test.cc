/*
 * Checks the grammar of timing texts and the registry of jobs. The first test runs TimingParse
 * over a table of accepted and rejected texts and compares the form and groups. The second
 * registers jobs, some with an identifier already in use, and looks at a copy of the list, at a
 * counter that the bodies would raise, and at the JSON of one job.
 */
#include "kx_scheduler2/scheduler.h"

#include <gtest/gtest.h>

namespace kx_scheduler2 {
namespace {

TEST(Timing, Forms) {
  using F = TimingForm;
  struct Case {
    const char* text;
    std::optional<F> form;
    std::vector<std::string> groups;
  };
  // Groups keep the letter case of the text. "every 1 day at 0:0" fails because minutes need two
  // digits, and "123rd minute of every hour" gives 23 because the pattern takes at most two digits
  // and may start at the second one.
  const Case cases[] = {
      {"every 1 day at 00:00", F::kDaysAt, {"1", "day", "00", "00"}},
      {"Every 2 Weeks at 7:30", F::kDaysAt, {"2", "Weeks", "7", "30"}},
      {"every 3 months at 23:59", F::kDaysAt, {"3", "months", "23", "59"}},
      {"5th minute of every hour", F::kMinuteOfHour, {"5", "th"}},
      {"21ST MINUTE OF EVERY HOUR", F::kMinuteOfHour, {"21", "ST"}},
      {"every 10 seconds", F::kInterval, {"10", "seconds"}},
      {"every 1 minute", F::kInterval, {"1", "minute"}},
      {"every 6 hours", F::kInterval, {"6", "hours"}},
      {"every monday at 12:30", F::kWeekdayAt, {"monday", "12", "30"}},
      {"every Sunday at 1:05", F::kWeekdayAt, {"Sunday", "1", "05"}},
      {"every 1st of the month at 03:00", F::kDayOfMonthAt, {"1", "st", "03", "00"}},
      {"every 22nd of march at 4:00", F::kDayOfNamedMonthAt, {"22", "nd", "march", "4", "00"}},
      {"on the minute", F::kClockMark, {"minute"}},
      {"On The QuarterHour", F::kClockMark, {"QuarterHour"}},
      {"on the halfhour", F::kClockMark, {"halfhour"}},
      // The patterns are not anchored: surrounding text does not stop a match.
      {"run every 5 minutes please", F::kInterval, {"5", "minutes"}},
      {"every day at 00:00", std::nullopt, {}},
      {"every 1 day at 0:0", std::nullopt, {}},
      {"every 1 fortnight", std::nullopt, {}},
      {"every funday at 10:00", std::nullopt, {}},
      {"123rd minute of every hour", F::kMinuteOfHour, {"23", "rd"}},
      {"on the second", std::nullopt, {}},
      {"", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = TimingParse(c.text);
    // Must stop the test on a mismatch, since c.form is read below once t holds a value.
    ASSERT_EQ(t.has_value(), c.form.has_value());
    if (!t) continue;
    EXPECT_EQ(t->Form, *c.form);
    EXPECT_EQ(t->Groups, c.groups);
  }
}

TEST(Registry, JobCreate) {
  TScheduler s;
  int runs = 0;
  auto body = [&runs] { ++runs; };
  s.JobCreate("id-1", "nightly_recaptcha_clear", body, nullptr, {}, false, true,
              "every 1 day at 00:00");
  // The identifier is taken, so this call changes nothing; jobs[0] must keep the first name,
  // timing and flags.
  s.JobCreate("id-1", "other", body, nullptr, {}, true, false, "on the minute");
  // A repeated name is allowed, and so is a timing text that has no form.
  s.JobCreate("id-2", "nightly_recaptcha_clear", body, nullptr, {}, false, true, "not a timing");
  // uuidgen missing gives the empty identifier, which registers like any other.
  s.JobCreate("", "no-id", body, nullptr, {}, false, false, "every 1 hour");
  s.JobCreate("", "no-id-again", body, nullptr, {}, false, false, "every 1 hour");

  const auto jobs = s.JobsCopy();
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs[0].Id, "id-1");
  EXPECT_EQ(jobs[0].Name, "nightly_recaptcha_clear");
  EXPECT_EQ(jobs[0].timing, "every 1 day at 00:00");
  EXPECT_FALSE(jobs[0].runOnStart);
  EXPECT_TRUE(jobs[0].doLog);
  EXPECT_FALSE(jobs[0].IsActive || jobs[0].IsQueued || jobs[0].IsRunning);
  EXPECT_TRUE(jobs[0].TimeNext.IsZero());
  EXPECT_EQ(jobs[1].Id, "id-2");
  EXPECT_EQ(jobs[1].timing, "not a timing");
  EXPECT_EQ(jobs[2].Id, "");
  EXPECT_EQ(jobs[2].Name, "no-id");
  // Registering never runs a body.
  EXPECT_EQ(runs, 0);
  // Just the five fields named for JSON appear; the timing text and flags stay out, and unset
  // times are written as year 1.
  EXPECT_EQ(kx::json::Marshal(jobs[2]),
            R"({"id":"","name":"no-id","timing_interval":0,"time_next":"0001-01-01T00:00:00Z",)"
            R"("time_last":"0001-01-01T00:00:00Z"})");
}

}  // namespace
}  // namespace kx_scheduler2
