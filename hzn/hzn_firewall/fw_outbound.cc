/*
 * Builds the filter rules for outgoing traffic together with a text that describes them.
 * fw_outbound_services fills one chain from two port settings, while the four fw_output_ functions
 * go through _output_acl, which takes a row of kOutputAcls and a JSON list of user names. Rule
 * order carries the meaning in both: iptables stops at the first accept or reject that matches, so
 * accepts come first, then the log rule, then the rejects. A user list is read before its chain
 * and jumps are added, because a missing list must leave the rule set untouched.
 */
#include "hzn/hzn_firewall/fw_outbound.h"

#include <fmt/format.h>

#include <set>
#include <vector>

#include "hzn/hzn_firewall/engine.h"
#include "hzn/hzn_firewall/fw_lists.h"
#include "hzn/hzn_firewall/fw_services.h"
#include "hzn/hzn_firewall/fw_values.h"
#include "kx/json.h"
#include "kx_file/file.h"

namespace hzn_firewall {

using kx_iptables::TIPTablesOut;

namespace {

constexpr char kOutputGroup[] = "KX-OUTPUT-GROUP";
constexpr char kOutputChain[] = "KX-Firewall-OUTPUT";
constexpr char kOutputAclDir[] = "/var/hzn/etc/firewall/";
// LOG does not end the walk through the chain, so a logged packet goes on to the rejects below it.
// The limit keeps a flood of refused packets from filling the log.
constexpr char kOutputLog[] =
    "-m limit --limit 1/second -j LOG --log-level info --log-prefix \"KX_Firewall_OUTPUT \" "
    "--log-tcp-sequence --log-tcp-options --log-ip-options --log-uid";
// iptables takes tcp-reset only together with "-p tcp", so UDP needs a reject of its own.
constexpr char kTcpReject[] = "-p tcp -j REJECT --reject-with tcp-reset";
constexpr char kUdpReject[] = "-p udp -j REJECT --reject-with icmp-host-prohibited";

// One output access list. Rule texts keep the doubled blanks of the row files; LineToRule folds
// them in the applied rules.
struct output_acl {
  const char* Chain;
  // A bare file name; _output_acl puts the directory in front of it.
  const char* UserFile;
  std::vector<const char*> Jumps;    // appended to KX-OUTPUT-GROUP
  std::vector<const char*> PerUser;  // each with the user name for {}
  std::vector<const char*> Fixed;    // after the users' rules
  const char* DescExtra;             // a line of the description after the chain line
};

// The rows must stay in the order of the fw_output enum and of kWho in _output_acl, since all are
// joined by index alone. Within Fixed the log rule and the reject must stay last, or the accepts
// after them would have no effect. Only the SMTP row also lets packets of established connections
// pass.
const output_acl kOutputAcls[] = {
    {"KX-SMTP_OUT",
     "mta-output-acl.json",
     {"-p tcp --dport 25 -j KX-SMTP_OUT", "-p tcp --dport 465 -j KX-SMTP_OUT",
      "-p tcp --dport 587 -j KX-SMTP_OUT"},
     {"-p tcp --dport 25 -m owner --uid-owner {} -j ACCEPT",
      "-p tcp --dport 465 -m owner --uid-owner {} -j ACCEPT",
      "-p tcp --dport 587 -m owner --uid-owner {} -j ACCEPT"},
     {"-p tcp --dport 25 -d 127.0.0.1 -j ACCEPT", "-p tcp --dport 465 -d 127.0.0.1 -j ACCEPT",
      "-p tcp --dport 587 -d 127.0.0.1 -j ACCEPT",
      "-p tcp --dport 587  -m conntrack --ctstate  ESTABLISHED,RELATED -j ACCEPT",
      "-p tcp --dport 465  -m conntrack --ctstate  ESTABLISHED,RELATED -j ACCEPT",
      "-p tcp --dport 25 -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT",
      "-m limit --limit 1/second -j LOG  --log-level info --log-prefix \"KX_SMTP_OUT \"  "
      "--log-tcp-sequence  --log-tcp-options  --log-ip-options --log-uid",
      "-j REJECT"},
     "-A KX-OUTPUT-GROUP -j KX-SMTP_OUT\n"},
    {"KX-DNS_OUT",
     "dns-output-acl.json",
     {"-p tcp --dport 53 -j KX-DNS_OUT", "-p udp --dport 53 -j KX-DNS_OUT"},
     {"-p tcp --dport 53 -m owner --uid-owner {} -j ACCEPT",
      "-p udp --dport 53 -m owner --uid-owner {} -j ACCEPT"},
     {"-p tcp --dport 53 -d 127.0.0.1 -j ACCEPT", "-p udp --dport 53 -d 127.0.0.1 -j ACCEPT",
      "-m limit --limit 1/second -j LOG --log-level info --log-prefix \"KX_DNS_OUT \" "
      "--log-tcp-sequence --log-tcp-options --log-ip-options --log-uid",
      "-j REJECT"},
     ""},
    {"KX-NTP_OUT",
     "dns-output-acl.json",
     {"-p tcp --dport 123 -j KX-NTP_OUT", "-p udp --dport 123 -j KX-NTP_OUT"},
     {"-p tcp --dport 123 -m owner --uid-owner {} -j ACCEPT",
      "-p udp --dport 123 -m owner --uid-owner {} -j ACCEPT"},
     {"-p tcp --dport 123 -d 127.0.0.1 -j ACCEPT", "-p udp --dport 123 -d 127.0.0.1 -j ACCEPT",
      "-m limit --limit 1/second -j LOG  --log-level info --log-prefix \"KX_NTP_OUT \"  "
      "--log-tcp-sequence  --log-tcp-options  --log-ip-options --log-uid",
      "-j REJECT"},
     ""},
    {"KX-RDATE_OUT",
     "dns-output-acl.json",
     {"-p tcp --dport 37 -j KX-RDATE_OUT", "-p udp --dport 37 -j KX-RDATE_OUT"},
     {"-p tcp --dport 37 -m owner --uid-owner {} -j ACCEPT",
      "-p udp --dport 37 -m owner --uid-owner {} -j ACCEPT"},
     {"-p tcp --dport 37 -d 127.0.0.1 -j ACCEPT", "-p udp --dport 37 -d 127.0.0.1 -j ACCEPT",
      "-m limit --limit 1/second -j LOG  --log-level info --log-prefix \"KX_RDATE_OUT \"  "
      "--log-tcp-sequence  --log-tcp-options  --log-ip-options --log-uid",
      "-j REJECT"},
     ""},
};

}  // namespace

kx::Result<std::string> fw_outbound_services(TIPTablesOut& out) {
  std::string tcp = Config.Get("FW_OUTPUT_TCP_SERVICES");
  std::string udp = Config.Get("FW_OUTPUT_UDP_SERVICES");
  out.ChainAdd("filter", kOutputChain);
  std::string desc = fmt::format("*filter\n:{} - [0:0]\n", kOutputChain);
  // Writes the rule and its description line from the same text, so the two cannot drift apart.
  auto add = [&](std::string_view chain, std::string_view text) {
    AppendRule(out, "filter", chain, text);
    desc += fmt::format("-A {} {}\n", chain, text);
  };
  add(kOutputGroup, "-j KX-Firewall-OUTPUT");
  add(kOutputChain, "-o lo -j ACCEPT");
  // Just the exact value "no" turns a protocol's restriction off. An empty setting is still a
  // list, one that allows no port, so that protocol gets its reject. With both at "no" the chain
  // holds nothing but the loopback accept.
  const bool tcp_on = tcp != "no", udp_on = udp != "no";
  if (tcp_on || udp_on) {
    // Single sign-on needs its provider's web port and the name service.
    const bool openid = Config.Get("OPENID_CONNECT_INTEGRATION") == "on";
    // Adds the item unless the list already has exactly that text: "80" becomes "80,443" and
    // "80,443" stays. A range that covers 443 does not count as having it, which costs only an
    // extra accept. An empty value becomes ",53".
    auto with = [openid](std::string value, const char* item) {
      if (!openid) return value;
      for (const std::string& have : _split(value, ','))
        if (have == item) return value;
      return value + "," + item;
    };
    if (tcp_on)
      for (const std::string& port : _port_items("FW_OUTPUT_TCP_SERVICES", with(tcp, "443")))
        add(kOutputChain, "-m conntrack --ctstate NEW -m tcp -p tcp --dport " + port + " -j ACCEPT");
    if (udp_on)
      for (const std::string& port : _port_items("FW_OUTPUT_UDP_SERVICES", with(udp, "53")))
        add(kOutputChain, "-m conntrack --ctstate NEW -m udp -p udp --dport " + port + " -j ACCEPT");
    // A protocol whose list is "no" is not restricted here.
    if (!udp_on) add(kOutputChain, "-p udp -m conntrack --ctstate NEW -j ACCEPT");
    if (!tcp_on) add(kOutputChain, "-p tcp -m conntrack --ctstate NEW -j ACCEPT");
    // Accepted packets have left the chain by this point, and rejected ones would never reach a
    // log rule placed after the rejects.
    add(kOutputChain, kOutputLog);
    if (tcp_on) add(kOutputChain, kTcpReject);
    if (udp_on) add(kOutputChain, kUdpReject);
  }
  return desc + "COMMIT\n";
}

// Fills one chain in a fixed order: accepts for the listed users, or those kept from the last good
// rules, then the row's fixed rules. An error does not always mean that nothing was added: with an
// unusable list the chain and its jumps are in out as well.
kx::Result<std::string> _output_acl(TIPTablesOut& out, fw_output which, const std::string& dir) {
  static constexpr const char* kWho[] = {"fw_output_mta", "fw_output_dns", "fw_output_ntp",
                                         "fw_output_rdate"};
  const output_acl& acl = kOutputAcls[static_cast<size_t>(which)];
  const char* who = kWho[static_cast<size_t>(which)];
  const std::string path = dir + acl.UserFile;
  // Each row uses owner matches and LOG, so both are asked for before out is touched; a host
  // lacking either gets no chain at all.
  if (auto err = test_reqs({"FW_OWNER_SUPPORT", "FW_LOG_SUPPORT"})) return err;

  // The list is read before the service's traffic is sent into the chain: a chain entered without
  // its users' rules would let every user through, or none.
  std::vector<std::string> users;
  TListRead read = ReadJSONEach<std::string>(path, who, [&](size_t at, std::string&& user) {
    // A name that cannot be a login name would break the rule text and fail the whole apply, or
    // match nobody. A good name that is not on this host is no fault: the lists are shared.
    if (std::string_view why = UserNameFault(user); !why.empty())
      SkipEntry(who, path, at + 1, "user " + _shown(user) + ", " + std::string(why));
    else
      users.push_back(std::move(user));
  });
  if (read.Missing) return read.Unusable;
  out.ChainAdd("filter", acl.Chain);
  for (const char* jump : acl.Jumps) AppendRule(out, "filter", kOutputGroup, jump);

  const std::set<std::string> local(Unames().begin(), Unames().end());
  std::string desc = fmt::format("*filter\n:{} - [0:0]\n{}", acl.Chain, acl.DescExtra);
  auto add = [&](const std::string& text) {
    AppendRule(out, "filter", acl.Chain, text);
    desc += fmt::format("-A {} {}\n", acl.Chain, text);
  };
  std::optional<std::string> kept;
  if (!read.ok()) {
    // The users of the last good list keep their way out; without them only the fixed rules
    // stand, as for an empty list.
    kept = KeepLastRules(out, "filter", acl.Chain, acl.Chain,
                         [](const kx_iptables::TIPTablesRule& rule) {
                           // Only the users' rules are carried over. The fixed ones come from the
                           // table again below, so the chain ends in its log rule and reject
                           // whatever was in force before.
                           for (const auto& e : rule.Elements)
                             if (e.Flag == "--uid-owner") return true;
                           return false;
                         });
  }
  for (const std::string& user : users) {
    // iptables resolves the owner name when it loads the rule and refuses an unknown one, so a
    // name absent from this host must not get that far.
    if (!local.contains(user)) continue;
    // The format text comes from the table, so fmt::runtime is needed and a malformed entry throws
    // when it is used instead of failing to compile.
    for (const char* rule : acl.PerUser) add(fmt::format(fmt::runtime(rule), user));
  }
  for (const char* rule : acl.Fixed) add(rule);
  // The chain is complete by now, so this error reports the bad list without taking away any rule.
  if (!read.ok())
    return ListKept(
        who, read,
        KeptText(acl.Chain, kept, fmt::format("no last good rules: {} admits no user", acl.Chain)));
  // The text names the jumps last and with -I, while out received them by appending, before the
  // chain's own rules.
  for (const char* jump : acl.Jumps) desc += fmt::format("-I {} {}\n", kOutputGroup, jump);
  return desc + "COMMIT\n";
}

// This function and the three after it only choose the row and the installed directory; every
// check and error comes from _output_acl.
kx::Result<std::string> fw_output_mta(TIPTablesOut& out) {
  return _output_acl(out, fw_output::MTA, kOutputAclDir);
}
kx::Result<std::string> fw_output_dns(TIPTablesOut& out) {
  return _output_acl(out, fw_output::DNS, kOutputAclDir);
}
kx::Result<std::string> fw_output_ntp(TIPTablesOut& out) {
  return _output_acl(out, fw_output::NTP, kOutputAclDir);
}
kx::Result<std::string> fw_output_rdate(TIPTablesOut& out) {
  return _output_acl(out, fw_output::RDATE, kOutputAclDir);
}

}  // namespace hzn_firewall
