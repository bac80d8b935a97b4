#pragma once
// Renders the web root's page templates. The files are written in the double-brace template
// language that the web console's pages share; this package reads the part of it that our pages
// use:
//   {{define "name"}}…{{end}}   {{block "name" pipeline}}…{{end}}   {{template "name" [pipeline]}}
//   {{pipeline}}   {{if pipeline}}…{{else if pipeline}}…{{else}}…{{end}}
//   {{range pipeline}}…{{else}}…{{end}}   {{with pipeline}}…{{else}}…{{end}}   {{/* comment */}}
//   trim markers "{{- " and " -}}"
// A pipeline is one or more commands joined by "|"; a command is ".", "$", a field chain (.A.B),
// a string, number, true/false/nil literal, or one of the functions not, and, or, eq, ne, len.
// Printed values are escaped for HTML text (& < > " ' + and NUL are replaced) wherever they stand,
// so values belong in element text, not in attributes, scripts or styles; a missing field prints
// as nothing. The template text itself is copied as written, HTML comments included.
// Parse errors read "template: <name>:<line>: <what>".
// A parsed TTemplate is immutable: several tasks may execute it at once.
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "kx/error.h"
#include "kx/json.h"

namespace kx_web_template {

// A page template is hand-written HTML of some kilobytes; a file past this is no page, and is
// refused before it is read.
inline constexpr size_t kMaxFileBytes = 4 << 20;
// What one execution may produce and how many actions it may run on the way. Calls of named
// templates can nest, so a short file can ask for an output or a run time that doubles with each
// level; such an execution fails at these bounds instead of filling memory or holding its caller.
inline constexpr size_t kMaxOutputBytes = 16 << 20;
inline constexpr size_t kMaxSteps = 1 << 22;

struct TNode;

class TTemplate {
 public:
  TTemplate() = default;

  // Parses one file; the file's base name names its top-level text, and every define or block in
  // it becomes a named template. The file is read as kx_file reads (a regular file only, never
  // waiting on a FIFO or device) and only up to kMaxFileBytes; one that cannot be read gives
  // "open <path>: <reason>", one past the bound "read <path>: larger than <n> bytes".
  static kx::Result<TTemplate> ParseFiles(const std::string& path);
  // Parses a text under a name, as ParseFiles does with a file's content.
  static kx::Result<TTemplate> Parse(const std::string& name, std::string_view text);

  // Appends the named template's output to `out`. On an error (an undefined name, a failing
  // action, an output past kMaxOutputBytes or a run past kMaxSteps) `out` keeps what was written
  // before it, so a caller that sends only whole pages renders into a buffer of its own.
  kx::Error ExecuteTemplate(std::string& out, const std::string& name,
                            const kx::json::Value& data) const;

  bool Defined(const std::string& name) const { return templates_.count(name) != 0; }

 private:
  // Shared so that copies of a parsed set stay cheap; the trees are never changed after parsing.
  std::map<std::string, std::shared_ptr<const TNode>> templates_;
};

// Escapes a text for the HTML text context.
std::string HTMLEscapeString(std::string_view s);

}  // namespace kx_web_template
