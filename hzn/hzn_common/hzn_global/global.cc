#include "hzn/hzn_common/hzn_global/global.h"

#include <mutex>

namespace hzn_global {
namespace {

std::mutex g_mu;
std::shared_ptr<kx_log::TKXLog> g_audit;

// The log writer escapes line ends and other controls itself; a doubled backslash keeps a
// field's own "\n" apart from an escaped line end.
std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

void SetAuditLog(std::shared_ptr<kx_log::TKXLog> log) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_audit = std::move(log);
}

void Audit(std::string_view user, std::string_view remote, std::string_view action,
           std::string_view outcome, std::string_view detail) {
  std::shared_ptr<kx_log::TKXLog> log;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    log = g_audit;
  }
  if (!log || log->FilePath.empty() || log->FileHandle < 0) return;
  log->Write(0, "quillsand: " + escaped(user) + " - " + escaped(remote) + " - " +
                    escaped(action) + " - " + escaped(outcome) + " - " + escaped(detail));
}

}  // namespace hzn_global
