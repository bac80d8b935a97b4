// Throughput, delay and memory of hznindexd as a process, against the bare simdjson parse of the
// same alert lines. Runs inside the sandbox (it works on the fixed trees):
//   tests/sandbox/run.sh build/<dir>/tests/hznindexd/hznindexd_bench [lines] [rss-lines rss-dir]
// 1. the sustained rate: `lines` alerts appended as fast as possible, timed until the last entry
//    is in the index, as a ratio of the parse rate;
// 2. the delay from an appended line to its entry at a steady 1,000 alerts/s for 20 s;
// 3. with rss-lines > 0: resident memory every 1,000,000 alerts while rss-lines are indexed, the
//    day's files on the disk directory rss-dir. With rss-lines 0 and an rss-dir, the day's files
//    of 1 and 2 go to that disk directory instead (where a flush costs what it does on a host).
#include <simdjson.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/hznindexd/hzn/day.h"
#include "tests/hznindexd/support.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace hznindexd_e2e;

constexpr int64_t kNoon = 1714564800;  // 2024-05-01 12:00:00 UTC
const std::string kDay = "20240501";

// A thousand sources, as a busy host sees them; the country of each is looked up once.
std::string Line(size_t i) {
  return AlertLine(kNoon + static_cast<int64_t>(i % 36000), static_cast<int>(i), "5710",
                   "203.0." + std::to_string(i % 1000 / 250) + "." + std::to_string(i % 250 + 1));
}

// The country database of the test data, when there is one, where the daemon looks for it.
void PlaceCountryDatabase() {
  const char* dir = std::getenv("HZN_TESTDATA");
  const std::string from = std::string(dir ? dir : "/var/cache/hzn-testdata") + "/GeoLite2-Country.mmdb";
  std::error_code ec;
  std::filesystem::create_directories("/var/hzn/data", ec);
  std::filesystem::copy_file(from, "/var/hzn/data/GeoLite2-Country.mmdb", ec);
  std::printf("country database: %s\n", ec ? "none" : from.c_str());
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

size_t ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  return 0;
}

double ParseRate(const std::vector<std::string>& lines) {
  simdjson::dom::parser parser;
  std::vector<simdjson::padded_string> padded;
  padded.reserve(lines.size());
  for (const auto& l : lines) padded.emplace_back(l);
  size_t ok = 0;
  const auto start = Clock::now();
  for (const auto& p : padded) ok += parser.parse(p).error() == simdjson::SUCCESS;
  const double s = Seconds(Clock::now() - start);
  if (ok != lines.size()) std::fprintf(stderr, "parse failures: %zu\n", lines.size() - ok);
  return static_cast<double>(lines.size()) / s;
}

// Appends lines in chunks of about 1 MiB through alerts.json.
void AppendAll(Ossec& ossec, const std::vector<std::string>& lines, size_t from, size_t to) {
  std::string chunk;
  for (size_t i = from; i < to; ++i) {
    chunk += lines[i];
    chunk += '\n';
    if (chunk.size() >= (1 << 20)) ossec.Append(std::exchange(chunk, {}));
  }
  if (!chunk.empty()) ossec.Append(chunk);
}

// Lines the reader passed after their second refusal: none, as long as the disk takes the copy.
size_t PassedLines() {
  const std::string log = DaemonLog();
  size_t n = 0;
  for (size_t at = log.find("handler not ok"); at != std::string::npos; at = log.find("handler not ok", at + 1)) ++n;
  return n;
}

