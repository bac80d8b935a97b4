// hznindexd: indexes the day's OSSEC alerts live until SIGINT, SIGTERM, SIGHUP or SIGQUIT (each an
// orderly stop), opens each new day shortly after midnight and has the previous day's index
// rebuilt at night. It takes no arguments.
#include <pthread.h>
#include <signal.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "cmd/hznindexd/common/context.h"
#include "cmd/hznindexd/common/log.h"
#include "cmd/hznindexd/hzn/blocklist.h"
#include "cmd/hznindexd/hzn/day.h"
#include "cmd/hznindexd/hzn/indexer.h"
#include "cmd/hznindexd/hzn/schedule.h"
#include "cmd/hznindexd/hzn/summary.h"
#include "hzn/hzn_config/config.h"
#include "kx_startup/startup.h"

int main() {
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

  // None of its values is used yet; what is wrong with the file is said once the log is open.
  hzn_config::THZNConfig config;
  std::vector<std::string> config_said;
  const kx::Error config_err = config.InitQuick(
      hzn_config::kConfigPath, [&](int, const std::string& text) { config_said.push_back(text); });

  auto opened = hznindexd_common::Log::Open(hznindexd_common::kLogPath);
  if (!opened.ok()) return 1;
  const std::shared_ptr<hznindexd_common::Log> le = *opened;

  std::thread signals([&stop_signals, ctx] {
    int sig = 0;
    while (sigwait(&stop_signals, &sig) != 0) {
    }
    ctx->Cancel();
  });

  le->Print(std::string(40, '-'));
  for (const std::string& text : config_said) le->Print(text);
  if (config_err) le->Print("hznindexd:error:settings not used: " + config_err.text());
  le->Print("init native indexing");
  const hznindexd_hzn::SystemClock clock;
  hznindexd_hzn::Indexer ix(le);
  hznindexd_hzn::AddDay(ix, le, hznindexd_hzn::DayName(kx::Civil(clock.Now())));
  // The agent last-seen, file-integrity and blocklist writers join here, in this order, after
  // the live index writer, so that they only see an entry once its line is copied.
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
  signals.join();
  ix.Close();
  le->Close();
  return 0;
}
