// Alert decoding throughput over 100,000 alert lines of the kinds the alert log is made of, next
// to the bare DOM parse of the same lines (the floor of any decoding through the parser). Prints
// alerts/s and MB/s for each, and each one's best time over the bare parse at the end.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "hzn/hzn_components/c_ossec/alert.h"

namespace {

// Builds synthetic alert lines and times four ways of reading them, where one benchmark iteration
// is a full pass over the set. The line builders depend only on the index, so every run sees the
// same input. Lines() builds the set once, and the benchmarks and TotalBytes() share it.
// RatioReporter collects times while the benchmarks run and main reads them afterwards, so the
// names looked up there must match the benchmark function names.
constexpr int kLines = 100000;

std::string ip(int i, int base) {
  return std::to_string(base) + "." + std::to_string(51 + i % 3) + "." +
         std::to_string((i / 7) % 256) + "." + std::to_string(i % 256);
}

// Treats the index as seconds of the day and also as milliseconds: 3661 gives 01:01:01.661. Hours
// wrap at 24, so indexes from 86400 on start again at midnight.
std::string stamp(int i) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "2024-03-11T%02d:%02d:%02d.%03d+0000", (i / 3600) % 24,
                (i / 60) % 60, i % 60, i % 1000);
  return buf;
}

// The same source address goes into both full_log and data.srcip. The agent id stays three digits
// long, since a 0 is put before a number from 10 to 99.
std::string sshd(int i) {
  const std::string src = ip(i, 203);
  return R"({"timestamp":")" + stamp(i) +
         R"(","rule":{"level":5,"description":"sshd: authentication failed.","id":"5716","firedtimes":)" +
         std::to_string(i % 40 + 1) +
         R"(,"mail":false,"groups":["syslog","sshd","authentication_failed"],"pci_dss":["10.2.4","10.2.5"],"gpg13":["7.1"],"gdpr":["IV_35.7.d","IV_32.2"]},"agent":{"id":"0)" +
         std::to_string(10 + i % 90) + R"(","name":"db)" + std::to_string(i % 90) +
         R"(","ip":"10.20.0.14"},"manager":{"name":"hub01"},"id":"1710144963.)" +
         std::to_string(2213904 + i * 517) + R"(","full_log":"Mar 11 08:16:02 db02 sshd[)" +
         std::to_string(30000 + i % 5000) + R"(]: Failed password for invalid user admin)" +
         std::to_string(i % 100) + " from " + src + " port " + std::to_string(40000 + i % 20000) +
         R"( ssh2","predecoder":{"program_name":"sshd","timestamp":"Mar 11 08:16:02","hostname":"db02"},"decoder":{"parent":"sshd","name":"sshd"},"data":{"srcip":")" +
         src + R"(","srcport":"51022","srcuser":"admin"},"location":"/var/log/auth.log"})";
}

// Inside the raw string literals a backslash is kept as it is, so \" reaches the parser as a JSON
// escape. This kind therefore also exercises unescaping in full_log.
std::string web(int i) {
  const std::string src = ip(i, 198);
  return R"({"is_waf":true,"timestamp":")" + stamp(i) +
         R"(","web":{"rule_blocked":true,"alert_blocked":false,"ip_disallowed":true},"rule":{"level":6,"description":"SQL injection attempt.","id":"31103","firedtimes":1,"mail":false,"groups":["web","accesslog","attack","sql_injection"],"pci_dss":["6.5","11.4","6.5.1"],"gdpr":["IV_35.7.d"]},"agent":{"id":"001","name":"web01","ip":"192.0.2.10"},"manager":{"name":"hub01"},"id":"1710145041.)" +
         std::to_string(2216655 + i * 733) + R"(","full_log":")" + src +
         R"( - - [11/Mar/2024:08:17:21 +0000] \"GET /products.php?id=)" + std::to_string(i) +
         R"(%27%20UNION%20SELECT%20username,password%20FROM%20users-- HTTP/1.1\" 403 1543 \"-\" \"sqlmap/1.7.2#stable (https://sqlmap.org)\"","decoder":{"name":"web-accesslog"},"data":{"protocol":"GET","srcip":")" +
         src + R"(","id":"403","url":"/products.php?id=)" + std::to_string(i) +
         R"(%27%20UNION%20SELECT%20username,password%20FROM%20users--"},"waf":{"rule_id":"942100","dest_host":"shop.example.com","http_response":"403","rules_file":"/etc/modsecurity/rules/REQUEST-942-APPLICATION-ATTACK-SQLI.conf","rules_line":"45","rule_description":"SQL Injection Attack Detected via libinjection"},"location":"/var/log/nginx/access.log","srcgeoip":"NL"})";
}

