// Wall time of hzn_indexdiag over a compressed shipped sample of 1,000,000 alert lines, against
// the decompression floor `zcat FILE | wc -l` on the same file in the same run. Needs the fixed
// trees and the country database; run it inside the sandbox:
//   tests/sandbox/run.sh build/<dir>/bin/hzn_indexdiag_core/indexdiag_bench [LINES]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "tests/support/testing.h"

namespace {

namespace fs = std::filesystem;

// Attackers repeat: a few thousand sources spread over the alert kinds of a busy hub.
std::string Source(unsigned i) {
  const unsigned k = (i * 2654435761u) % 4000;
  return fmt::format("{}.{}.{}.{}", 23 + k % 180, (k * 7) & 0xff, (k * 13) & 0xff, 1 + k % 250);
}

// Builds alert line i from i alone, so the same LINES gives the same sample on every run. The raw
// strings pass through fmt: {{ and }} come out as single braces, while \" and \n stay as JSON
// escapes, which keeps each alert on one physical line.
std::string Line(unsigned i) {
  // Agents run from 1 to 40. As 20 divides 40, an agent gets the same kind of alert each time:
  // agents 8 and 28 both take case 7 below.
  const unsigned agent = 1 + i % 40;
  const std::string src = Source(i);
  // Twenty lines in a row share the first half of the id, and the i after the dot keeps the whole
  // unique: i = 45 gives 1714600002.45.
  const uint64_t id = 1714600000 + i / 20;
  // The head leaves the outer object open and ends with a comma, so each branch has to add a
  // member and the closing brace.
  const std::string head = fmt::format(
      R"({{"timestamp":"2024-05-02T09:14:07.331+0000","agent":{{"id":"{:03d}","name":"host{}","ip":"10.0.{}.{}"}},"manager":{{"name":"hub01"}},"id":"{}.{}",)",
      agent, agent, agent / 250, agent % 250 + 1, id, i);
  // The remainder sets the mix in steps of 5%: sshd 35%, web 20%, file integrity, Windows and PAM
  // 10% each, the other three 5% each.
  switch (i % 20) {
    case 0: case 1: case 2: case 3: case 4: case 5: case 6:
      // The port stays within 30000 to 59999, and the log text and the data members carry the same
      // source and port.
      return head + fmt::format(
          R"("rule":{{"level":5,"description":"sshd: authentication failed.","id":"5716","firedtimes":{},"mail":false,"groups":["syslog","sshd","authentication_failed"],"pci_dss":["10.2.4","10.2.5"],"gdpr":["IV_35.7.d","IV_32.2"]}},"full_log":"May  2 09:14:07 host{} sshd[{}]: Failed password for root from {} port {} ssh2","predecoder":{{"program_name":"sshd","timestamp":"May  2 09:14:07","hostname":"host{}"}},"decoder":{{"parent":"sshd","name":"sshd"}},"data":{{"srcip":"{}","srcport":"{}","dstuser":"root"}},"location":"/var/log/auth.log"}})",
          i % 97, agent, 1000 + i % 30000, src, 30000 + i % 30000, agent, src, 30000 + i % 30000);
    case 7: case 8: case 9: case 10:
      return head + fmt::format(
          R"("rule":{{"level":6,"description":"A web attack returned code 200 (success).","id":"31106","firedtimes":3,"mail":false,"groups":["web","accesslog","attack"],"pci_dss":["6.5","11.4"]}},"full_log":"{} - - [02/May/2024:09:31:44 +0000] \"GET /index.php?page=../../../../etc/passwd&x={} HTTP/1.1\" 200 1432 \"-\" \"Mozilla/5.0 (X11; Linux x86_64)\"","decoder":{{"name":"web-accesslog"}},"data":{{"protocol":"GET","srcip":"{}","id":"200","url":"/index.php?page=../../../../etc/passwd"}},"location":"/var/log/nginx/access.log"}})",
          src, i, src);
    case 11: case 12:
      return head + fmt::format(
          R"("rule":{{"level":7,"description":"Integrity checksum changed.","id":"550","firedtimes":1,"mail":false,"groups":["ossec","syscheck"]}},"full_log":"File '/etc/app/{}.conf' modified\nMode: realtime\n","syscheck":{{"path":"/etc/app/{}.conf","mode":"realtime","size_after":"221","md5_after":"54fb6627dbaa37721048e4549db3224d","event":"modified"}},"location":"syscheck"}})",
          i % 500, i % 500);
    case 13: case 14:
      // The source goes into data.win.eventdata.ipAddress here, not into srcip, and full_log is
      // just the two characters {}.
      return head + fmt::format(
          R"("rule":{{"level":5,"description":"Logon Failure - Unknown user or bad password","id":"60122","firedtimes":1,"mail":false,"groups":["windows","authentication_failed"]}},"full_log":"{{}}","decoder":{{"name":"windows_eventchannel"}},"data":{{"win":{{"system":{{"eventID":"4625","channel":"Security","computer":"WIN-{}"}},"eventdata":{{"targetUserName":"user{}","logonType":"3","ipAddress":"{}","ipPort":"51544","status":"0xc000006d"}}}}}},"location":"EventChannel"}})",
          agent, i % 50, src);
    case 15:
      // The CVE number and the package number each fill three places, so the arguments must keep
      // the order of the text. i = 15 gives CVE-2024-15, pkg15, rule 23506 and "less than 6.0".
      return head + fmt::format(
          R"("rule":{{"level":10,"description":"CVE-2024-{} affects pkg{}","id":"2350{}","firedtimes":1,"mail":false,"groups":["vulnerability-detector"]}},"data":{{"vulnerability":{{"cve":"CVE-2024-{}","title":"CVE-2024-{} affects pkg{}","severity":"High","state":"Fixed","cvss":{{"cvss3":{{"base_score":"7.5"}}}},"package":{{"name":"pkg{}","condition":"Package less than {}.0"}}}}}},"location":"vulnerability-detector"}})",
          i % 3000, i % 300, 3 + i % 4, i % 3000, i % 3000, i % 300, i % 300, i % 9);
    case 16:
      // This kind has no source address, and past the head only the failed count changes: 16 for i
      // = 16, 6 for i = 56.
      return head + fmt::format(
          R"("rule":{{"level":7,"description":"SCA summary","id":"19004","firedtimes":1,"mail":false,"groups":["sca"]}},"data":{{"sca":{{"type":"summary","policy_id":"cis_debian12","passed":"90","failed":"{}","total_checks":"97","score":"92"}}}},"location":"sca"}})",
          i % 50);
    case 17:
      return head + fmt::format(
          R"("rule":{{"level":6,"description":"ModSecurity: access denied","id":"100301","firedtimes":1,"mail":false,"groups":["web","modsecurity"]}},"full_log":"[modsecurity] [client {}] [domain shop.example.com] [403] [20240502-114003-{}]  [file \"/etc/modsecurity/rules/10_sqli.conf\"] [line \"118\"] [id \"211760\"] [rev \"3\"] [msg \"SQL Injection Attack Detected\"] [severity \"CRITICAL\"]","data":{{"srcip":"{}"}},"location":"/var/log/httpd/modsec_audit.log"}})",
          src, i, src);
    // Remainders 18 and 19 end up here; the alert names users but no source address.
    default:
      return head + fmt::format(
          R"("rule":{{"level":5,"description":"PAM: User login failed.","id":"5503","firedtimes":2,"mail":false,"groups":["pam","syslog","authentication_failed"]}},"full_log":"May  2 12:11:40 host{} su: pam_unix(su:auth): authentication failure; logname=bob uid=1001 euid=0 tty=pts/0 ruser=bob rhost=  user=root","data":{{"srcuser":"bob","dstuser":"root"}},"location":"/var/log/secure"}})",
          agent);
  }
}

