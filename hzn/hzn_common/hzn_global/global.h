#pragma once
// Process-wide pieces of the product: the audit log of logins. The log is set once at start (this
// daemon never sets it, so auditing is off there); Audit is safe from several tasks at once.
#include <memory>
#include <string>
#include <string_view>

#include "kx_log/log.h"

namespace hzn_global {

// Sets (or, with nullptr, clears) the audit log.
void SetAuditLog(std::shared_ptr<kx_log::TKXLog> log);

// Writes "quillsand: user - remote - action - outcome - detail" at level 0 when the audit log is
// open; otherwise nothing. Backslashes inside the texts are doubled and the log writer escapes
// line breaks and other controls (\n, \r, \x1b), so a user name can never forge a second audit
// line.
void Audit(std::string_view user, std::string_view remote, std::string_view action,
           std::string_view outcome, std::string_view detail);

}  // namespace hzn_global
