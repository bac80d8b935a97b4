#pragma once
// What the end-to-end tests of hzn_recaptchad share: the product tree as the daemon expects it
// (settings, the hznd pid file, the venlow account, the console's key, the pages), the stand-ins
// on loopback for the CAPTCHA provider and the site a visitor wanted, the daemon as a process,
// and callers at several loopback addresses. Everything here works on the fixed trees and the
// kernel's sets, so it is used inside the sandbox only.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace hzn_recaptchad_e2e {

inline constexpr char kSecret[] = "stand-in-secret-9f3b";
inline constexpr char kSiteKey[] = "stand-in-site-key";
inline constexpr char kSet[] = "KX-ACTIVE-RESPONSE";
inline constexpr char kPki[] = "/tmp/pki";
inline constexpr char kVerifyRecord[] = "/tmp/verify.jsonl";
inline constexpr int kVerifyPort = 8443;

// A program started in the background with its standard output and error in files.
class Process {
 public:
  ~Process();
  void Start(const std::vector<std::string>& argv, const std::string& out_file,
             const std::map<std::string, std::string>& env = {});
  // Sends the signal and waits (SIGKILL after 15 s): the exit status, or 128 + the signal.
  int Stop(int sig = 15);
  bool Running();
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// The settings the tests start from: limit 3, the stand-in provider with its CA, the stand-in
// widget; WriteSettings writes them as the settings file.
std::map<std::string, std::string> DefaultSettings();
void WriteSettings(const std::map<std::string, std::string>& settings);

// The tree with the settings, the account, the console's key, the pages and an empty
// KX-ACTIVE-RESPONSE: what the daemon needs to start and serve pages.
void PrepareTree();
// PrepareTree, then a CA with a certificate for 127.0.0.1 and the stand-in provider on
// kVerifyPort.
void PrepareHost(Process& provider);

// The daemon: started and waited for until it listens.
void StartDaemon(Process& daemon, const std::map<std::string, std::string>& env = {});
std::string DaemonOut();
std::string DaemonLog();
std::string ErrorLog();

struct Answer {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
  std::string Header(const std::string& name) const;  // first value, "" when absent
};
// A request from a loopback address (127.0.0.x) to the daemon.
Answer Get(const std::string& from, const std::string& path,
           const std::vector<std::string>& extra = {});
// The page's request to /unshun with the widget's answer.
Answer Unshun(const std::string& from, const std::string& token,
              const std::vector<std::string>& extra = {});

void Block(const std::string& ip);
bool Blocked(const std::string& ip);

// The provider's record of verify requests: secret, response, remoteip of each.
struct VerifyRequest {
  std::string secret;
  std::string response;
  std::string remoteip;
};
std::vector<VerifyRequest> VerifyRequests();

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit);
// A process's peak resident memory so far (VmHWM) in KiB; -1 when it cannot be read.
long PeakKiB(pid_t pid);
bool Contains(const std::string& text, const std::string& part);

}  // namespace hzn_recaptchad_e2e
