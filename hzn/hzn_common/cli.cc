#include "hzn/hzn_common/cli.h"

#include <initializer_list>

namespace hzn_common {
namespace {

const char kInvalidRequest[] = "invalid request";

bool one_of(const std::string& flag, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names)
    if (flag == n) return true;
  return false;
}

std::string join(const std::vector<std::string>& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    out += values[i];
  }
  return out;
}

kx::json::Value text_value(std::string s) {
  kx::json::Value v;
  v.kind = kx::json::Value::Kind::String;
  v.s = std::move(s);
  return v;
}

std::string flag_name(const std::string& arg) {
  return arg.compare(0, 2, "--") == 0 ? arg.substr(2) : arg.substr(1);
}

std::vector<TArg> help_result() {
  TArg help;
  help.Flag = "h";
  return {help};
}

}  // namespace

bool IsSecretFlag(std::string_view flag) { return flag == "aws_credentials"; }

kx::Result<std::map<std::string, std::string>> _cli_to_map(
    const std::string& flag, const std::vector<std::string>& values) {
  std::map<std::string, std::string> p;
  const size_t n = values.size();
  auto exactly = [&](size_t want) { return n == want; };
  const kx::Error invalid = kx::Err(kInvalidRequest);

  if (one_of(flag, {"s", "scan"})) {
    p["components"] = n == 0 ? "all" : join(values);
  } else if (one_of(flag, {"u", "uf", "update"})) {
    if (n == 0) {
      p["components"] = "all";
      p["mode"] = "fix";
    } else {
      p["components"] = join(values);
    }
  } else if (one_of(flag, {"wl", "bl", "denylist", "accesslist", "denylist-add",
                           "accesslist-add"})) {
    if (n < 1 || n > 3) return invalid;
    p["ip"] = values[0];
    if (n >= 2) {
      p["reason"] = values[1];
      p["user"] = n == 3 ? values[2] : "system";
    }
  } else if (one_of(flag, {"denylist-remove", "accesslist-remove"})) {
    if (n < 1) return invalid;
    p["ip"] = values[0];
  } else if (one_of(flag, {"rule-enable", "rule-disable", "rule-reset"})) {
    if (!exactly(1)) return invalid;
    p["rule_ids"] = values[0];
    p["opt"] = flag.substr(std::string_view("rule-").size());
  } else if (one_of(flag, {"rule-enable-vhost", "rule-disable-vhost"})) {
    if (!exactly(2)) return invalid;
    p["vhost"] = values[0];
    p["rule_ids"] = values[1];
    p["opt"] = flag == "rule-enable-vhost" ? "enable" : "disable";
  } else if (one_of(flag, {"waf-enable-vhost", "waf-disable-vhost"})) {
    if (!exactly(1)) return invalid;
    p["vhost"] = values[0];
    p["opt"] = flag == "waf-enable-vhost" ? "enable" : "disable";
  } else if (one_of(flag, {"geo-denylist-add", "geo-denylist-remove"})) {
    if (!exactly(1)) return invalid;
    p["codes"] = values[0];
  } else if (one_of(flag, {"domain-denylist", "domain-denylist-add", "domain-denylist-remove",
                           "malware-denylist"})) {
    if (!exactly(1)) return invalid;
    p["domain"] = values[0];
  } else if (flag == "security-events") {
    p["count"] = n == 0 ? "20" : values[0];
  } else if (flag == "upgrade-channel") {
    if (!exactly(1)) return invalid;
    p["upgrade-channel-name"] = values[0];
  } else if (flag == "file-out") {
    if (!exactly(1)) return invalid;
    p["file_type"] = values[0];
  } else if (one_of(flag, {"debug", "watcher-repair-condition"})) {
    if (!exactly(1)) return invalid;
    p["level"] = values[0];
  } else if (flag == "aws_credentials") {
    if (n == 2) {
      p["id"] = values[0];
      p["secret"] = values[1];
    }
  }
  return p;
}

std::vector<TArg> CLIParse(const std::vector<std::string>& args) {
  std::vector<TArg> out;
  std::string flag;
  bool open = false;
  std::vector<std::string> values;

  auto finish = [&]() -> bool {
    auto params = _cli_to_map(flag, values);
    if (!params.ok()) return false;
    TArg arg;
    arg.Flag = flag;
    arg.Params = std::move(params).value();
    if (IsSecretFlag(flag)) {
      // Which of an unexpected number of values is the secret cannot be told, so every value
      // is masked; only the key id keeps its place in Params.
      if (auto it = arg.Params.find("secret"); it != arg.Params.end())
        it->second = kSecretMask;
      for (size_t i = 0; i < values.size(); ++i)
        arg.ParamsAlt.push_back(text_value(std::string(kSecretMask)));
      arg.SecretValues = std::move(values);
    } else {
      for (std::string& v : values) arg.ParamsAlt.push_back(text_value(std::move(v)));
    }
    out.push_back(std::move(arg));
    return true;
  };

  for (const std::string& a : args) {
    if (a.size() > 1 && a[0] == '-') {
      // Values before the first flag (the program's own path) belong to no flag.
      if (open && !finish()) return help_result();
      flag = flag_name(a);
      open = true;
      values.clear();
    } else {
      values.push_back(a);
    }
  }
  // Without any flag, everything given is kept under the empty flag name.
  if (!finish()) return help_result();
  return out;
}

std::vector<TArg> CLIParse(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  return CLIParse(args);
}

}  // namespace hzn_common
