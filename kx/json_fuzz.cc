// Fuzzes the JSON layer: any input must decode or fail with an error value, and whatever decodes
// must write back as valid JSON that decodes to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "kx/json.h"

namespace {

struct TInner {
  int64_t n = 0;
  std::vector<std::string> tags;
};
KX_JSON(TInner, KX_FIELD(n, "n"), KX_FIELD(tags, "tags"))

struct TOuter {
  std::string s;
  int32_t i = 0;
  uint8_t u = 0;
  bool b = false;
  double d = 0;
  TInner inner;
  std::map<std::string, kx::json::Empty> set;
  std::optional<TInner> opt;
  kx::json::Value any;
  kx::Time when;
};
KX_JSON(TOuter, KX_FIELD(s, "s"), KX_FIELD(i, "i"), KX_FIELD(u, "u", kx::json::kOmitEmpty),
        KX_FIELD(b, "b"), KX_FIELD(d, "d"), KX_FIELD(inner, "inner"), KX_FIELD(set, "set"),
        KX_FIELD(opt, "opt"), KX_FIELD(any, "any"), KX_FIELD(when, "when"))

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  TOuter a;
  kx::Error err = kx::json::Unmarshal(in, a);
  (void)kx::json::Valid(in);
  (void)kx::json::Indent(in, "", "  ");
  std::string out = kx::json::Marshal(a);
  if (!kx::json::Valid(out).ok()) std::abort();
  TOuter b;
  if (!kx::json::Unmarshal(out, b).ok()) std::abort();
  if (kx::json::Marshal(b) != out) std::abort();
  return 0;
}
