// Cost and throughput of hznindexd's blocklist forwarder, as a process in the sandbox:
//   tests/sandbox/run.sh build/<dir>/tests/hznindexd/hznindexd_forwarder_bench [alerts] [hung-alerts [disk-dir]]
// 1. with the stand-in peer reading as fast as it can, in one daemon run: the indexing rate of
//    `alerts` alerts that do not qualify (the forwarder sends nothing), then of as many that do;
//    their ratio, and the rate at which requests reach the peer;
// 2. with hung-alerts > 0, a peer that stops reading: resident memory every 250,000 qualifying
//    alerts (the day's files on disk-dir when given).
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cmd/hznindexd/hzn/day.h"
#include "kx/go.h"
#include "hzn/hzn_typedef/users_file.h"
#include "tests/hznindexd/support.h"
#include "tests/support/users_file.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace hznindexd_e2e;

// The daemon runs on the real clock (a preloaded fake clock would slow every deadline check of the
// sender), so the day is today's, in UTC as the daemon sees it.
const std::string kDay = [] {
  setenv("TZ", "UTC", 1);
  return hznindexd_hzn::DayName(kx::Civil(kx::Now()));
}();

std::string Line(size_t n, int level) {
  return fmt::format(
      R"({{"timestamp":"2024-05-01T12:00:00.000+0000","rule":{{"level":{},"description":"sshd: authentication failed.","id":"5710","firedtimes":3,"groups":["syslog","sshd"]}},"agent":{{"id":"001","name":"web1","ip":"10.0.0.1"}},"manager":{{"name":"hub"}},"id":"1714564800.{}","full_log":"Failed password for invalid user admin from 203.0.{}.{} port 4000 ssh2","srcip":"203.0.{}.{}","location":"/var/log/auth.log"}})",
      level, n, n % 1000 / 250, n % 250 + 1, n % 1000 / 250, n % 250 + 1);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

size_t ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  return 0;
}

void Append(Ossec& ossec, size_t from, size_t to, int level) {
  std::string chunk;
  for (size_t i = from; i < to; ++i) {
    chunk += Line(i, level);
    chunk += '\n';
    if (chunk.size() >= (1 << 20)) ossec.Append(std::exchange(chunk, {}));
  }
  if (!chunk.empty()) ossec.Append(chunk);
}

void Setup() {
  FreshTrees();
  std::filesystem::create_directories("/var/hzn/data");
  hzn_testing::WriteUsersFile(
      hzn_typedef::kUsersFilePath, hzn_typedef::kUsersKeyPath,
      hzn_testing::UsersJSON(R"({"id":"u0","username":"system","group_id":"g1"})"));
}

void Rates(size_t n) {
  Setup();
  Ossec ossec;
  ossec.OpenDay(kDay);
  Peer peer;
  peer.Start({"--count"});
  Daemon daemon;
  daemon.Start();
  WaitFor([] { return DaemonLog().find("socket connected") != std::string::npos; }, 30s);
  std::this_thread::sleep_for(1500ms);

  auto t0 = Clock::now();
  Append(ossec, 0, n, 5);
  WaitFor([&] { return DayEntries(kDay) >= n; }, 3600s);
  const double off = n / Seconds(Clock::now() - t0);

  t0 = Clock::now();
  Append(ossec, n, 2 * n, 10);
  WaitFor([&] { return DayEntries(kDay) >= 2 * n; }, 3600s);
  const double on = n / Seconds(Clock::now() - t0);
  // Forwarding ends when the peer's count stops growing.
  uint64_t last = 0;
  Clock::time_point last_change = Clock::now();
  while (Clock::now() - last_change < 1s) {
    const uint64_t c = peer.Count();
    if (c != last) {
      last = c;
      last_change = Clock::now();
    }
    if (c >= n) break;
    std::this_thread::sleep_for(10ms);
  }
  const double forwarded_s = Seconds(last_change - t0);
  std::printf("indexing, forwarder idle (level 5): %.0f alerts/s\n", off);
  std::printf("indexing, every alert forwarded (level 10): %.0f alerts/s\n", on);
  std::printf("ratio on/off: %.2f\n", on / off);
  std::printf("requests received by the peer: %llu of %zu in %.2f s: %.0f requests/s\n",
              static_cast<unsigned long long>(last), n, forwarded_s, last / forwarded_s);
  const std::string log = DaemonLog();
  for (size_t at = 0; (at = log.find("requests dropped", at)) != std::string::npos; ++at) {
    const size_t bol = log.rfind('\n', at) + 1;
    std::printf("log: %s\n", log.substr(bol, log.find('\n', at) - bol).c_str());
  }
  std::printf("exit status %d\n", daemon.Stop(15));
}

void HungPeer(size_t total, const std::string& disk_dir) {
  Setup();
  if (!BindIndexDir(disk_dir)) return;
  Ossec ossec;
  ossec.OpenDay(kDay);
  Peer peer;
  peer.Start({"--hang"});
  Daemon daemon;
  daemon.Start();
  WaitFor([] { return DaemonLog().find("socket connected") != std::string::npos; }, 30s);
  std::this_thread::sleep_for(1500ms);
  std::printf("hung peer: resident memory %zu KiB at the start\n", ResidentKiB(daemon.Pid()));
  const size_t step = 250000;
  for (size_t done = 0; done < total; done += step) {
    Append(ossec, done, done + step, 10);
    WaitFor([&] { return DayEntries(kDay) >= done + step; }, 3600s);
    std::printf("hung peer: resident memory %zu KiB after %zu alerts\n", ResidentKiB(daemon.Pid()),
                DayEntries(kDay));
    std::fflush(stdout);
    std::this_thread::sleep_for(1500ms);
    std::ofstream(hznindexd_hzn::DayFile(kDay), std::ios::trunc).close();
    std::this_thread::sleep_for(1500ms);
  }
  const auto stop = Clock::now();
  const int status = daemon.Stop(15);
  std::printf("exit status %d after %.2f s\n", status, Seconds(Clock::now() - stop));
  if (!disk_dir.empty()) ::umount("/var/hzn/data/index");
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::stoul(argv[1]) : 100000;
  const size_t hung = argc > 2 ? std::stoul(argv[2]) : 0;
  const std::string disk_dir = argc > 3 ? argv[3] : "";
  Rates(n);
  if (hung > 0) HungPeer(hung, disk_dir);
  return 0;
}
