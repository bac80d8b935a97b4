#include "tests/hzn_recaptchad/support.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "kx/json.h"
#include "kx/scanner.h"
#include "tests/support/testing.h"


namespace hzn_recaptchad_e2e {

namespace {

struct TRecord {
  std::string secret, response, remoteip;
};
KX_JSON(TRecord, KX_FIELD(secret, "secret"), KX_FIELD(response, "response"),
        KX_FIELD(remoteip, "remoteip"))

void MustRun(const std::vector<std::string>& argv) {
  hzn_testing::RunResult r = hzn_testing::Run(argv);
  // A failed ASSERT returns from MustRun only. The caller goes on to its next command unless it
  // wraps the call in ASSERT_NO_FATAL_FAILURE, as PrepareHost does for PrepareTree.
  ASSERT_EQ(r.status, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << r.err;
}

// Splits the output of curl -i. With "HTTP/1.1 100 Continue", a blank line, "HTTP/1.1 200 OK", a
// blank line and "hi", the first pass takes the 100 as head, the second ends with the 200 as head
// and "hi" as body. Empty output leaves status 0.
Answer Parse(const hzn_testing::RunResult& r) {
  Answer a;
  std::string text = r.out;
  // Interim answers (100 Continue) come first; the last head is the answer's.
  for (;;) {
    size_t end = text.find("\r\n\r\n");
    if (end == std::string::npos) {
      a.head = text;
      break;
    }
    a.head = text.substr(0, end);
    a.body = text.substr(end + 4);
    if (a.head.rfind("HTTP/1.1 100", 0) != 0) break;
    text = a.body;
  }
  size_t sp = a.head.find(' ');
  // atoi stops at the first non-digit, so "HTTP/1.1 404 Not Found" gives 404.
  if (sp != std::string::npos) a.status = std::atoi(a.head.c_str() + sp + 1);
  return a;
}

}  // namespace

Process::~Process() {
  // A test that returns early on a failed ASSERT still leaves no child behind. After an explicit
  // Stop, pid_ is -1 and nothing happens here.
  if (pid_ > 0) Stop(SIGKILL);
}

void Process::Start(const std::vector<std::string>& argv, const std::string& out_file,
                    const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> vars = hzn_testing::Environment();
  // Entries in env win over the inherited environment.
  for (const auto& [k, v] : env) vars[k] = v;
  pid_ = hzn_testing::Spawn(argv, vars, out_file);
}

int Process::Stop(int sig) {
  // kill with pid -1 would signal every process the caller may signal, and 0 its own process
  // group, so neither may get past this line.
  if (pid_ <= 0) return -1;
  ::kill(pid_, sig);
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Once the child is reaped the kernel may reuse its pid, so the object must forget it.
  pid_ = -1;
  // A child ended by SIGKILL (9) gives 137, one ended by SIGTERM (15) gives 143.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool Process::Running() { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

std::map<std::string, std::string> DefaultSettings() {
  const std::string provider = "https://127.0.0.1:" + std::to_string(kVerifyPort);
  return {
      {"HZNWEB_CERTIFICATE", "hznweb"},
      {"FW_AR_RECAPTCHA", "on"},
      {"FW_AR_RECAPTCHA_LIMIT", "3"},
      {"FW_AR_RECAPTCHA_SITEKEY", kSiteKey},
      {"FW_AR_RECAPTCHA_WIDGET_URL", provider + "/widget.js"},
      {"FW_AR_RECAPTCHA_SECRET", kSecret},
      {"FW_AR_RECAPTCHA_VERIFY_URL", provider + "/verify"},
      {"FW_AR_RECAPTCHA_VERIFY_CA", std::string(kPki) + "/ca.crt"},
  };
}

void WriteSettings(const std::map<std::string, std::string>& settings) {
  std::string text;
  // Gives lines such as FW_AR_RECAPTCHA_LIMIT="3". Values are not escaped, so they must hold no
  // double quote or line break.
  for (const auto& [k, v] : settings) text += k + "=\"" + v + "\"\n";
  hzn_testing::WriteFile("/var/hzn/etc/config", text, 0600);
}

// Works once per sandbox: ipset create without -exist fails when the set is already there, and cp
// -r onto an existing /var/hzn/www would put the copy inside it.
void PrepareTree() {
  for (const char* dir : {"/var/hzn/data", "/var/hzn/etc/.session", "/var/hzn/log", "/var/hzn/tmp",
                          "/var/hzn/bin", kPki}) {
    MustRun({"mkdir", "-p", dir});
  }
  hzn_testing::WriteFile(
      "/var/hzn/etc/config.json",
      hzn_testing::ReadFile(hzn_testing::SourcePath("tests/hzn_recaptchad/testdata/config.json")));
  WriteSettings(DefaultSettings());
  // hznd's side: its pid file (only its presence counts) and the set it fills.
  hzn_testing::WriteFile("/var/hzn/data/hznd.pid", "1");
  MustRun({"ipset", "create", kSet, "hash:ip"});
  // The console's side: the account that owns the logs and the shared session key.
  if (hzn_testing::Run({"id", "venlow"}).status != 0) {
    MustRun({"useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", "venlow"});
  }
  std::string key(32, '\0');
  // The 32 bytes run from 0xA0 to 0xBF, the same in every run.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>(0xA0 + i);
  hzn_testing::WriteFile("/var/hzn/etc/.hznwebd.key", key, 0600);
  // The pages, as the product installs them.
  MustRun({"cp", "-r", hzn_testing::SourcePath("hznrecaptchad/www"), "/var/hzn/www"});
}

void PrepareHost(Process& provider) {
  ASSERT_NO_FATAL_FAILURE(PrepareTree());
  // The provider's certificate, signed by a CA of its own that the daemon is told about.
  const std::string pki = kPki;
  MustRun({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
           "-nodes", "-keyout", pki + "/ca.key", "-out", pki + "/ca.crt", "-subj",
           "/CN=stand-in CA", "-days", "2"});
  MustRun({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
           "-keyout", pki + "/srv.key", "-out", pki + "/srv.csr", "-subj", "/CN=127.0.0.1"});
  // openssl x509 -req does not take extensions from the request by default, so the address is
  // passed in through -extfile. A client that connects to an IP address looks for it in
  // subjectAltName.
  hzn_testing::WriteFile(pki + "/ext", "subjectAltName=IP:127.0.0.1\n");
  MustRun({"openssl", "x509", "-req", "-in", pki + "/srv.csr", "-CA", pki + "/ca.crt", "-CAkey",
           pki + "/ca.key", "-CAcreateserial", "-out", pki + "/srv.crt", "-days", "2", "-extfile",
           pki + "/ext"});
  provider.Start({"/usr/bin/python3", hzn_testing::SourcePath("tests/hzn_recaptchad/standin.py"),
                  "verify", "--port", std::to_string(kVerifyPort), "--cert", pki + "/srv.crt",
                  "--key", pki + "/srv.key", "--secret", kSecret, "--record", kVerifyRecord},
                 "/tmp/provider.out");
  ASSERT_TRUE(WaitFor([] { return Contains(hzn_testing::ReadFile("/tmp/provider.out"), "ready"); },
                      std::chrono::seconds(10)))
      << hzn_testing::ReadFile("/tmp/provider.out");
}

// The old error log is deleted before the start. Otherwise the "listening" line of an earlier run
// would satisfy the first half of the wait at once.
void StartDaemon(Process& daemon, const std::map<std::string, std::string>& env) {
  ::unlink("/var/hzn/log/recaptcha_error.log");
  daemon.Start({hzn_testing::ProgramPath("hzn_recaptchad")}, "/tmp/recaptchad.out", env);
  ASSERT_TRUE(WaitFor(
      [&] {
        // curl runs only after the log line has appeared. Without -f it exits 0 on any HTTP
        // status, so an error page also counts as being up.
        return Contains(ErrorLog(), "startup/server: listening for connections") &&
               hzn_testing::Run({"curl", "-sk", "--max-time", "2", "-o", "/dev/null", "--interface",
                                 "127.0.0.254", "https://127.0.0.1:29999/"})
                       .status == 0;
      },
      std::chrono::seconds(30)))
      << DaemonOut();
}

std::string DaemonOut() { return hzn_testing::ReadFile("/tmp/recaptchad.out"); }
std::string DaemonLog() { return hzn_testing::ReadFile("/var/hzn/log/hzn_recaptchad.log"); }
std::string ErrorLog() { return hzn_testing::ReadFile("/var/hzn/log/recaptcha_error.log"); }

std::string Answer::Header(const std::string& name) const {
  const std::vector<std::string> lines = kx::SplitLines(head, 1 << 20).value();
  for (const std::string& line : lines) {
    std::string l = kx::TrimSpace(line);
    // The colon must stand right after the name, so "Content" does not match "Content-Type:
    // text/html". The size test keeps the index in range, and case is ignored.
    if (l.size() > name.size() && l[name.size()] == ':' &&
        strncasecmp(l.c_str(), name.c_str(), name.size()) == 0) {
      return kx::TrimSpace(l.substr(name.size() + 1));
    }
  }
  return "";
}

Answer Get(const std::string& from, const std::string& path,
           const std::vector<std::string>& extra) {
  // --interface sets the source address the daemon sees, -k accepts its certificate unchecked, and
  // -i puts the head into the output for Parse.
  std::vector<std::string> argv = {"curl", "-sk", "-i", "--max-time", "20", "--interface", from};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back("https://127.0.0.1:29999" + path);
  return Parse(hzn_testing::Run(argv));
}

Answer Unshun(const std::string& from, const std::string& token,
              const std::vector<std::string>& extra) {
  // This option turns the request into a POST, although it goes through Get. curl encodes only
  // what follows the first "=", so a token holding "&" or "=" arrives whole.
  std::vector<std::string> args = {"--data-urlencode", "g-recaptcha-response=" + token};
  args.insert(args.end(), extra.begin(), extra.end());
  return Get(from, "/unshun", args);
}

// With -exist, adding an address that is already in the set is no error.
void Block(const std::string& ip) { MustRun({"ipset", "add", "-exist", kSet, ip}); }

bool Blocked(const std::string& ip) {
  // Any failure of the command reads as not blocked, a missing set included.
  return hzn_testing::Run({"ipset", "test", kSet, ip}).status == 0;
}

std::vector<VerifyRequest> VerifyRequests() {
  std::vector<VerifyRequest> out;
  const std::vector<std::string> lines =
      kx::SplitLines(hzn_testing::ReadFile(kVerifyRecord), 1 << 20).value();
  for (const std::string& line : lines) {
    TRecord r;
    // Lines that do not parse are skipped. The fresh record for each line keeps fields from
    // carrying over.
    if (kx::json::Unmarshal(line, r).ok()) out.push_back({r.secret, r.response, r.remoteip});
  }
  return out;
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    // The deadline is checked only between calls, so cond runs at least once even with a limit of
    // 0, and a slow cond can overrun the limit.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

long PeakKiB(pid_t pid) {
  const std::string status = hzn_testing::ReadFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("VmHWM:");
  // The 6 skips "VmHWM:"; atol then passes over the blanks and stops before " kB", so "VmHWM:
  // 5120 kB" gives 5120.
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace hzn_recaptchad_e2e
