// Fuzzes the deny-list decoder and what becomes of its entries: any input decodes or fails
// cleanly; every entry that reaches a set member or a rule text is an IPv4 address or network,
// and its reason holds nothing that could end a quoted comment or a restore-file line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hzn/hzn_firewall/fw_deny.h"
#include "hzn/hzn_firewall/fw_values.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (kx_common::Init(), true);
  (void)ready;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto list = hzn_firewall::_decode_list(in);
  if (!list.ok()) return 0;
  // The list against itself as access list leaves nothing; against none, the valid entries.
  if (!hzn_firewall::_deny_entries(*list, *list).empty()) std::abort();
  auto entries = hzn_firewall::_deny_entries(*list, {});
  std::vector<std::string> members;
  for (const auto& e : entries) {
    if (!hzn_firewall::IPv4Network(e.Addr)) std::abort();
    for (char ch : e.Reason) {
      auto c = static_cast<unsigned char>(ch);
      if (c < 0x20 || c == 0x7f || ch == '"' || ch == '\\') std::abort();
    }
    if (e.Reason.size() > 255) std::abort();
    members.push_back(e.Addr);
  }
  std::string text = hzn_firewall::RestoreText(hzn_firewall::_denylist_chain().Load, members);
  size_t lines = 0;
  for (char ch : text) lines += ch == '\n';
  if (lines != members.size() + 1) std::abort();
  return 0;
}