// The steady clock does not jump when the system time is set during a long run.
double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  // Checked before anything is written, since the steps below replace files at fixed paths.
  if (!hzn_testing::InSandbox()) {
    std::fprintf(stderr, "run inside tests/sandbox/run.sh: this writes under /var/hzn\n");
    return 2;
  }
  const unsigned lines = argc > 1 ? static_cast<unsigned>(std::stoul(argv[1])) : 1000000;
  const char* testdata = std::getenv("HZN_TESTDATA");
  fs::create_directories("/var/hzn/data");
  // A copy left by an earlier run is replaced. A missing database throws here, before time is
  // spent on building the sample.
  fs::copy_file(std::string(testdata != nullptr ? testdata : "/var/cache/hzn-testdata") +
                    "/GeoLite2-Country.mmdb",
                "/var/hzn/data/GeoLite2-Country.mmdb", fs::copy_options::overwrite_existing);
  hzn_testing::WriteFile("/var/ossec/logs/alerts/alerts.json", Line(0) + "\n");

  const std::string plain = "/var/hzn/data/diag.json";
  {
    // Lines gather here and go out whenever more than 1 MiB has piled up, so a million lines need
    // few writes and little memory.
    std::string chunk;
    std::FILE* f = std::fopen(plain.c_str(), "w");
    for (unsigned i = 0; i < lines; ++i) {
      chunk += Line(i);
      chunk += '\n';
      if (chunk.size() > (1 << 20)) {
        std::fwrite(chunk.data(), 1, chunk.size(), f);
        chunk.clear();
      }
    }
    // Writes the lines gathered since the last full chunk; without it the sample would end short.
    std::fwrite(chunk.data(), 1, chunk.size(), f);
    std::fclose(f);
  }
  // Taken after fclose, so that buffered bytes count, and before gzip, which removes the plain
  // file.
  const double plain_mb = static_cast<double>(fs::file_size(plain)) / 1e6;
  // -f lets gzip replace the .gz of an earlier run instead of refusing.
  auto gz = hzn_testing::Sh("gzip -f " + plain, std::chrono::minutes(10));
  if (gz.status != 0) return 1;

  // Both timings include starting the processes, and they run one after the other so that neither
  // slows the other.
  auto start = std::chrono::steady_clock::now();
  auto floor = hzn_testing::Sh("zcat /var/hzn/data/diag.json.gz | wc -l", std::chrono::minutes(10));
  const double floor_s = Seconds(start);

  start = std::chrono::steady_clock::now();
  auto run = hzn_testing::Run({hzn_testing::ProgramPath("hzn_indexdiag"), "-f"}, "",
                              std::chrono::minutes(30));
  const double run_s = Seconds(start);

  std::printf("%s", run.out.c_str());
  // No newline in the format: the output of wc ends with its own.
  std::printf("sample: %u lines, %.0f MB uncompressed; zcat | wc -l: %s", lines, plain_mb,
              floor.out.c_str());
  // A floor of 2 s and a run of 5 s print a ratio of 2.50.
  std::printf("zcat | wc -l: %.3f s\nhzn_indexdiag: %.3f s (status %d)\nratio: %.2f\n", floor_s,
              run_s, run.status, run_s / floor_s);
  // The figures are printed even for a failed run, and its status then becomes the bench's own.
  return run.status;
}
