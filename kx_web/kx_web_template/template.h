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
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "kx/error.h"
#include "kx/json.h"

namespace kx_web_template {

struct TNode;

class TTemplate {
 public:
  TTemplate() = default;

  // Parses one file; the file's base name names its top-level text, and every define or block in
  // it becomes a named template. A file that cannot be read gives "open <path>: <errno text>".
  static kx::Result<TTemplate> ParseFiles(const std::string& path);
  // Parses a text under a name, as ParseFiles does with a file's content.
  static kx::Result<TTemplate> Parse(const std::string& name, std::string_view text);

  // Appends the named template's output to `out`. On an error `out` keeps what was written before
  // it, as a page streamed to a client would.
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