// Resident memory every 1,000,000 alerts while `total` alerts are indexed. The day's copy and
// index grow by gigabytes, so they go to `disk_dir` (bound over the index directory) rather than
// the sandbox's memory filesystem; the alert file is emptied after each million.
void MemoryOverALongDay(size_t total, const std::string& disk_dir) {
  FreshTrees();
  PlaceCountryDatabase();
  if (!BindIndexDir(disk_dir)) return;
  Ossec ossec;
  ossec.OpenDay(kDay);
  Daemon daemon;
  daemon.Start("2024-05-01 12:00:00");
  WaitFor([] { return DaemonLog().find("native.Reader:" + kDay + ":start") != std::string::npos; }, 30s);
  std::printf("resident memory: %zu KiB at the start\n", ResidentKiB(daemon.Pid()));
  const size_t step = 1000000;
  std::vector<std::string> batch;
  for (size_t done = 0; done < total; done += step) {
    batch.clear();
    for (size_t i = 0; i < step; ++i)
      batch.push_back(Line(done + i));
    AppendAll(ossec, batch, 0, batch.size());
    WaitFor([&] { return DayEntries(kDay) >= done + step; }, 3600s);
    std::printf("resident memory: %zu KiB after %zu alerts\n", ResidentKiB(daemon.Pid()),
                DayEntries(kDay));
    std::fflush(stdout);
    std::this_thread::sleep_for(1500ms);  // the reader is at the end of the file
    std::ofstream(hznindexd_hzn::DayFile(kDay), std::ios::trunc).close();
    std::this_thread::sleep_for(1500ms);  // and has seen it emptied
  }
  std::printf("lines passed after a refusal: %zu\n", PassedLines());
  std::printf("exit status %d\n", daemon.Stop(15));
  if (!disk_dir.empty()) ::umount("/var/hzn/data/index");
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::stoul(argv[1]) : 1000000;
  const size_t rss_n = argc > 2 ? std::stoul(argv[2]) : 0;
  const std::string rss_dir = argc > 3 ? argv[3] : "";
  FreshTrees();
  PlaceCountryDatabase();
  // Without rss-lines, an rss-dir puts the day's files of the runs below on that disk.
  const bool on_disk = rss_n == 0 && !rss_dir.empty();
  if (on_disk && !BindIndexDir(rss_dir)) return 1;
  Ossec ossec;
  ossec.OpenDay(kDay);

  std::vector<std::string> lines;
  lines.reserve(n);
  size_t bytes = 0;
  for (size_t i = 0; i < n; ++i) {
    lines.push_back(Line(i));
    bytes += lines.back().size() + 1;
  }
  // The best of three, as the daemon's own passes run on a warm machine too.
  const double parse = std::max({ParseRate(lines), ParseRate(lines), ParseRate(lines)});
  std::printf("lines: %zu (%.1f MB, %.0f bytes each)\n", n, bytes / 1e6, double(bytes) / n);
  std::printf("simdjson parse: %.0f alerts/s\n", parse);

  Daemon daemon;
  daemon.Start("2024-05-01 12:00:00");
  WaitFor([] { return DaemonLog().find("native.Reader:" + kDay + ":start") != std::string::npos; }, 30s);
  std::this_thread::sleep_for(1500ms);

  // 1. Sustained rate.
  const auto start = Clock::now();
  AppendAll(ossec, lines, 0, n);
  const double appended = Seconds(Clock::now() - start);
  WaitFor([&] { return DayEntries(kDay) >= n; }, 3600s);
  const double took = Seconds(Clock::now() - start);
  const double rate = static_cast<double>(n) / took;
  std::printf("appended in %.2f s; indexed in %.2f s: %.0f alerts/s = %.2f x parse\n", appended,
              took, rate, rate / parse);
  // The reader's own passes, without the wait for its next poll.
  const std::string log = DaemonLog();
  double pass_s = 0;
  size_t pass_lines = 0;
  for (size_t at = 0; (at = log.find("native.Reader:" + kDay + ":", at)) != std::string::npos; ++at) {
    unsigned long long got = 0;
    double t = 0;
    char unit[8] = {};
    if (std::sscanf(log.c_str() + at, "native.Reader:%*[0-9]:%llu lines, %*u bytes in %lf%7s", &got, &t, unit) == 3) {
      pass_lines += got;
      pass_s += std::string(unit) == "s" ? t : std::string(unit) == "ms" ? t / 1e3 : t / 1e6;
    }
  }
  if (pass_s > 0)
    std::printf("reader passes: %zu alerts in %.2f s: %.0f alerts/s = %.2f x parse\n", pass_lines,
                pass_s, pass_lines / pass_s, pass_lines / pass_s / parse);

  // 2. Delay at a steady 1,000 alerts/s: 10 lines every 10 ms for 20 s.
  std::vector<Clock::time_point> sent;
  std::vector<double> delays;
  size_t base = DayEntries(kDay), seen = base;
  const auto steady_start = Clock::now();
  for (int tick = 0; tick < 2000 || seen < base + sent.size(); ++tick) {
    const auto due = steady_start + tick * 10ms;
    std::this_thread::sleep_until(due);
    if (tick < 2000) {
      std::string chunk;
      for (int k = 0; k < 10; ++k) {
        chunk += Line(n + sent.size()) + "\n";
        sent.push_back(Clock::now());
      }
      ossec.Append(chunk);
    }
    const size_t now_seen = DayEntries(kDay);
    for (; seen < now_seen; ++seen) delays.push_back(Seconds(Clock::now() - sent[seen - base]));
    if (tick > 5000) break;
  }
  std::sort(delays.begin(), delays.end());
  if (!delays.empty())
    std::printf("delay at 1000 alerts/s: median %.2f s, p99 %.2f s, max %.2f s (%zu alerts)\n",
                delays[delays.size() / 2], delays[delays.size() * 99 / 100], delays.back(),
                delays.size());

  std::printf("lines passed after a refusal: %zu\n", PassedLines());
  std::printf("exit status %d\n", daemon.Stop(15));
  if (on_disk) ::umount("/var/hzn/data/index");
  if (rss_n > 0) MemoryOverALongDay(rss_n, rss_dir);
  return 0;
}
