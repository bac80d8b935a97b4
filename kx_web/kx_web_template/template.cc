/*
 * Parses template text with {{...}} actions into trees of nodes, then runs a named tree against a
 * JSON value and appends the result to a string. TParser cuts the text into literal chunks and
 * actions, keeps open blocks on a stack, and stores each finished template in a map by name. TExec
 * walks those trees, evaluating pipelines against the current value ("dot") and the root value.
 * Values printed by actions are HTML-escaped, while literal text is copied as it stands. Parsing
 * must come first, since TTemplate::ExecuteTemplate looks names up in the map that TParser::Run
 * filled.
 */
#include "kx_web/kx_web_template/template.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "kx_file/file.h"

namespace kx_web_template {

namespace {

// One operand or function name of a command.
struct TArg {
  enum class Kind { Dot, Field, String, Number, Bool, Nil, Func };
  Kind kind = Kind::Dot;
  bool from_root = false;            // the field chain starts at "$" rather than "."
  std::vector<std::string> fields;   // Field: the chain
  std::string text;                  // String value, or Func name
  double number = 0;
  bool boolean = false;
};

// After TParser::pipeline, args holds at least one entry; TExec::evalPipe relies on that when it
// reads args[0] as the head.
struct TCommand {
  std::vector<TArg> args;
};

// Commands run from left to right, the result of one becoming the last argument of the next.
struct TPipe {
  std::vector<TCommand> cmds;
};

}  // namespace

// Stands outside the unnamed namespace because TTemplate's map of templates, which Run fills,
// points to this type.
struct TNode {
  enum class Kind { List, Text, Action, If, Range, With, Template };
  Kind kind = Kind::List;
  int line = 0;
  std::string text;  // Text: the text; Template: the name
  TPipe pipe;
  // Tells {{template "x"}} from {{template "x" .}}: without a pipeline the called template gets a
  // null dot.
  bool has_pipe = false;
  std::vector<TNode> list;
  // Walked when If or With finds a false value, or when Range has nothing to iterate over.
  std::vector<TNode> else_list;
};

namespace {
TNode makeNode(TNode::Kind kind, int line, std::string text = {}) {
  TNode n;
  n.kind = kind;
  n.line = line;
  n.text = std::move(text);
  return n;
}
}  // namespace

namespace {

// Bounds template calls nested in one another, so that a template calling itself ends in an error
// instead of exhausting the stack. Nested if, with and range blocks do not count towards it.
constexpr int kMaxDepth = 1000;
// One set of blanks serves trimming, token splitting and the test for a blank file, so the three
// agree.
constexpr std::string_view kSpace = " \t\r\n";

bool isSpace(char c) { return kSpace.find(c) != std::string_view::npos; }
bool isAlpha(char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isAlpha(c) || isDigit(c); }

class TParser {
 public:
  TParser(std::string name, std::string_view text) : name_(std::move(name)), text_(text) {}

  kx::Error Run(std::map<std::string, std::shared_ptr<const TNode>>& out);

 private:
  // A block still waiting for its {{end}}. The root, define and block frames keep the default node
  // kind List, which is how {{else}} tells them from if, range and with.
  struct Frame {
    TNode node;
    bool in_else = false;
    bool chained = false;     // opened by "else if": closes with its parent's {{end}}
    bool is_define = false;
    bool is_block = false;
    std::string define_name;
  };

  kx::Error fail(int line, const std::string& what) const {
    return kx::Err("template: " + name_ + ":" + std::to_string(line) + ": " + what);
  }
  // The list that receives new nodes: the innermost open block's else branch once {{else}} was
  // seen, its main branch before. The reference is good only until stack_ is next pushed or
  // popped.
  std::vector<TNode>& current() {
    Frame& f = stack_.back();
    return f.in_else ? f.node.else_list : f.node.list;
  }
  kx::Error action(std::string_view inner, int line);
  kx::Error tokenize(std::string_view inner, int line, std::vector<std::string>& toks) const;
  kx::Error pipeline(const std::vector<std::string>& toks, size_t from, int line,
                     const std::string& context, TPipe& pipe) const;
  kx::Error operand(const std::string& tok, int line, TArg& arg) const;
  kx::Error closeFrame(int line);

