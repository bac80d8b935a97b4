/*
 * Builds the active-response chain in the filter table. Two group chains jump to it, its rules
 * hand listed sources on to the log chain, and that chain logs if the setting asks for it, lets
 * the CAPTCHA port through when the feature is on, and drops the rest. In ipset mode one rule
 * matches the whole set; otherwise the blocklist is spelled out as rules per address.
 */
#include "hzn/hzn_firewall/fw_active_response.h"

#include "hzn/hzn_components/c_iptables/iptables.h"
#include "hzn/hzn_firewall/engine.h"
#include "hzn/hzn_firewall/fw_sets.h"
#include "kx_common/common.h"
#include "kx_file/file.h"

namespace hzn_firewall {

namespace {
constexpr char kChain[] = "KX-ACTIVE-RESPONSE";
constexpr char kLogChain[] = "KX-ACTIVE-RESPONSE-LOG";
constexpr char kRecaptchaLog[] = "KX-RECAPTCHA-LOG";
}  // namespace

bool RecaptchaOn() {
  return SettingOn("FW_AR_RECAPTCHA", "on") && kx_file::FileExists(kRecaptchaMarker);
}

kx::Result<std::string> fw_active_response(kx_iptables::TIPTablesOut& out) {
  // Asked once: a chain added without its rules, or rules without their chain, would not apply.
  const bool captcha = RecaptchaOn();
  out.ChainAdd("filter", kChain);
  out.ChainAdd("filter", kLogChain);
  if (captcha) out.ChainAdd("filter", kRecaptchaLog);
  for (const char* group : {"KX-INPUT-GROUP-ONE", "KX-OUTPUT-GROUP"})
    AppendRule(out, "filter", group, std::string("-j ") + kChain);

  // Stays empty in ipset mode; otherwise it gathers one line per address rule, which the caller
  // gets back.
  std::string desc;
  if (IpsetMode()) {
    AppendRule(out, "filter", kChain,
               std::string("-m set --match-set ") + kChain + " src -j " + kLogChain);
  } else {
    const bool comment = c_iptables::State.GetCapability(kCommentSupport) == "yes";
    for (const kx_common::TIP& entry : State.Blocklist) {
      if (!kx_common::ValidateIP(entry.IP, true, true, true).first) continue;
      if (!IPv4Entry(entry.IP, "fw_active_response")) continue;
      TDenyEntry e{entry.IP, CleanReason(entry.Reason)};
      for (const std::string& rule : AddressRules(e, kLogChain, true, comment)) {
        AppendRule(out, "filter", kChain, rule);
        desc += std::string("-I ") + kChain + " " + rule + "\n";
      }
    }
  }

  // The limit bounds the logging alone: a packet over it does not match this rule and goes on to
  // those below.
  if (SettingOn("FW_LOG_AR_DROP")) {
    AppendRule(out, "filter", kLogChain,
               "-m limit --limit 10/minute --limit-burst 2 -j LOG --log-level info --log-prefix "
               "\"KX_AR_BLOCK \" --log-tcp-sequence --log-tcp-options --log-ip-options");
  }
  // The NAT redirect sends blocked visitors to the CAPTCHA port whatever the log setting says;
  // without this exception they would be dropped there.
  if (captcha) {
    AppendRule(out, "filter", kLogChain, std::string("-p tcp --dport 29999 -j ") + kRecaptchaLog);
    // LOG does not end the walk through the chain, so a logged packet still reaches the ACCEPT
    // that follows.
    AppendRule(out, "filter", kRecaptchaLog,
               "-j LOG --log-prefix \"KX-RECAPTCHA-LOG:\" --log-tcp-sequence --log-tcp-options "
               "--log-ip-options");
    AppendRule(out, "filter", kRecaptchaLog, "-j ACCEPT");
  }
  // Must stay last: a DROP ahead of the CAPTCHA jump would end the walk before port 29999 is
  // looked at.
  AppendRule(out, "filter", kLogChain, "-j DROP");
  return desc;
}

}  // namespace hzn_firewall
