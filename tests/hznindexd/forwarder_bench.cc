// Cost and throughput of hznindexd's blocklist forwarder, as a process in the sandbox:
//   tests/sandbox/run.sh build/<dir>/tests/hznindexd/hznindexd_forwarder_bench [alerts] [hung-alerts [disk-dir]]
// (with disk-dir, the day's files of every part go to that directory on a disk, where a flush
// costs what it costs on a host, rather than to the sandbox's memory filesystem)
// 1. with the stand-in peer reading as fast as it can, in one daemon run: after a warm-up, three
//    pairs of rounds of `alerts` alerts each, one whose alerts do not qualify (the forwarder sends
//    nothing) and one whose alerts all do; the sustained indexing rate of each side, their ratio,
//    and the rate at which requests reach the peer. A round's lines are written at once and its
//    rate comes from the daemon's own figures for its reading passes (lines and time): a clock
//    around the whole round would also count the wait for the reader's next look at the file, up
//    to a second, which falls differently on the two rounds of a pair;
// 2. the delay from an appended alert to its request at the peer, at a steady 1,000 alerts/s;
// 3. with hung-alerts > 0, a peer that stops reading: resident memory every 250,000 qualifying
//    alerts (the day's files on disk-dir when given).
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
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

std::string Lines(size_t from, size_t to, int level) {
  std::string data;
  for (size_t i = from; i < to; ++i) {
    data += Line(i, level);
    data += '\n';
  }
  return data;
}

void Append(Ossec& ossec, size_t from, size_t to, int level) {
  for (size_t at = from; at < to; at += 2500) ossec.Append(Lines(at, std::min(to, at + 2500), level));
}

// Go's form of a duration, as the daemon logs it ("1.5s", "850.25ms", "1m2.5s").
double DurationSeconds(std::string_view d) {
  static const std::pair<std::string_view, double> kUnits[] = {
      {"ns", 1e-9}, {"\xC2\xB5s", 1e-6}, {"us", 1e-6}, {"ms", 1e-3}, {"s", 1}, {"m", 60}, {"h", 3600}};
  double total = 0;
  while (!d.empty()) {
    size_t digits = 0;
    while (digits < d.size() && (std::isdigit(static_cast<unsigned char>(d[digits])) || d[digits] == '.'))
      ++digits;
    const double v = std::stod(std::string(d.substr(0, digits)));
    d.remove_prefix(digits);
    bool known = false;
    for (const auto& [unit, scale] : kUnits) {
      if (d.substr(0, unit.size()) == unit) {
        total += v * scale;
        d.remove_prefix(unit.size());
        known = true;
        break;
      }
    }
    if (!known) return -1;
  }
  return total;
}

// The daemon's reading passes logged from `log_from` on: lines and seconds.
std::pair<uint64_t, double> Passes(size_t log_from) {
  const std::string log = DaemonLog();
  const std::string mark = "native.Reader:" + kDay + ":";
  uint64_t lines = 0;
  double seconds = 0;
  for (size_t at = log.find(mark, log_from); at != std::string::npos; at = log.find(mark, at + 1)) {
    const std::string_view line(log.data() + at + mark.size(),
                                log.find('\n', at) - at - mark.size());
    const size_t in = line.find(" bytes in ");
    if (line.find(" lines, ") == std::string_view::npos || in == std::string_view::npos) continue;
    lines += std::stoull(std::string(line.substr(0, line.find(' '))));
    seconds += DurationSeconds(line.substr(in + 10));
  }
  return {lines, seconds};
}

// A round: `n` alerts of `level` written at once, waited for until all are indexed and the
// pass that indexed them logged its figures; the sustained rate of those passes.
double Round(Ossec& ossec, size_t from, size_t n, int level) {
  const std::string data = Lines(from, from + n, level);
  const size_t log_from = DaemonLog().size();
  ossec.Append(data);
  WaitFor([&] { return DayEntries(kDay) >= from + n; }, 3600s);
  std::pair<uint64_t, double> passes;
  WaitFor([&] { return (passes = Passes(log_from)).first >= n; }, 30s);
  return passes.first / passes.second;
}

// Time until the peer has read `total` requests (or its count stays put for 2 s); the rate from
// the first request read to the last.
double ForwardRate(const Peer& peer, uint64_t before, uint64_t total) {
  uint64_t last = before, first_seen = 0;
  Clock::time_point first_at{}, last_change = Clock::now();
  while (Clock::now() - last_change < 2s) {
    const uint64_t c = peer.Count();
    if (c != last) {
      if (first_at == Clock::time_point{}) {
        first_at = Clock::now();
        first_seen = c;
      }
      last = c;
      last_change = Clock::now();
    }
    if (c >= total) break;
    std::this_thread::sleep_for(2ms);
  }
  if (last <= first_seen) return 0;
  return (last - first_seen) / Seconds(last_change - first_at);
}

