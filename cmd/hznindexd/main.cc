// hznindexd: indexes the day's OSSEC alerts live until SIGINT, SIGTERM, SIGHUP or SIGQUIT (each an
// orderly stop), opens each new day shortly after midnight and has the previous day's index
// rebuilt at night. It takes no arguments. One daemon at a time: a second one started while one
// runs ends at once with status 1, saying so on standard error and in the log.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cmd/hznindexd/common/context.h"
#include "cmd/hznindexd/common/log.h"
#include "cmd/hznindexd/hzn/blocklist.h"
#include "cmd/hznindexd/hzn/day.h"
#include "cmd/hznindexd/hzn/indexer.h"
#include "cmd/hznindexd/hzn/schedule.h"
#include "cmd/hznindexd/hzn/summary.h"
#include "cmd/hznindexd/native/writer.h"
#include "hzn/hzn_config/config.h"
#include "kx/go.h"
#include "kx_file/file.h"
#include "kx_geo/geo.h"
#include "kx/shortfall.h"
#include "kx_startup/startup.h"

namespace {

// How long the orderly stop may take before the process ends without it.
constexpr std::chrono::seconds kStopGrace{8};

// Held for the daemon's whole life: a second daemon would index every alert again into the same
// files. Made once (0600), never removed; the lock goes with the process however it ends.
constexpr char kRunLockPath[] = "/var/hzn/data/hznindexd.lock";

// The run lock's descriptor; otherwise why this daemon does not start.
kx::Result<int> take_run_lock() {
  // Made as the index writer makes its directory below it.
  (void)kx_file::MkdirAll("/var/hzn/data", 0755);
  kx::Result<int> fd = kx_file::FileOpen(kRunLockPath, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (!fd.ok())
    return kx::Err("hznindexd: run lock not taken (" + fd.error().text() + "), not started");
  kx_file::TFd lock(*fd);
  kx::Result<bool> taken =
      kx_file::FileLock(lock.get(), kRunLockPath, std::chrono::milliseconds{0});
  if (!taken.ok())
    return kx::Err("hznindexd: run lock not taken (" + taken.error().text() + "), not started");
  if (!*taken)
    return kx::Err(fmt::format("hznindexd: another hznindexd runs (it holds {}), not started",
                               kRunLockPath));
  return lock.release();
}

// Files of an earlier version, made wider than they are now, are brought to the daemon's mode
// at each start: every file of the index directory (line copies, indexes, summaries of every
// day), the agents' last-seen times and the log.
void narrow_derived(hznindexd_common::Log& le) {
  std::vector<std::string> paths = {hznindexd_common::kLogPath, hznindexd_hzn::kAgentLastPath};
  std::error_code ec;
  for (std::filesystem::directory_iterator it(hznindexd_native::kIndexDir, ec), end; !ec && it != end;
       it.increment(ec)) {
    // Anything else found there is the writers' to remove and say.
    std::error_code type_ec;
    if (it->is_regular_file(type_ec) && !it->is_symlink(type_ec)) paths.push_back(it->path().string());
  }
  for (const std::string& path : paths) {
    kx::Result<bool> narrowed = kx_file::FileNarrowMode(path, hznindexd_common::kDerivedMode);
    if (!narrowed.ok())
      le.Print(fmt::format("hznindexd:mode:error:{}", narrowed.error().text()));
    else if (*narrowed)
      le.Print(fmt::format("hznindexd:mode:{} narrowed to at most {:04o}", path, hznindexd_common::kDerivedMode));
  }
}

}  // namespace

int main() {
  kx::InstallShortfallEnd("hznindexd");
  // The stop signals are blocked before any task starts, so that every task inherits the mask and
  // only the signal task below takes them; children of the daemon start with an empty mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&stop_signals, sig);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // A peer that goes away must not end the daemon; writes report EPIPE instead.
  ::signal(SIGPIPE, SIG_IGN);
  kx_startup::Init();
  auto ctx = std::make_shared<hznindexd_common::Context>();

  // The product's folders are sound before anything is opened in them; what was mended is said
  // once the log is open.
  const std::vector<std::string> mended = kx_startup::MendFolders();
  // The log comes first, so that everything read after it can be said there; a daemon that has
  // nowhere to write says why on standard error.
  auto opened = hznindexd_common::Log::Open(hznindexd_common::kLogPath);
  if (!opened.ok()) {
    std::fprintf(stderr, "hznindexd: cannot open the log: %s\n", opened.error().text().c_str());
    return 1;
  }
  const std::shared_ptr<hznindexd_common::Log> le = *opened;
  for (const std::string& line : mended) le->Print(line);
  // Before anything else of the daemon's is opened: a second daemon touches no file of the first
  // but the log, which is only ever appended to, where it says why it ends.
  kx::Result<int> lock = take_run_lock();
  if (!lock.ok()) {
    std::fprintf(stderr, "%s\n", lock.error().text().c_str());
    le->Print(lock.error().text());
    le->Close();
    return 1;
  }
  const kx_file::TFd run_lock(*lock);
  narrow_derived(*le);
  // A country database replaced while the daemon runs by one that cannot be used is said here;
  // the entries go on with the last good one.
  kx_geo::SetNoticeFunc([le](const std::string& text) { le->Print("hznindexd:geo:" + text); });
  // The days are the host's local dates: a zone replaced while the daemon runs moves them, and
  // the schedule takes that up at its next tick.
  kx::SetZoneNotice([le](const std::string& text) { le->Print("hznindexd:zone:" + text + ", the days follow it"); });

  // Signals are taken from here on: a stop asked for at any later moment ends the daemon. The
  // orderly stop flushes the writers; should it not end within kStopGrace (a task held by the
  // system), the process ends anyway: what was written is consistent at every moment, and a
  // restart picks up where the files say.
  std::mutex stop_mu;
  std::condition_variable stop_cv;
  bool stop_done = false;
  std::thread signals([&] {
    int sig = 0;
    while (sigwait(&stop_signals, &sig) != 0) {
    }
    ctx->Cancel();
    std::unique_lock lock(stop_mu);
    if (!stop_cv.wait_for(lock, kStopGrace, [&] { return stop_done; })) {
      le->Print(fmt::format("hznindexd: the stop did not end within {}s, ending now", kStopGrace.count()));
      std::_Exit(1);
    }
  });

  le->Print(std::string(40, '-'));
  le->Print("init native indexing");
  hzn_config::THZNConfig config;
  // None of its values is used yet; a settings file that cannot be read is said, and so are the
  // lines it skips, and the indexing goes on.
  if (kx::Error err = config.InitQuick(hzn_config::kConfigPath,
                                       [&](int, const std::string& text) { le->Print(text); }))
    le->Print(fmt::format("hznindexd:settings:{}:error:{}", hzn_config::kConfigPath, err.text()));
  {
    // The readers and writers end with this block, still under the stop's time limit.
    const hznindexd_hzn::SystemClock clock;
    hznindexd_hzn::Indexer ix(le);
    // Before any day's writer opens its files: a swap that a crash cut short is finished or
    // taken back first, whatever its day.
    hznindexd_hzn::FinishSwaps(le);
    // A day rebuilt already (the clock was set back since) is not served again: its index stays
    // the rebuilt one, and the schedule says what is written to it.
    const std::string today = hznindexd_hzn::DayName(kx::Civil(clock.Now()));
    if (!hznindexd_hzn::Rebuilt(today)) hznindexd_hzn::AddDay(ix, le, today);
    // The agent last-seen, file-integrity and blocklist writers join here, in this order, after
    // the live index writer, so that they see only the entries it accepted, each with how far
    // its storing has come: the blocklist writer sends an alert's request once its line is stored.
    ix.WriterAdd(std::make_shared<hznindexd_hzn::AgentLastWriter>(le, clock));
    ix.WriterAdd(std::make_shared<hznindexd_hzn::FIMWriter>(le, clock));
    ix.WriterAdd(std::make_shared<hznindexd_hzn::BlocklistWriter>(le));

    std::promise<void> stopped;
    std::thread stop_watch([&] {
      ctx->Wait();
      le->Print("ctx done");
      ix.Stop(true);
      stopped.set_value();
    });
    ix.Start(ctx);
    hznindexd_hzn::Schedule schedule(ix, le, ctx, clock);
    std::thread ticks([&] { schedule.Run(); });

    stopped.get_future().wait();
    ticks.join();
    stop_watch.join();
    ix.Close();
  }
  {
    std::lock_guard lock(stop_mu);
    stop_done = true;
  }
  stop_cv.notify_all();
  signals.join();
  le->Close();
  return 0;
}
