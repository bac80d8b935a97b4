// hzn_clean_demo: the first half of every firewall start and stop, on the live rule set of this
// network namespace: read it, take the product's chains and rules out, render what is left and
// apply it with iptables-restore.
//   hzn_clean_demo --in-demo-sandbox [GENERATED_FILE]     (default /tmp/hzn_clean_demo.fw)
// It rewrites whatever firewall it finds, so it runs only when told that it stands inside the
// demo's sandbox, and only where the sandbox harness says so too: on a host, no argument (not
// even --help) gets it to touch the rules.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "hzn/hzn_firewall/clean.h"
#include "kx_exec/exec.h"
#include "kx_file/file.h"
#include "kx_iptables/iptables.h"

int main(int argc, char** argv) {
  const char* sandbox = std::getenv("HZN_IN_SANDBOX");
  const bool told = argc >= 2 && argc <= 3 && std::string(argv[1]) == "--in-demo-sandbox";
  if (!told || sandbox == nullptr || std::string(sandbox) != "1") {
    std::fprintf(stderr,
                 "hzn_clean_demo: refused: it rewrites the firewall of the host it runs on, so it "
                 "runs only inside the demo's sandbox\n"
                 "  (scripts/demo.sh runs it in tests/sandbox/run.sh as "
                 "'hzn_clean_demo --in-demo-sandbox [GENERATED_FILE]')\n");
    return 2;
  }
  kx_exec::Init();
  kx_iptables::Init();
  const std::string path = argc > 2 ? argv[2] : "/tmp/hzn_clean_demo.fw";

  kx::Result<kx_iptables::TIPTables> live = kx_iptables::Get();
  if (!live.ok()) {
    std::printf("hzn_clean_demo:error:%s\n", live.error().text().c_str());
    return 1;
  }
  auto show = [](int, const std::string& text) {
    if (text.find(":rule_remove:") != std::string::npos ||
        text.find(":chain remove:") != std::string::npos) {
      std::printf("  %s\n", text.c_str());
    }
  };
  std::printf("hzn_clean_demo: read %zu tables, %zu chains, %zu rules; removing:\n",
              live->Tables.size(), live->Chains.size(), live->Rules.size());
  kx_iptables::TIPTablesOut out = hzn_firewall::CleanAlt(*live, show);
  // Applying a builder that could not carry a live rule would delete that rule.
  std::vector<std::string> refused = out.Refused();
  for (const std::string& line : refused)
    std::printf("hzn_clean_demo:error:live rule cannot be carried:%s\n", line.c_str());
  if (!refused.empty()) return 1;
  const std::string text = out.Generate();

  if (kx::Error err = kx_file::FileWriteString(text, path, true)) {
    std::printf("hzn_clean_demo:error:%s\n", err.text().c_str());
    return 1;
  }
  kx_exec::TCmdResult r = kx_exec::Exec("iptables-restore", {path});
  if (r.Failed()) {
    std::printf("hzn_clean_demo:error:iptables-restore %s: %s\n%s", path.c_str(), r.Err_s.c_str(),
                r.Err_b.c_str());
    return 1;
  }
  std::printf("hzn_clean_demo: applied %s\n", path.c_str());
  return 0;
}
