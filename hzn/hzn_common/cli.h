#pragma once
// The product's command-line grammar: CLIParse turns a program's argument list into one TArg per
// flag, with the flag's values and a parameter table whose keys depend on the flag. A flag with
// the wrong number of values turns the whole result into a single help request ("h"). The same
// TArg carries the arguments of requests sent to the product's daemon, so it has a JSON form.
// The functions keep no state and may run from several tasks at once.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kx/error.h"
#include "kx/json.h"

namespace hzn_common {

struct TArg {
  std::string Flag;                            // without its leading "-" or "--"
  std::map<std::string, std::string> Params;   // by key; never absent, possibly empty
  std::vector<kx::json::Value> ParamsAlt;      // the flag's values in order, each a text
  std::vector<kx::json::Value> ParamsWeb;      // not set by the parser
  bool IsCLI = false;                          // not set by the parser
  // The values of a flag that carries a secret, as given. Params and ParamsAlt hold kSecretMask in
  // their place, so no log line, printout or JSON form of the argument carries the secret; the
  // operation that needs it reads it here. Not part of the JSON form.
  std::vector<std::string> SecretValues;
};
KX_JSON(TArg, KX_FIELD(Flag, "flag"), KX_FIELD(Params, "params", kx::json::kEmptyList),
        KX_FIELD(ParamsAlt, "params_alt"), KX_FIELD(ParamsWeb, "params_web"),
        KX_FIELD(IsCLI, "is_cli"))

// What stands in Params and ParamsAlt for a secret value.
inline constexpr std::string_view kSecretMask = "********";

// True for the flags whose values include a secret ("aws_credentials").
bool IsSecretFlag(std::string_view flag);

// Parses the whole argument list, the program's own path first. Never fails: a grammar error
// gives the help result, one TArg with the flag "h".
std::vector<TArg> CLIParse(const std::vector<std::string>& args);
std::vector<TArg> CLIParse(int argc, const char* const* argv);

// The parameter table of one flag; the only error is "invalid request" (a wrong number of
// values for a flag of the grammar).
kx::Result<std::map<std::string, std::string>> _cli_to_map(const std::string& flag,
                                                           const std::vector<std::string>& values);

}  // namespace hzn_common