void Setup() {
  FreshTrees();
  std::filesystem::create_directories("/var/hzn/data");
  hzn_testing::WriteUsersFile(
      hzn_typedef::kUsersFilePath, hzn_typedef::kUsersKeyPath,
      hzn_testing::UsersJSON(R"({"id":"u0","username":"system","group_id":"g1"})"));
}

constexpr int kPairs = 3;

// The delay from an appended alert to its request at the peer, at a steady 1,000 qualifying
// alerts/s: 10 lines every 10 ms for 10 s.
void Delay(Ossec& ossec, const Peer& peer, size_t from) {
  std::vector<Clock::time_point> sent;
  std::vector<double> delays;
  const uint64_t base = peer.Count();
  uint64_t seen = base;
  const auto start = Clock::now();
  for (int tick = 0; tick < 1000 || seen < base + sent.size(); ++tick) {
    std::this_thread::sleep_until(start + tick * 10ms);
    if (tick < 1000) {
      ossec.Append(Lines(from + sent.size(), from + sent.size() + 10, 10));
      for (int k = 0; k < 10; ++k) sent.push_back(Clock::now());
    }
    const uint64_t now_seen = std::min<uint64_t>(peer.Count(), base + sent.size());
    for (; seen < now_seen; ++seen) delays.push_back(Seconds(Clock::now() - sent[seen - base]));
    if (tick > 4000) break;
  }
  std::sort(delays.begin(), delays.end());
  if (!delays.empty())
    std::printf("delay from alert to request at 1000 alerts/s: median %.3f s, p99 %.3f s, max %.3f s "
                "(%zu requests)\n", delays[delays.size() / 2], delays[delays.size() * 99 / 100],
                delays.back(), delays.size());
}

void Rates(size_t n, const std::string& disk_dir) {
  Setup();
  if (!BindIndexDir(disk_dir)) return;
  Ossec ossec;
  ossec.OpenDay(kDay);
  Peer peer;
  peer.Start({"--count"});
  Daemon daemon;
  daemon.Start();
  WaitFor([] { return DaemonLog().find("socket connected") != std::string::npos; }, 30s);
  std::this_thread::sleep_for(1500ms);

  // Warm-up, both paths: the first round after the start would otherwise carry the daemon's
  // start-up costs (first touches of its buffers, the allocator's growth).
  const size_t warm = std::max<size_t>(n / 5, 1000);
  Round(ossec, 0, warm / 2, 5);
  Round(ossec, warm / 2, warm / 2, 10);
  ForwardRate(peer, 0, warm / 2);

  // Rounds without and with forwarding take turns, each pair after the peer has read every
  // request of the one before, so that a slow moment of the machine does not fall on one side only.
  size_t at = warm / 2 * 2;
  double off_s = 0, on_s = 0, forwarded = 0;
  uint64_t sent = peer.Count();
  const uint64_t sent_before = sent;
  for (int pair = 1; pair <= kPairs; ++pair) {
    const double off = Round(ossec, at, n, 5);
    const double on = Round(ossec, at + n, n, 10);
    at += 2 * n;
    const double fwd = ForwardRate(peer, sent, sent + n);
    sent = peer.Count();
    std::printf("round %d: forwarder idle %.0f alerts/s, every alert forwarded %.0f alerts/s (%.2f), "
                "%.0f requests/s reach the peer\n",
                pair, off, on, on / off, fwd);
    off_s += n / off;
    on_s += n / on;
    forwarded += fwd / kPairs;
  }
  const double off = kPairs * n / off_s, on = kPairs * n / on_s;
  std::printf("sustained indexing, forwarder idle (level 5): %.0f alerts/s\n", off);
  std::printf("sustained indexing, every alert forwarded (level 10): %.0f alerts/s\n", on);
  std::printf("ratio on/off: %.2f\n", on / off);
  std::printf("requests received by the peer: %llu of %zu, %.0f requests/s\n",
              static_cast<unsigned long long>(peer.Count() - sent_before), kPairs * n, forwarded);
  const std::string log = DaemonLog();
  for (size_t at = 0; (at = log.find("requests dropped", at)) != std::string::npos; ++at) {
    const size_t bol = log.rfind('\n', at) + 1;
    std::printf("log: %s\n", log.substr(bol, log.find('\n', at) - bol).c_str());
  }
  Delay(ossec, peer, at);
  std::printf("exit status %d\n", daemon.Stop(15));
  if (!disk_dir.empty()) ::umount("/var/hzn/data/index");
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
  Rates(n, disk_dir);
  if (hung > 0) HungPeer(hung, disk_dir);
  return 0;
}