  std::string name_;
  // A view, so the caller's text must outlive Run. The nodes hold their own copies and do not
  // depend on it afterwards.
  std::string_view text_;
  // The bottom frame collects the file's own top-level text and is never popped by closeFrame, so
  // back() is valid throughout parsing.
  std::vector<Frame> stack_;
  // Set at the start of Run, because closeFrame stores define and block bodies through it.
  std::map<std::string, std::shared_ptr<const TNode>>* out_ = nullptr;
};

// Each round takes the literal text up to the next "{{", then the comment or action that follows.
// A failure returns at once, and templates already stored in out stay there.
kx::Error TParser::Run(std::map<std::string, std::shared_ptr<const TNode>>& out) {
  out_ = &out;
  stack_.push_back(Frame{});
  size_t pos = 0;
  int line = 1;
  bool trim_next = false;
  // The bound includes size(), so empty text, or text ending right after "}}", still gets a last
  // round that finds no "{{" and leaves through the break.
  while (pos <= text_.size()) {
    size_t open = text_.find("{{", pos);
    std::string_view chunk = text_.substr(pos, open == std::string_view::npos ? open : open - pos);
    int action_line = line;
    for (char c : chunk) action_line += c == '\n';
    if (trim_next) {
      size_t k = 0;
      while (k < chunk.size() && isSpace(chunk[k])) ++k;
      chunk.remove_prefix(k);
      trim_next = false;
    }
    if (open == std::string_view::npos) {
      // Moves to the last line of the text, which the "unexpected EOF" error below reports.
      line = action_line;
      if (!chunk.empty()) current().push_back(makeNode(TNode::Kind::Text, line, std::string(chunk)));
      break;
    }
    size_t start = open + 2;
    // The blank after "-" is required: {{- 3}} trims the text on its left and prints 3, while
    // {{-3}} prints the number -3.
    bool trim_left = start + 1 < text_.size() && text_[start] == '-' && isSpace(text_[start + 1]);
    if (trim_left) {
      while (!chunk.empty() && isSpace(chunk.back())) chunk.remove_suffix(1);
      start += 2;
    }
    if (!chunk.empty()) current().push_back(makeNode(TNode::Kind::Text, line, std::string(chunk)));
    line = action_line;

    // Find the closing delimiter, stepping over quoted texts that may hold braces.
    size_t i = start;
    while (i < text_.size() && isSpace(text_[i])) ++i;
    size_t close = std::string_view::npos;
    if (text_.compare(i, 2, "/*") == 0) {
      size_t end = text_.find("*/", i + 2);
      if (end == std::string_view::npos) return fail(line, "unclosed comment");
      size_t j = end + 2;
      bool trim_right = false;
      if (j + 1 < text_.size() && isSpace(text_[j]) && text_[j + 1] == '-') {
        trim_right = true;
        j += 2;
      }
      if (text_.compare(j, 2, "}}") != 0) return fail(line, "comment ends before closing delimiter");
      for (size_t k = open; k < j + 2; ++k) line += text_[k] == '\n';
      pos = j + 2;
      trim_next = trim_right;
      continue;
    }
    for (i = start; i < text_.size(); ++i) {
      char c = text_[i];
      if (c == '"' || c == '`' || c == '\'') {
        size_t j = i + 1;
        while (j < text_.size() && text_[j] != c) {
          // A backslash takes the next character with it, so \\" does not close the text. Between
          // backquotes, backslashes and newlines are ordinary characters; in the other quotes a
          // newline ends the scan with an error.
          if (c != '`' && text_[j] == '\\') ++j;
          if (c != '`' && j < text_.size() && text_[j] == '\n') break;
          ++j;
        }
        // An escape at the very end can push j one past size(), hence ">=" ahead of the index.
        if (j >= text_.size() || text_[j] != c) {
          return fail(line, c == '`' ? "unterminated raw quoted string" : "unterminated quoted string");
        }
        // Leaves i on the closing quote; the loop's own increment steps past it.
        i = j;
        continue;
      }
      if (c == '}' && i + 1 < text_.size() && text_[i + 1] == '}') {
        close = i;
        break;
      }
    }
    if (close == std::string_view::npos) return fail(line, "unclosed action");
    std::string_view inner = text_.substr(start, close - start);
    // As on the left, a blank must stand before the "-", so {{.X -}} trims the text that follows.
    bool trim_right = inner.size() >= 2 && inner.back() == '-' && isSpace(inner[inner.size() - 2]);
    if (trim_right) inner.remove_suffix(2);
    if (kx::Error err = action(inner, line)) return err;
    // Done after the action is parsed, so errors inside a multi-line action name the line where it
    // opens.
    for (size_t k = open; k < close + 2; ++k) line += text_[k] == '\n';
    pos = close + 2;
    trim_next = trim_right;
  }
  // Anything above the bottom frame is a block whose {{end}} never came.
  if (stack_.size() > 1) return fail(line, "unexpected EOF");
  // The file's own text is a template too, unless it holds nothing but definitions and blanks.
  TNode& top = stack_.back().node;
  bool blank = true;
  for (const TNode& n : top.list) {
    if (n.kind != TNode::Kind::Text || n.text.find_first_not_of(kSpace) != std::string::npos) {
      blank = false;
    }
  }
  // With blank top-level text, a {{define}} that uses the file's own name keeps its body. With
  // real content, the top-level text replaces it.
  if (!blank || out.count(name_) == 0) out[name_] = std::make_shared<const TNode>(std::move(top));
  return {};
}

// Splits an action into tokens, keeping the quotes on strings so operand can tell them from words.
// Blanks between tokens are optional where the characters differ enough: eq .A "x"|not gives eq,
// .A, "x", | and not.
kx::Error TParser::tokenize(std::string_view inner, int line, std::vector<std::string>& toks) const {
  size_t i = 0;
  while (i < inner.size()) {
    char c = inner[i];
    if (isSpace(c)) {
      ++i;
      continue;
    }
    size_t j = i + 1;
    if (c == '"' || c == '`') {
      while (j < inner.size() && inner[j] != c) j += (c == '"' && inner[j] == '\\') ? 2 : 1;
      ++j;
    } else if (c == '|') {
    } else if (c == '.' || c == '$' || isAlnum(c) || c == '-' || c == '+') {
      while (j < inner.size() && (isAlnum(inner[j]) || inner[j] == '.')) ++j;
    } else {
      return fail(line, std::string("unexpected \"") + c + "\" in command");
    }
    toks.emplace_back(inner.substr(i, j - i));
    i = j;
  }
  return {};
}

// Classifies a token by its first character, then by whole words. The token must not be empty,
// which tokenize ensures by taking at least one character for each.
kx::Error TParser::operand(const std::string& tok, int line, TArg& arg) const {
  auto chain = [&](std::string_view rest) -> kx::Error {
    // rest is ".A.B" or empty
    while (!rest.empty()) {
      if (rest[0] != '.') return fail(line, "bad character in field chain: " + tok);
      rest.remove_prefix(1);
      size_t n = 0;
      while (n < rest.size() && isAlnum(rest[n])) ++n;
      // Testing n first keeps rest[0] from being read when nothing follows the dot, as in ".A.".
      if (n == 0 || !isAlpha(rest[0])) return fail(line, "bad field name in " + tok);
      arg.fields.emplace_back(rest.substr(0, n));
      rest.remove_prefix(n);
    }
    return {};
  };
  if (tok == ".") {
    arg.kind = TArg::Kind::Dot;
    return {};
  }
  if (tok[0] == '.') {
    arg.kind = TArg::Kind::Field;
    return chain(tok);
  }
  if (tok[0] == '$') {
    // There are no variables: "$" alone yields an empty chain, meaning the root value itself, and
    // "$.A" starts from there.
    if (tok.size() > 1 && tok[1] != '.') return fail(line, "undefined variable \"" + tok + "\"");
    arg.kind = TArg::Kind::Field;
    arg.from_root = true;
    return chain(std::string_view(tok).substr(1));
  }
  if (tok[0] == '"' || tok[0] == '`') {
    arg.kind = TArg::Kind::String;
    if (tok[0] == '`') {
      arg.text = tok.substr(1, tok.size() - 2);
      return {};
    }
    for (size_t i = 1; i + 1 < tok.size(); ++i) {
      char c = tok[i];
      if (c != '\\') {
        arg.text += c;
        continue;
      }
      // The closing quote is never an escaped one, so a backslash inside the token has a character
      // after it.
      char e = tok[++i];
      switch (e) {
        case 'n': arg.text += '\n'; break;
        case 't': arg.text += '\t'; break;
        case 'r': arg.text += '\r'; break;
        case '\\': arg.text += '\\'; break;
        case '"': arg.text += '"'; break;
        case '\'': arg.text += '\''; break;
        default: return fail(line, "invalid syntax in quoted string " + tok);
      }
    }
    return {};
  }
  if (isDigit(tok[0]) || tok[0] == '-' || tok[0] == '+') {
    // std::from_chars takes a leading minus but no plus, so the plus is stepped over.
    const char* b = tok.data() + (tok[0] == '+' ? 1 : 0);
    auto [p, ec] = std::from_chars(b, tok.data() + tok.size(), arg.number);
    // The number must use up the whole token, so "12ab" is refused rather than read as 12.
    if (ec != std::errc() || p != tok.data() + tok.size()) {
      return fail(line, "bad number syntax: \"" + tok + "\"");
    }
    arg.kind = TArg::Kind::Number;
    return {};
  }
  if (tok == "true" || tok == "false") {
    arg.kind = TArg::Kind::Bool;
    arg.boolean = tok == "true";
    return {};
  }
  if (tok == "nil") {
    arg.kind = TArg::Kind::Nil;
    return {};
  }
  // These names must match the ones TExec::call handles. It treats whatever its earlier branches
  // don't catch as eq or ne, so a name added here needs its own branch there.
  static const char* const kFuncs[] = {"not", "and", "or", "eq", "ne", "len"};
  for (const char* f : kFuncs) {
    if (tok == f) {
      arg.kind = TArg::Kind::Func;
      arg.text = tok;
      return {};
    }
  }
  if (isAlpha(tok[0])) return fail(line, "function \"" + tok + "\" not defined");
  return fail(line, "unexpected \"" + tok + "\" in command");
}

// Parses toks[from] onward, from being the count of leading keyword and name tokens to skip. The
// context goes into the error for an empty command, as in {{if}} or "a | | b".
kx::Error TParser::pipeline(const std::vector<std::string>& toks, size_t from, int line,
                            const std::string& context, TPipe& pipe) const {
  TCommand cmd;
  // Runs one step past the last token so that the end closes the final command just as "|" does.
  for (size_t i = from; i <= toks.size(); ++i) {
    if (i == toks.size() || toks[i] == "|") {
      if (cmd.args.empty()) return fail(line, "missing value for " + context);
      pipe.cmds.push_back(std::move(cmd));
      cmd = TCommand{};
      continue;
    }
    TArg arg;
    if (kx::Error err = operand(toks[i], line, arg)) return err;
    if (arg.kind == TArg::Kind::Nil && cmd.args.empty() && (i + 1 == toks.size())) {
      return fail(line, "nil is not a command");
    }
    cmd.args.push_back(std::move(arg));
  }
  return {};
}

// Handles {{end}}: pops the innermost block and attaches it to its parent, or stores it as a
// template. For {{if .A}}x{{else if .B}}y{{end}} it moves the chained .B node into .A's else list,
// then goes round again to close .A with the same {{end}}.
kx::Error TParser::closeFrame(int line) {
  for (;;) {
    if (stack_.size() <= 1) return fail(line, "unexpected {{end}}");
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    if (f.is_define || f.is_block) {
      // A block is a definition plus a call in the same place. The call finds its body by name at
      // execution, so a later definition of that name in the text replaces what is shown here.
      if (f.is_block) {
        TNode call = makeNode(TNode::Kind::Template, f.node.line, f.define_name);
        call.pipe = f.node.pipe;
        call.has_pipe = true;
        current().push_back(std::move(call));
      }
      TNode body = std::move(f.node);
      body.kind = TNode::Kind::List;
      (*out_)[f.define_name] = std::make_shared<const TNode>(std::move(body));
      return {};
    }
    bool chained = f.chained;
    current().push_back(std::move(f.node));
    if (!chained) return {};
  }
}

// Dispatches on the first token. Block openers push a frame, so the nodes that follow land inside
// it; other output nodes go straight to the current list.
kx::Error TParser::action(std::string_view inner, int line) {
  std::vector<std::string> toks;
  if (kx::Error err = tokenize(inner, line, toks)) return err;
  if (toks.empty()) return fail(line, "missing value for command");
  const std::string& kw = toks[0];
  // Reads the quoted template name in toks[1], decoding escapes through operand.
  auto quotedName = [&](const std::string& what, std::string& name) -> kx::Error {
    TArg a;
    if (toks.size() < 2 || (toks[1][0] != '"' && toks[1][0] != '`')) {
      return fail(line, "unexpected " + (toks.size() < 2 ? std::string("}}") : toks[1]) +
                            " in " + what + " clause");
    }
    if (kx::Error err = operand(toks[1], line, a)) return err;
    name = a.text;
    return {};
  };
  if (kw == "define") {
    // Definitions are accepted only at top level, where just the bottom frame is open; block has
    // no such limit.
    if (stack_.size() != 1) return fail(line, "unexpected <define> in command");
    Frame f;
    f.is_define = true;
    f.node.line = line;
    if (kx::Error err = quotedName("define", f.define_name)) return err;
    if (toks.size() > 2) return fail(line, "unexpected " + toks[2] + " in define clause");
    stack_.push_back(std::move(f));
    return {};
  }
  if (kw == "block") {
    Frame f;
    f.is_block = true;
    // The pipeline waits on the frame until closeFrame hands it to the call node.
    f.node.line = line;
    if (kx::Error err = quotedName("block", f.define_name)) return err;
    if (kx::Error err = pipeline(toks, 2, line, "block", f.node.pipe)) return err;
    stack_.push_back(std::move(f));
    return {};
  }
  if (kw == "end") {
    if (toks.size() > 1) return fail(line, "unexpected " + toks[1] + " in end");
    return closeFrame(line);
  }
  if (kw == "else") {
    Frame& f = stack_.back();
    bool branch = !f.is_define && !f.is_block && f.node.kind != TNode::Kind::List;
    // Refuses an else outside if, range or with, and a second else in the same block.
    if (stack_.size() <= 1 || !branch || f.in_else) return fail(line, "unexpected {{else}}");
    f.in_else = true;
    if (toks.size() == 1) return {};
    // Only an if can continue with "else if"; range and with accept a plain else.
    if (toks[1] != "if" || f.node.kind != TNode::Kind::If) {
      return fail(line, "unexpected " + toks[1] + " in else");
    }
    Frame g;
    g.chained = true;
    g.node.kind = TNode::Kind::If;
    g.node.line = line;
    g.node.has_pipe = true;
    if (kx::Error err = pipeline(toks, 2, line, "if", g.node.pipe)) return err;
    // The push may move the frames in memory, so f must not be used after it.
    stack_.push_back(std::move(g));
    return {};
  }
  if (kw == "if" || kw == "range" || kw == "with") {
    Frame f;
    f.node.kind = kw == "if" ? TNode::Kind::If : kw == "range" ? TNode::Kind::Range : TNode::Kind::With;
    f.node.line = line;
    f.node.has_pipe = true;
    if (kx::Error err = pipeline(toks, 1, line, kw, f.node.pipe)) return err;
    stack_.push_back(std::move(f));
    return {};
  }
  if (kw == "template") {
    TNode n = makeNode(TNode::Kind::Template, line);
    if (kx::Error err = quotedName("template", n.text)) return err;
    if (toks.size() > 2) {
      n.has_pipe = true;
      if (kx::Error err = pipeline(toks, 2, line, "template", n.pipe)) return err;
    }
    current().push_back(std::move(n));
    return {};
  }
  // Whatever matched no keyword is a pipeline whose result gets printed.
  TNode n = makeNode(TNode::Kind::Action, line);
  n.has_pipe = true;
  if (kx::Error err = pipeline(toks, 0, line, "command", n.pipe)) return err;
  current().push_back(std::move(n));
  return {};
}

// ---- execution ----

using kx::json::Value;
using Kind = Value::Kind;

// Null, false, 0, the empty string and empty containers count as false. If, With, not, and, or and
// the else of Range all go by this.
bool truth(const Value& v) {
  switch (v.kind) {
    case Kind::Null: return false;
    case Kind::Bool: return v.b;
    case Kind::Number: return v.n != 0;
    case Kind::String: return !v.s.empty();
    case Kind::Array: return !v.a.empty();
    case Kind::Object: return !v.o.empty();
  }
  return false;
}

// Go's type names, used in error messages.
std::string typeName(const Value& v) {
  switch (v.kind) {
    case Kind::Null: return "nil";
    case Kind::Bool: return "bool";
    case Kind::Number: return "float64";
    case Kind::String: return "string";
    case Kind::Array: return "[]interface {}";
    case Kind::Object: return "map[string]interface {}";
  }
  return "";
}

// Appends plain, unescaped text; Walk escapes the whole afterwards. Null prints nothing, so an
// array of 1 and null becomes "[1 ]", and an object looks like "map[a:1 b:2]".
void printValue(std::string& out, const Value& v) {
  switch (v.kind) {
    case Kind::Null: return;
    case Kind::Bool: out += v.b ? "true" : "false"; return;
    case Kind::Number: {
      // Whole numbers print without fraction or exponent, 3.0 as "3". The bound keeps the cast
      // within int64_t; from 1e18 on, and for fractions, infinities and NaN, to_chars is used.
      if (std::floor(v.n) == v.n && std::fabs(v.n) < 1e18) {
        out += std::to_string(static_cast<int64_t>(v.n));
      } else {
        char buf[64];
        auto r = std::to_chars(buf, buf + sizeof buf, v.n);
        out.append(buf, r.ptr);
      }
      return;
    }
    case Kind::String: out += v.s; return;
    case Kind::Array: {
      out += '[';
      for (size_t i = 0; i < v.a.size(); ++i) {
        if (i) out += ' ';
        printValue(out, v.a[i]);
      }
      out += ']';
      return;
    }
    case Kind::Object: {
      out += "map[";
      bool first = true;
      for (const auto& kv : v.o) {
        if (!first) out += ' ';
        first = false;
        out += kv.first + ":";
        printValue(out, kv.second);
      }
      out += ']';
      return;
    }
  }
}

// State of a single execution. It keeps references to the template set and the root value, so both
// must outlive it.
class TExec {
 public:
  TExec(const std::map<std::string, std::shared_ptr<const TNode>>& set, std::string name,
        const Value& root, size_t out_limit)
      : set_(set), name_(std::move(name)), root_(root), out_limit_(out_limit) {}