// The \n in the raw literals stays two characters, which keeps the alert on one line until a
// decoder unescapes it. inode_after is a bare number, unlike the quoted sizes and ids around it.
std::string fim(int i) {
  return R"({"timestamp":")" + stamp(i) +
         R"(","rule":{"level":7,"description":"Integrity checksum changed.","id":"550","firedtimes":3,"mail":false,"groups":["ossec","syscheck","syscheck_entry_modified","syscheck_file"],"pci_dss":["11.5"],"gpg13":["4.11"],"gdpr":["II_5.1.f"]},"agent":{"id":"000","name":"web01.example.net"},"manager":{"name":"web01.example.net"},"id":"1710144942.)" +
         std::to_string(2211731 + i * 311) + R"(","full_log":"File '/etc/app/conf.d/site)" +
         std::to_string(i % 500) +
         R"(.conf' modified\nMode: realtime\nChanged attributes: size,mtime,md5,sha1\nSize changed from '2381' to '2419'\n","syscheck":{"path":"/etc/app/conf.d/site)" +
         std::to_string(i % 500) +
         R"(.conf","mode":"realtime","size_after":"2419","perm_after":"rw-r--r--","uid_after":"0","gid_after":"0","md5_before":"5f1d7a84db00d2fce00b31a7fc00a0f1","md5_after":"9a0364b9e99bb480dd25e1f0284c8555","sha1_before":"b5a9c4b1ec1cbd5a5d9a3f3d4c2c1e0a6e2f6c11","sha1_after":"0c9ed8a0f8f1bd27c5e2d2e6d5f7f4b0d8b1a2c3","uname_after":"root","gname_after":"root","mtime_after":"2024-03-11T08:15:30","inode_after":)" +
         std::to_string(1837302 + i) +
         R"(,"event":"modified"},"decoder":{"name":"syscheck_integrity_changed"},"location":"syscheck"})";
}

// The mix of a busy web host: mostly login failures, then web attacks, then file changes.
const std::vector<std::string>& Lines() {
  // A function-local static is built on the first call and lives until the program ends, so
  // references to it stay valid across benchmarks.
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> v;
    v.reserve(kLines);
    for (int i = 0; i < kLines; ++i) {
      // Of every ten lines five are sshd, three web and two fim, interleaved so that consecutive
      // lines differ in shape and length.
      switch (i % 10) {
        case 0: case 1: case 2: case 3: case 4: v.push_back(sshd(i)); break;
        case 5: case 6: case 7: v.push_back(web(i)); break;
        default: v.push_back(fim(i)); break;
      }
    }
    return v;
  }();
  return lines;
}

// Counts the JSON text only, without line ends or parser padding, so MB/s means the same for each
// benchmark.
int64_t TotalBytes() {
  int64_t n = 0;
  for (const auto& l : Lines()) n += static_cast<int64_t>(l.size());
  return n;
}

void BM_RawParse(benchmark::State& state) {
  // simdjson reads past the end of its input and needs padding there. The padded copies are made
  // before the timed loop, which keeps their cost out of the floor.
  std::vector<simdjson::padded_string> padded;
  padded.reserve(Lines().size());
  for (const auto& l : Lines()) padded.emplace_back(l);
  // One parser serves all lines, so its buffers are reused. A parsed document lives in the parser
  // and is valid only until the next parse.
  simdjson::dom::parser parser;
  for (auto _ : state) {
    for (const auto& p : padded) {
      simdjson::dom::element doc;
      if (parser.parse(p).get(doc)) state.SkipWithError("parse failed");
      benchmark::DoNotOptimize(doc);
    }
  }
  // One iteration handles all kLines lines, so 10 iterations count as 1,000,000 items.
  state.SetItemsProcessed(state.iterations() * kLines);
  state.SetBytesProcessed(state.iterations() * TotalBytes());
}
// The reported time is milliseconds per full pass. The benchmarks must share one unit, because
// main divides their times without converting them.
BENCHMARK(BM_RawParse)->Unit(benchmark::kMillisecond)->MinTime(2);

