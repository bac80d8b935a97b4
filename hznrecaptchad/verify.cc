#include <string>
#include <vector>

#include "hznrecaptchad/recaptchad.h"
#include "kx/go.h"
#include "kx/json.h"
#include "kx_exec/exec.h"

namespace hznrecaptchad {

namespace {

// The provider's answer; other members are ignored.
struct TVerifyAnswer {
  bool success = false;
  std::vector<std::string> error_codes;
};
KX_JSON(TVerifyAnswer, KX_FIELD(success, "success"), KX_FIELD(error_codes, "error-codes"))

// The answer of a verify endpoint is a few hundred bytes. curl refuses a longer one only when it
// declares its length; the runner's bound stops a chunked or close-delimited one, which curl
// would otherwise hand over whole, however large.
constexpr size_t kMaxAnswer = 65536;
// The status line that follows the body: a line end and three digits.
constexpr size_t kStatusLine = 4;

}  // namespace

kx::Error VerifyToken(const TVerifyOpts& opts, const std::string& token, const std::string& ip) {
  if (token.empty()) return kx::Err(std::string("the request carries no ") + kTokenField);
  const std::string timeout = std::to_string(opts.Timeout.count());
  std::vector<std::string> args = {
      "-q",  // first: no ~/.curlrc may loosen what follows
      "--silent",   "--show-error",   "--fail",
      "--proto",    "=https",  // the secret never travels in clear text
      "--max-time", timeout,          "--connect-timeout",
      timeout,      "--max-filesize", std::to_string(kMaxAnswer),
      // After the body, on a line of its own: --fail lets a redirect or any other status below
      // 400 through, and only a 200 is the provider's verdict.
      "--write-out", "\n%{http_code}",
  };
  if (!opts.CAFile.empty()) {
    args.push_back("--cacert");
    args.push_back(opts.CAFile);
  }
  // On curl's command line the secret would be readable by every local user in the process
  // list, and a file holding it could outlive the daemon: curl reads it from its standard input.
  // name=content: the content is taken literally, so a token starting with "@" names no file.
  for (const std::string& field :
       {std::string("secret@-"), "response=" + token, "remoteip=" + ip}) {
    args.push_back("--data-urlencode");
    args.push_back(field);
  }
  args.push_back("--url");
  args.push_back(opts.URL);

  // The time limit only backs curl's own: a curl that hangs regardless still ends.
  const kx_exec::TExecOptions bounds = {.MaxOutput = kMaxAnswer + kStatusLine,
                                        .Limit = 2 * opts.Timeout,
                                        .Input = opts.Secret};
  kx_exec::TCmdResult res = kx_exec::Exec("curl", args, bounds);
  if (kx_exec::OutputOverBound(res, bounds)) {
    return kx::Err("verify answer over " + std::to_string(kMaxAnswer) + " bytes");
  }
  if (res.Failed()) {
    std::string why = kx::TrimSpace(res.Err_b);
    if (why.empty()) why = res.Err_s;
    return kx::Err("verify request failed: " + why);
  }
  const size_t end = res.Out_b.rfind('\n');
  const std::string status = end == std::string::npos ? "" : res.Out_b.substr(end + 1);
  if (status != "200") return kx::Err("verify answer with HTTP status " + status);
  TVerifyAnswer answer;
  if (kx::Error err = kx::json::Unmarshal(std::string_view(res.Out_b).substr(0, end), answer)) {
    return kx::Err("verify answer unreadable: " + err.text());
  }
  if (!answer.success)
    return kx::Err("not a solved challenge " + kx::FormatList(answer.error_codes));
  return {};
}

}  // namespace hznrecaptchad
