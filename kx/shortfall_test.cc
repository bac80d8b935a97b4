#include "kx/shortfall.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <csignal>

#include <cstdio>
#include <functional>
#include <future>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <boost/system/system_error.hpp>

#include "tests/support/no_thread_starts.h"

namespace kx {
namespace {

using hzn_testing::NoThreadStarts;

const char kOutOfMemory[] = "^prog: out of memory, ending now\n$";
const char kNoThread[] =
    "^prog: cannot start a thread \\(resource temporarily unavailable\\), ending now\n$";

// Runs `f` where an exception that leaves it reaches no handler, as one that leaves main does.
void Uncaught(const std::function<void()>& f) noexcept { f(); }

struct Case {
  const char* name;
  std::function<void()> run;
  const char* line;
};

// Each case runs in a child of its own, with the ending installed as a program installs it.
TEST(ShortfallTest, EndsWithTheProgramsOwnLineAndStatus) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Case cases[] = {
      {"allocation failed", [] { std::get_new_handler()(); }, kOutOfMemory},
      {"bad_alloc reaches no handler", [] { throw std::bad_alloc(); }, kOutOfMemory},
      {"bad_alloc in a task of its own",
       [] { std::thread([] { throw std::bad_alloc(); }).join(); }, kOutOfMemory},
      {"std::thread cannot start",
       [] {
         NoThreadStarts none;
         std::thread([] {}).join();
       },
       kNoThread},
      {"std::async cannot start",
       [] {
         NoThreadStarts none;
         std::async(std::launch::async, [] {}).get();
       },
       kNoThread},
      {"Asio's thread cannot start",
       [] {
         throw boost::system::system_error(EAGAIN, boost::system::system_category(), "thread");
       },
       kNoThread},
      {"a handler of every exception meets a thread that cannot start",
       [] {
         try {
           NoThreadStarts none;
           std::thread([] {}).join();
         } catch (...) {
           EndIfShortfall();
         }
         std::fputs("went on\n", stderr);
         std::_Exit(0);
       },
       kNoThread},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          InstallShortfallEnd("prog");
          Uncaught(c.run);
        },
        ::testing::ExitedWithCode(kShortfallExit), c.line);
  }
}

#if !defined(__SANITIZE_ADDRESS__)
// The address sanitizer's allocator reports a failed allocation itself and never returns.
TEST(ShortfallTest, AnAllocationThatFailsEndsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        InstallShortfallEnd("prog");
        volatile size_t huge = size_t{1} << 50;
        char* p = new char[huge];
        p[0] = 1;
      },
      ::testing::ExitedWithCode(kShortfallExit), kOutOfMemory);
}
#endif

// Any other exception is a fault, not a shortage: a handler of every exception goes on, and one
// that reaches no handler ends the program as the runtime ends it.
TEST(ShortfallTest, OtherExceptionsAreLeftAsTheyWere) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::function<void()> thrown[] = {
      [] { throw std::runtime_error("other"); },
      [] { throw std::system_error(std::make_error_code(std::errc::invalid_argument)); },
      [] { throw std::bad_array_new_length(); },
  };
  for (const auto& run : thrown) {
    bool went_on = false;
    try {
      run();
    } catch (...) {
      EndIfShortfall();
      went_on = true;
    }
    EXPECT_TRUE(went_on);
    EXPECT_EXIT(
        {
          InstallShortfallEnd("prog");
          Uncaught(run);
        },
        ::testing::KilledBySignal(SIGABRT), "terminate called after throwing an instance of");
  }
}

TEST(ShortfallTest, ReasonIsTheLowerCaseErrnoText) {
  EXPECT_EQ(ShortfallReason(EAGAIN), "resource temporarily unavailable");
  EXPECT_EQ(ShortfallReason(ENOMEM), "cannot allocate memory");
}

}  // namespace
}  // namespace kx