  // Appends the node's output to out. On an error, whatever was appended before stays in out.
  kx::Error Walk(const TNode& node, const Value& dot, std::string& out, int depth);

 private:
  kx::Error fail(int line, const std::string& what) const {
    return kx::Err("template: " + name_ + ":" + std::to_string(line) + ": executing \"" + name_ +
                   "\" " + what);
  }
  kx::Error walkList(const std::vector<TNode>& list, const Value& dot, std::string& out, int depth) {
    for (const TNode& n : list) {
      if (kx::Error err = Walk(n, dot, out, depth)) return err;
    }
    return {};
  }
  kx::Error evalPipe(const TPipe& pipe, const Value& dot, int line, Value& result) const;
  kx::Error evalArg(const TArg& arg, const Value& dot, int line, Value& result) const;
  kx::Error call(const std::string& fn, const std::vector<Value>& args, int line,
                 Value& result) const;

  // Appends when `out` stays within its bound; tested before the append, so a bound never costs
  // more than the text itself.
  kx::Error emit(const TNode& node, std::string_view text, std::string& out) const {
    // The subtraction can't wrap: the limit starts no lower than out.size(), and each append
    // passes this test. With a limit of 10 and 7 bytes written, 3 more fit and 4 fail.
    if (text.size() > out_limit_ - out.size()) {
      return fail(node.line, "output larger than " + std::to_string(kMaxOutputBytes) + " bytes");
    }
    out += text;
    return {};
  }

