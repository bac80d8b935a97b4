// Any line of an alert log, however damaged, is either refused or comes back normalised.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "hzn/hzn_se/hzn_se_lib/parser.h"
#include "kx_common/common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (kx_common::Init(), true);
  (void)ready;
  static const hzn_se_lib::TBlocklistFacts facts{
      {"198.51.100.9"}, {"203.0.113.0/24", "2001:db8::/32"}, {"1.2"}, {"5716"}};
  hzn_se_lib::TParseContext ctx;
  ctx.Firewall = &facts;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  c_ossec::TAlert a;
  if (hzn_se_lib::ParseJSON(line, false, true, a, ctx)) {
    if (a.Src_ip.empty()) __builtin_trap();  // normalisation always leaves a source
    (void)hzn_se_lib::ToBytes_ip(a.Src_ip);
    (void)hzn_se_lib::ToBytes_agent_id(a.Agent.Id, 4);
    (void)hzn_se_lib::ToBytes_rule_id(a.Is_waf ? a.Waf.Rule_id : a.Rule.Id);
  }
  return 0;
}
