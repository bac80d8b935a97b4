/*
 * Checks, without starting the program, which command lines select force mode and how a mean of
 * durations is rounded.
 */
#include "bin/hzn_indexdiag_core/diag.h"

#include <gtest/gtest.h>

namespace hzn_indexdiag_core {
namespace {

TEST(ForceMode, CommandLines) {
  struct Case {
    std::vector<std::string> args;
    bool force;
  };
  // Flag names are case-sensitive and need a dash, so neither -F nor a bare f forces.
  const Case cases[] = {
      {{"hzn_indexdiag"}, false},
      {{"hzn_indexdiag", "-f"}, true},
      {{"hzn_indexdiag", "--force"}, true},
      {{"hzn_indexdiag", "-force", "now"}, true},
      {{"hzn_indexdiag", "-v", "-f"}, true},
      {{"hzn_indexdiag", "f"}, false},
      {{"hzn_indexdiag", "-F"}, false},
      // A grammar error anywhere turns the whole line into a help request.
      {{"hzn_indexdiag", "-f", "-debug"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(ForceMode(hzn_common::CLIParse(c.args)), c.force);
  }
}

TEST(MeanDurations, CutToWholeNanoseconds) {
  TDurations d;
  // With no durations added the mean is 0.
  EXPECT_EQ(MeanDurations(d), 0);
  d.Add(10);
  d.Add(11);
  d.Add(11);
  // The sum 32 over 3 is 10.67; rounding to nearest would give 11.
  EXPECT_EQ(MeanDurations(d), 10);
}

}  // namespace
}  // namespace hzn_indexdiag_core