  const std::map<std::string, std::shared_ptr<const TNode>>& set_;
  std::string name_;
  // What "$" refers to, in called templates as well, whatever value was passed to them as dot.
  const Value& root_;
  size_t out_limit_;  // the size `out` may reach
  // Counts Walk calls over the whole execution, loops and called templates included, and is never
  // reset.
  size_t steps_ = 0;
};

kx::Error TExec::evalArg(const TArg& arg, const Value& dot, int line, Value& result) const {
  switch (arg.kind) {
    case TArg::Kind::Dot: result = dot; return {};
    case TArg::Kind::String: result = Value{Kind::String, false, 0, arg.text, {}, {}}; return {};
    case TArg::Kind::Number: result = Value{Kind::Number, false, arg.number, {}, {}, {}}; return {};
    case TArg::Kind::Bool: result = Value{Kind::Bool, arg.boolean, 0, {}, {}, {}}; return {};
    case TArg::Kind::Nil: result = Value{}; return {};
    case TArg::Kind::Func: return fail(line, "function " + arg.text + " used as a value");
    case TArg::Kind::Field: {
      // Follows the chain by pointer and copies only the final value. A key that isn't found leads
      // to the null in missing, and further fields of null stay null, so .A.B is null when A is
      // absent. A field of a string, number, bool or array is an error.
      const Value* v = arg.from_root ? &root_ : &dot;
      Value missing;
      for (const std::string& f : arg.fields) {
        if (v->kind == Kind::Null) {
          v = &missing;
          continue;
        }
        if (v->kind != Kind::Object) {
          return fail(line, "at <." + f + ">: can't evaluate field " + f + " in type " + typeName(*v));
        }
        auto it = v->o.find(f);
        v = it == v->o.end() ? &missing : &it->second;
      }
      result = *v;
      return {};
    }
  }
  return {};
}

kx::Error TExec::call(const std::string& fn, const std::vector<Value>& args, int line,
                      Value& result) const {
  auto want = [&](size_t n) -> kx::Error {
    if (args.size() == n) return {};
    return fail(line, "calling " + fn + ": wrong number of args for " + fn + ": want " +
                          std::to_string(n) + " got " + std::to_string(args.size()));
  };
  auto boolean = [](bool b) { return Value{Kind::Bool, b, 0, {}, {}, {}}; };
  if (fn == "not") {
    if (kx::Error err = want(1)) return err;
    result = boolean(!truth(args[0]));
    return {};
  }
  if (fn == "and" || fn == "or") {
    // With no arguments want(1) can't match, so this returns its error.
    if (args.empty()) return want(1);
    for (const Value& a : args) {
      result = a;
      // Yields the deciding argument itself, not a bool: "and" stops at the first false value,
      // "or" at the first true one, and otherwise the last argument stands. So and 1 0 2 gives 0,
      // and or 0 "" 5 gives 5.
      if (truth(a) != (fn == "and")) break;
    }
    return {};
  }
  if (fn == "len") {
    if (kx::Error err = want(1)) return err;
    const Value& a = args[0];
    size_t n = 0;
    // Strings are measured in bytes, not characters.
    if (a.kind == Kind::String) n = a.s.size();
    else if (a.kind == Kind::Array) n = a.a.size();
    else if (a.kind == Kind::Object) n = a.o.size();
    else return fail(line, "error calling len: len of type " + typeName(a));
    result = Value{Kind::Number, false, static_cast<double>(n), {}, {}, {}};
    return {};
  }
  // eq / ne
  if (args.size() < 2 || (fn == "ne" && args.size() != 2)) {
    return want(2);
  }
  bool equal = false;
  // eq is true if the first argument equals at least one of the others: eq 3 1 3 holds. The loop
  // stops at a match, so later arguments go unchecked.
  for (size_t i = 1; i < args.size() && !equal; ++i) {
    const Value& a = args[0];
    const Value& b = args[i];
    // Kinds are never converted, and null is a kind too: comparing an absent field with a string
    // is an error, not false.
    if (a.kind != b.kind || a.kind == Kind::Array || a.kind == Kind::Object) {
      return fail(line, "error calling " + fn + ": incompatible types for comparison");
    }
    equal = a == b;
  }
  result = boolean(fn == "eq" ? equal : !equal);
  return {};
}

kx::Error TExec::evalPipe(const TPipe& pipe, const Value& dot, int line, Value& result) const {
  bool have_prev = false;
  Value prev;
  for (const TCommand& cmd : pipe.cmds) {
    const TArg& head = cmd.args[0];
    if (head.kind == TArg::Kind::Func) {
      std::vector<Value> args;
      for (size_t i = 1; i < cmd.args.size(); ++i) {
        Value v;
        // Arguments are all evaluated before the call, so an error in a later one fails even an
        // "and" or "or" that an earlier one would have decided.
        if (kx::Error err = evalArg(cmd.args[i], dot, line, v)) return err;
        args.push_back(std::move(v));
      }
      // The piped value goes last: .A | eq 1 calls eq with 1 and then .A. It is copied into args
      // because call overwrites prev with its result.
      if (have_prev) args.push_back(prev);
      if (kx::Error err = call(head.text, args, line, prev)) return err;
    } else {
      // A plain value can only open a pipeline and takes no arguments.
      if (cmd.args.size() > 1 || have_prev) {
        return fail(line, "can't give argument to non-function");
      }
      if (kx::Error err = evalArg(head, dot, line, prev)) return err;
    }
    have_prev = true;
  }
  result = std::move(prev);
  return {};
}

// Runs one node. Blocks recurse through walkList at the same depth, while a template call goes one
// deeper.
kx::Error TExec::Walk(const TNode& node, const Value& dot, std::string& out, int depth) {
  if (++steps_ > kMaxSteps) {
    return fail(node.line, "ran more than " + std::to_string(kMaxSteps) + " steps");
  }
  switch (node.kind) {
    case TNode::Kind::List: return walkList(node.list, dot, out, depth);
    case TNode::Kind::Text: return emit(node, node.text, out);
    case TNode::Kind::Action: {
      Value v;
      if (kx::Error err = evalPipe(node.pipe, dot, node.line, v)) return err;
      // Printed to a separate string first, so that the escaping covers the value and not the
      // output already written.
      std::string text;
      printValue(text, v);
      return emit(node, HTMLEscapeString(text), out);
    }
    case TNode::Kind::If:
    case TNode::Kind::With: {
      Value v;
      if (kx::Error err = evalPipe(node.pipe, dot, node.line, v)) return err;
      // With makes the tested value the new dot for its main branch; If, and the else branch of
      // both, keep the old one.
      if (truth(v)) return walkList(node.list, node.kind == TNode::Kind::With ? v : dot, out, depth);
      return walkList(node.else_list, dot, out, depth);
    }
    case TNode::Kind::Range: {
      Value v;
      if (kx::Error err = evalPipe(node.pipe, dot, node.line, v)) return err;
      if (v.kind == Kind::Array) {
        // Each element becomes dot in turn. v is local to this call, so the elements stay in place
        // while the body runs.
        for (const Value& e : v.a) {
          if (kx::Error err = walkList(node.list, e, out, depth)) return err;
        }
      } else if (v.kind == Kind::Object) {
        for (const auto& kv : v.o) {
          if (kx::Error err = walkList(node.list, kv.second, out, depth)) return err;
        }
      } else if (v.kind != Kind::Null) {
        return fail(node.line, "range can't iterate over " + typeName(v));
      }
      if (!truth(v)) return walkList(node.else_list, dot, out, depth);
      return {};
    }
    case TNode::Kind::Template: {
      // Names are resolved when the call runs, so a template may be called above its definition.
      auto it = set_.find(node.text);
      if (it == set_.end()) return fail(node.line, "no such template \"" + node.text + "\"");
      if (depth >= kMaxDepth) {
        return fail(node.line, "exceeded maximum template depth (" + std::to_string(kMaxDepth) + ")");
      }
      // Stays null when the call passes no pipeline; the caller's dot is not inherited.
      Value v;
      if (node.has_pipe) {
        if (kx::Error err = evalPipe(node.pipe, dot, node.line, v)) return err;
      }
      return Walk(*it->second, v, out, depth + 1);
    }
  }
  return {};
}

}  // namespace

// Works byte by byte in a single pass, so the "&" of an inserted "&lt;" is not escaped again.
// Bytes of multi-byte UTF-8 characters pass through unchanged, and a NUL becomes U+FFFD.
std::string HTMLEscapeString(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '\0': out += "\xEF\xBF\xBD"; break;
      case '"': out += "&#34;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '+': out += "&#43;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// The templates are built in a local object, so a parse error returns no half-filled set. The text
// is needed only during this call.
kx::Result<TTemplate> TTemplate::Parse(const std::string& name, std::string_view text) {
  TTemplate t;
  TParser p(name, text);
  if (kx::Error err = p.Run(t.templates_)) return err;
  return t;
}

// Names the template after the last path component: "web/a/index.html" is run as "index.html".
kx::Result<TTemplate> TTemplate::ParseFiles(const std::string& path) {
  kx::Result<std::string> data = kx_file::FileReadRegular(path, nullptr, kMaxFileBytes);
  if (!data.ok()) return data.error();
  size_t slash = path.rfind('/');
  return Parse(slash == std::string::npos ? path : path.substr(slash + 1), *data);
}

// Output is appended to what out already holds. Each call makes its own TExec, so the step count
// starts from zero every time.
kx::Error TTemplate::ExecuteTemplate(std::string& out, const std::string& name,
                                     const kx::json::Value& data) const {
  auto it = templates_.find(name);
  if (it == templates_.end()) return kx::Err("html/template: \"" + name + "\" is undefined");
  // The allowance is for new output: with 100 bytes already in out, the limit is kMaxOutputBytes +
  // 100. Taking the smaller of the two keeps the sum from overflowing size_t.
  const size_t limit = out.size() + std::min(kMaxOutputBytes, SIZE_MAX - out.size());
  TExec exec(templates_, name, data, limit);
  return exec.Walk(*it->second, data, out, 0);
}

}  // namespace kx_web_template
