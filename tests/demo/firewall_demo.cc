// hzn_clean_demo: the first half of every firewall start and stop, on the live rule set of this
// network namespace: read it, take the product's chains and rules out, render what is left and
// apply it with iptables-restore.
//   hzn_clean_demo [GENERATED_FILE]     (default /tmp/hzn_clean_demo.fw)
#include <cstdio>
#include <string>
#include <vector>

#include "hzn/hzn_firewall/clean.h"
#include "kx_exec/exec.h"
#include "kx_file/file.h"
#include "kx_iptables/iptables.h"

int main(int argc, char** argv) {
  kx_exec::Init();
  kx_iptables::Init();
  const std::string path = argc > 1 ? argv[1] : "/tmp/hzn_clean_demo.fw";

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