// The shared layer's own floor: the same parse, after its copy into a padded buffer, bound to a
// record without members.
struct TNothing {};
KX_JSON(TNothing)

void BM_LayerParse(benchmark::State& state) {
  // Fetched before the timed loop: when a filter leaves out the other benchmarks, this call is the
  // one that builds the lines.
  const auto& lines = Lines();
  for (auto _ : state) {
    for (const auto& l : lines) {
      TNothing n;
      if (!kx::json::Unmarshal(l, n).ok()) state.SkipWithError("parse failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * kLines);
  state.SetBytesProcessed(state.iterations() * TotalBytes());
}
BENCHMARK(BM_LayerParse)->Unit(benchmark::kMillisecond)->MinTime(2);

// Decodes every line; a reader of a stream reuses one record (fresh = false), one that hands each
// alert on makes a new record per line.
void Decode(benchmark::State& state, bool fresh) {
  const auto& lines = Lines();
  auto one = [&](const std::string& line, c_ossec::TAlert& a) {
    if (!c_ossec::AlertDecode(line, a).ok()) state.SkipWithError("decode failed");
    // Makes the compiler treat the record as used, so that it can't drop the work of filling it.
    benchmark::DoNotOptimize(a);
  };
  // Declared outside both loops, so with fresh = false each line is decoded over the alert of the
  // line before, also from one pass to the next.
  c_ossec::TAlert reused;
  for (auto _ : state) {
    for (const auto& l : lines) {
      if (fresh) {
        // Construction and destruction of the record both fall inside the timed loop, so their
        // cost is part of the fresh figure.
        c_ossec::TAlert a;
        one(l, a);
      } else {
        one(l, reused);
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kLines);
  state.SetBytesProcessed(state.iterations() * TotalBytes());
}

void BM_AlertDecode(benchmark::State& state) { Decode(state, false); }
BENCHMARK(BM_AlertDecode)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_AlertDecodeFresh(benchmark::State& state) { Decode(state, true); }
BENCHMARK(BM_AlertDecodeFresh)->Unit(benchmark::kMillisecond)->MinTime(2);

// Keeps the best per-iteration time of each benchmark so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // Repetitions also yield aggregate rows such as mean and median, which are not measurements
      // of their own. A run without iterations has no time per iteration.
      if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
      // The full run name would carry a min_time suffix from MinTime; the function name alone is
      // what main looks up.
      const std::string name = r.run_name.function_name;
      const double t = r.GetAdjustedRealTime();
      auto it = best_.find(name);
      // Keeps the minimum: repetitions of 52, 50 and 51 ms leave 50.
      if (it == best_.end() || t < it->second) best_[name] = t;
    }
    // The base class still has to print the usual table.
    ConsoleReporter::ReportRuns(runs);
  }
  double Get(const std::string& name) const {
    auto it = best_.find(name);
    // Zero stands for "not run", for example when a filter excluded the benchmark; main tests for
    // it.
    return it == best_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> best_;
};

}  // namespace

int main(int argc, char** argv) {
  // Must come before the run, since it takes the benchmark flags, such as the filter, out of argv.
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double raw = reporter.Get("BM_RawParse");
  std::printf("%d lines, %.1f MB; best times over raw parse:\n", kLines,
              static_cast<double>(TotalBytes()) / 1e6);
  for (const char* name : {"BM_LayerParse", "BM_AlertDecode", "BM_AlertDecodeFresh"}) {
    const double t = reporter.Get(name);
    // Skips benchmarks that did not run and avoids dividing by a missing floor. With 50 ms for the
    // raw parse and 125 ms for a decode it prints 2.50.
    if (raw > 0 && t > 0) std::printf("  %-20s %.2f\n", name, t / raw);
  }
  benchmark::Shutdown();
  return 0;
}
