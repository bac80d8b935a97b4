#include "hzn/hzn_config/config.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <map>

#include "kx/go.h"
#include "kx/scanner.h"
#include "kx_file/file.h"

namespace hzn_config {

namespace {

// The schema file's own shape; its settings bind straight into THZNConfigSetting.
struct TSchemaSection {
  std::string section_name;
  std::vector<THZNConfigSetting> config_setting;
};
KX_JSON(TSchemaSection, KX_FIELD(section_name, "section_name"),
        KX_FIELD(config_setting, "config_setting"))

struct TSchema {
  std::vector<TSchemaSection> section;
};
KX_JSON(TSchema, KX_FIELD(section, "section"))

constexpr char kRule[] =
    "###############################################################################\n";

// Shell scripts of the product source the settings file too; a manual edit is not live until
// the product re-reads it, hence the reminder.
const char* const kHeader[] = {
    kRule,
    "# IF MODIFICATIONS ARE MADE TO THIS FILE DIRECTLY, THE FOLLOWING MUST BE RUN\n",
    "# TO COMMIT THE CHANGES:\n",
    "#\n",
    "# For full HZN installations:\n",
    "#   /var/hzn/bin/hzn -s -f\n",
    "#\n",
    "# For rules only installations:\n",
    "#   /var/hzn/bin/kiv -uf\n",
    "#\n",
    kRule,
};

constexpr char kInboundTCP[] = "FW_INBOUND_TCP_SERVICES";
// The port of the CAPTCHA unblock daemon, which must stay reachable from outside.
constexpr char kUnblockPort[] = "30001";

bool is_written(const THZNConfigSetting& s) {
  return s.Setting_type != "header" && s.Setting_type != "reference";
}

// A line break would let a value start a setting line of its own; NUL cuts a shell's read.
bool holds_line_break(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}


// Refuses a schema that would leave a program with no setting at all: "{}", an empty section list
// or sections without settings read as JSON, but every value would then be the empty text.
kx::Result<TSchema> decode_schema(std::string_view json, const std::string& where) {
  TSchema schema;
  if (kx::Error err = kx::json::Unmarshal(json, schema)) {
    return kx::Err("failed to unmarshal HZN Config json: " + where + ": " + err.text());
  }
  for (const TSchemaSection& section : schema.section) {
    for (const THZNConfigSetting& s : section.config_setting) {
      if (!s.Name.empty()) return schema;
    }
  }
  return kx::Err("failed to unmarshal HZN Config json: " + where + " lists no setting");
}

// The length of the UTF-8 sequence at the start of s, 0 when it is not valid there (overlong
// forms, surrogates and values above U+10FFFF are not valid).
size_t utf8_length(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;
    if (c == 0xED && b(1) > 0x9F) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;
    if (c == 0xF4 && b(1) > 0x8F) return 0;
    return 4;
  }
  return 0;
}

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_length(s.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool blank(std::string_view s) { return s.find_first_not_of(" \t") == std::string_view::npos; }

// A whole setting line. Blanks around "=" or a missing closing quote leave a line unread: the
// product's shell scripts would not read such a line either. Bytes, not UTF-8, so that the
// UTF-8 check says what is wrong with a line rather than the pattern.
const RE2& setting_line() {
  static const RE2 kLine("^([a-zA-Z0-9_]*)=\"(.*?)\"$", RE2::Latin1);
  return kLine;
}

// A line that an admin or a writer meant as a setting: a name, maybe blanks, then "=".
const RE2& named_line() {
  static const RE2 kNamed("^[ \t]*(?:export[ \t]+)?([a-zA-Z0-9_]+)[ \t]*=", RE2::Latin1);
  return kNamed;
}

// What the lines of a settings file give: each name's value (the last of several lines for a
// name counts) and line, and the lines skipped because they name no setting.
struct TLines {
  std::map<std::string, std::string> values;
  std::map<std::string, size_t> line_of;
  std::vector<std::string> skipped;
};

// Lines are numbered from 1. A line that cannot be read refuses the whole file: the settings
// after a cut or an overwritten stretch would otherwise fall back to their defaults.
kx::Result<TLines> read_values(const std::vector<std::string>& lines, const std::string& where) {
  TLines out;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const std::string at = where + " line " + std::to_string(i + 1);
    if (line.find('\0') != std::string::npos) {
      return kx::Err("failed to load HZN config: " + at + " holds NUL bytes");
    }
    if (!valid_utf8(line)) return kx::Err("failed to load HZN config: " + at + " is not UTF-8");
    if (blank(line) || line.find_first_not_of(" \t") == line.find('#')) continue;
    std::string name, value;
    if (RE2::FullMatch(line, setting_line(), &name, &value) && !name.empty()) {
      out.values[name] = value;
      out.line_of[name] = i + 1;
    } else if (RE2::PartialMatch(line, named_line(), &name)) {
      return kx::Err("failed to load HZN config: " + at + ": the setting " + name +
                     " is not written as " + name + "=\"value\"");
    } else {
      out.skipped.push_back(at + " names no setting");
    }
  }
  return out;
}

// The settings file's text, refused where it cannot be read whole.
kx::Result<std::vector<std::string>> file_lines(std::string_view text, const std::string& where) {
  // An editor's byte order mark is no part of the first line.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return kx::Err("failed to load HZN config: " + where + " is empty");
  }
  kx::Result<std::vector<std::string>> lines = kx::SplitLines(text, kx::kFileLineMax);
  if (!lines.ok()) {
    return kx::Err("failed to load HZN config: " + where + " line " +
                   std::to_string(lines->size() + 1) + " is longer than " +
                   std::to_string(kx::kFileLineMax) + " bytes");
  }
  // Every writer ends its lines; a last line without its end that is no whole setting line is
  // where a write was cut off.
  if (!text.ends_with('\n') && !lines->empty() &&
      !RE2::FullMatch(lines->back(), setting_line())) {
    std::string name;
    std::string in;
    if (RE2::PartialMatch(lines->back(), named_line(), &name)) in = " in the setting " + name;
    return kx::Err("failed to load HZN config: " + where + " line " +
                   std::to_string(lines->size()) + " is cut off (no line end)" + in);
  }
  return lines;
}

std::vector<THZNConfigSection> build_sections(TSchema schema,
                                              const std::map<std::string, std::string>& values) {
  // Older schemas name the product's home VSRHOME; scripts read HZNHOME, so a schema without
  // HZNHOME gets it as a copy of its first VSRHOME. One that lists HZNHOME has it once already.
  bool home_copied = false;
  for (const TSchemaSection& ss : schema.section) {
    for (const THZNConfigSetting& s : ss.config_setting) {
      if (s.Name == "HZNHOME") home_copied = true;
    }
  }
  std::vector<THZNConfigSection> sections;
  sections.reserve(schema.section.size());
  for (TSchemaSection& ss : schema.section) {
    THZNConfigSection& section = sections.emplace_back();
    section.Name = std::move(ss.section_name);
    for (THZNConfigSetting& s : ss.config_setting) {
      auto it = values.find(s.Name);
      s.IsSet = it != values.end();
      s.Value_current = s.IsSet ? it->second : s.Value_default;
      s.Has_changed = false;
      section.Settings.push_back(std::move(s));
      if (!home_copied && section.Settings.back().Name == "VSRHOME") {
        home_copied = true;
        THZNConfigSetting copy = section.Settings.back();
        copy.Name = "HZNHOME";
        section.Settings.push_back(std::move(copy));
      }
    }
  }
  return sections;
}

// The types whose values the schema constrains; the others take any text.
bool constrained(const THZNConfigSetting& s) {
  return s.Setting_type == "int" || s.Setting_type == "select" || s.Setting_type == "checkbox" ||
         s.Setting_type == "checkbox_onoff";
}

// True when some line of text begins with prefix.
bool has_line_prefix(std::string_view text, std::string_view prefix) {
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    if (text.substr(pos, end - pos).starts_with(prefix)) return true;
    pos = end + 1;
  }
  return false;
}

}  // namespace

kx::Result<bool> THZNConfigSetting::Validate(const std::string& value) const {
  auto refuse = [](std::string text) { return kx::Result<bool>(false, kx::Err(std::move(text))); };
  if (holds_line_break(value)) return refuse("must not contain CR, LF or NUL");
  const std::string& t = Setting_type;
  if (t == "int") {
    std::optional<int64_t> n = kx::ParseInt(value);
    if (!n || std::to_string(*n) != value) return refuse("must be an integer");
    if (!Min.empty()) {
      std::optional<int64_t> min = kx::ParseInt(Min);
      if (!min) return refuse("bad data in config");
      if (*n < *min) return refuse("must be at least " + std::to_string(*min));
    }
    if (!Max.empty()) {
      std::optional<int64_t> max = kx::ParseInt(Max);
      if (!max) return refuse("bad data in config");
      if (*n > *max) return refuse("must be no more than " + std::to_string(*max));
    }
    return true;
  }
  if (t == "select") {
    for (const std::string& v : Value) {
      if (v == value) return true;
    }
    return refuse("must match allowed settings");
  }
  if (t == "string" || t == "internal") return true;
  if (t == "checkbox") {
    if (value == "yes" || value == "no") return true;
    return refuse("must be yes|no");
  }
  if (t == "checkbox_onoff") {
    if (value == "on" || value == "off") return true;
    return refuse("must be on|off");
  }
  return refuse("setting type '" + t + "' is not recognized");
}

kx::Error THZNConfig::Init(const std::string& path, const TCallback& log, const TCallback& debug) {
  CallbackLog = log;
  CallbackDebug = debug;
  if (!kx_file::FileExists(path)) return kx::Err("File not found: " + path);
  FilePath = path;
  if (kx::Error err = ConfigRead()) return err;
  if (kx::Error err = Merge()) return err;
  kx::Result<bool> changed = Test();
  if (!changed.ok()) return changed.error();
  if (*changed) return ConfigWrite();
  return {};
}

kx::Error THZNConfig::InitQuick(const std::string& path, const TCallback& log) {
  CallbackLog = log;
  if (!kx_file::FileExists(path)) return kx::Err("File not found: " + path);
  FilePath = path;
  return ConfigRead();
}

kx::Error THZNConfig::ConfigRead() {
  kx::Result<std::string> json = kx_file::FileReadRegular(kSchemaPath, nullptr, kSchemaMax);
  if (!json.ok()) return kx::Err("failed to load HZN config json: " + json.error().text());
  kx::Result<std::string> text = kx_file::FileReadRegular(FilePath, nullptr, kConfigMax);
  if (!text.ok()) return kx::Err("failed to load HZN config: " + text.error().text());
  kx::Result<std::vector<std::string>> lines = file_lines(*text, FilePath);
  if (!lines.ok()) return lines.error();
  return parse(*json, *lines, std::move(text).value());
}

kx::Error THZNConfig::ConfigParse(std::string_view schema_json,
                                  const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return parse(schema_json, lines, std::move(text));
}

kx::Error THZNConfig::parse(std::string_view schema_json, const std::vector<std::string>& lines,
                            std::string text) {
  kx::Result<TSchema> schema = decode_schema(schema_json, kSchemaPath);
  if (!schema.ok()) return schema.error();
  std::string missing;
  for (const std::string& name : Required) {
    bool listed = false;
    for (const TSchemaSection& section : schema->section) {
      for (const THZNConfigSetting& s : section.config_setting) listed = listed || s.Name == name;
    }
    if (!listed) missing += (missing.empty() ? "" : ", ") + name;
  }
  if (!missing.empty()) {
    return kx::Err("failed to unmarshal HZN Config json: " + std::string(kSchemaPath) +
                   " lacks the settings " + missing);
  }
  const std::string where = FilePath.empty() ? kConfigPath : FilePath;
  kx::Result<TLines> read = read_values(lines, where);
  if (!read.ok()) return read.error();
  Sections = build_sections(std::move(schema).value(), read->values);
  FileText = std::move(text);
  FileLine = std::move(read->line_of);
  for (const std::string& skipped : read->skipped) say("hzn_config.ConfigRead:skipped:" + skipped);
  return {};
}

void THZNConfig::say(const std::string& text) {
  if (!CallbackLog || !Said.insert(text).second) return;
  CallbackLog(0, text);
}

kx::Result<std::vector<std::string>> THZNConfig::ConfigLines() const {
  auto invalid = [](const std::string& what) {
    return kx::Err("hzn_config.ConfigWrite:invalid value:" + what +
                   " holds CR, LF or NUL; settings file not written");
  };
  std::vector<std::string> lines(std::begin(kHeader), std::end(kHeader));
  for (const THZNConfigSection& section : Sections) {
    if (holds_line_break(section.Name)) return invalid("section title " + section.Name);
    lines.push_back("\n");
    lines.push_back("# " + section.Name + "\n");
    for (const THZNConfigSetting& s : section.Settings) {
      if (!is_written(s)) continue;
      if (holds_line_break(s.Name) || holds_line_break(s.Value_current)) return invalid(s.Name);
      lines.push_back(s.Name + "=\"" + s.Value_current + "\"\n");
    }
  }
  return lines;
}

kx::Error THZNConfig::ConfigWrite() const {
  kx::Result<std::vector<std::string>> lines = ConfigLines();
  if (!lines.ok()) return lines.error();
  return kx_file::FileWriteStrings(*lines, FilePath);
}

kx::Error THZNConfig::Merge() {
  // The text that ConfigRead read whole: a file changed since then is not looked at again.
  const std::string& text = FileText;
  bool rewrite = false;
  std::vector<THZNConfigSettingKV> changes;
  for (const THZNConfigSection& section : Sections) {
    if (!has_line_prefix(text, "# " + section.Name)) rewrite = true;
    for (const THZNConfigSetting& s : section.Settings) {
      if (!is_written(s) || has_line_prefix(text, s.Name + "=")) continue;
      changes.push_back({s.Name, s.Value_default});
      rewrite = true;
    }
  }
  if (!changes.empty()) {
    if (CallbackDebug) {
      for (const THZNConfigSettingKV& c : changes) {
        CallbackDebug(0, "hzn_config.Merge:added:" + c.Name);
      }
    }
    // The defaults are in Value_current already; a default that Validate refuses is still
    // written, so the file holds every setting.
    if (kx::Error err = Set(changes); err && CallbackDebug) {
      CallbackDebug(0, "hzn_config.Merge:set:" + err.text());
    }
  }
  if (!rewrite) return {};
  return ConfigWrite();
}

kx::Result<bool> THZNConfig::Test() {
  std::vector<THZNConfigSettingKV> changes;
  // What the file held for each refused value, to be said with what replaced it.
  std::map<std::string, std::string> refused;
  for (const THZNConfigSection& section : Sections) {
    for (const THZNConfigSetting& s : section.Settings) {
      const bool select_off = s.Setting_type == "select" &&
          std::find(s.Value.begin(), s.Value.end(), s.Value_current) == s.Value.end();
      if (select_off || (s.IsSet && constrained(s) && !s.Validate(s.Value_current).ok())) {
        changes.push_back({s.Name, s.Value_default});
        if (s.IsSet) refused.emplace(s.Name, s.Value_current);
      } else if (s.Name == kInboundTCP && s.Value_current != "no" &&
                 s.Value_current.find(kUnblockPort) == std::string::npos) {
        changes.push_back({s.Name, s.Value_current + "," + kUnblockPort});
      }
    }
  }
  if (changes.empty()) return false;
  // One at a time: a default that the schema refuses costs only its own setting.
  for (const THZNConfigSettingKV& c : changes) {
    if (CallbackDebug) CallbackDebug(0, "hzn_config.Test:repaired:" + c.Name + "=" + c.ValueNew);
    kx::Error err = Set({c});
    if (err && CallbackDebug) CallbackDebug(0, "hzn_config.Test:set:" + err.text());
    auto was = refused.find(c.Name);
    if (was == refused.end()) continue;
    std::optional<std::pair<size_t, size_t>> idx = GetSettingIdx(c.Name);
    if (!idx) continue;
    const THZNConfigSetting& s = Sections[idx->first].Settings[idx->second];
    std::string at = FilePath.empty() ? kConfigPath : FilePath;
    if (auto line = FileLine.find(c.Name); line != FileLine.end()) {
      at += " line " + std::to_string(line->second);
    }
    std::string text = "hzn_config.Test:refused:" + at + ": " + c.Name + "=\"" + was->second +
                       "\" (" + s.Validate(was->second).error().text() + "), ";
    if (err) {
      text += "its default \"" + c.ValueNew + "\" is refused too (" + err.text() +
              "), the value stays";
    } else {
      text += "\"" + c.ValueNew + "\" used in its place";
    }
    say(text);
  }
  return true;
}

std::optional<std::pair<size_t, size_t>> THZNConfig::GetSettingIdx(const std::string& name) const {
  for (size_t i = 0; i < Sections.size(); ++i) {
    const std::vector<THZNConfigSetting>& settings = Sections[i].Settings;
    for (size_t j = 0; j < settings.size(); ++j) {
      if (settings[j].Name == name && settings[j].Setting_type != "reference") {
        return std::make_pair(i, j);
      }
    }
  }
  return std::nullopt;
}

kx::Error THZNConfig::Set(const std::vector<THZNConfigSettingKV>& changes) {
  for (const THZNConfigSettingKV& c : changes) {
    std::optional<std::pair<size_t, size_t>> idx = GetSettingIdx(c.Name);
    if (!idx) return kx::Err("setting not found");
    THZNConfigSetting& s = Sections[idx->first].Settings[idx->second];
    kx::Result<bool> valid = s.Validate(c.ValueNew);
    if (!valid.ok()) return valid.error();
    s.Value_current = c.ValueNew;
    s.Has_changed = true;
  }
  return {};
}

std::string THZNConfig::Get(const std::string& name) const {
  if (name == "HZNHOME" || name == "VSRHOME") return kHZNHome;
  std::optional<std::pair<size_t, size_t>> idx = GetSettingIdx(name);
  if (!idx) return {};
  return Sections[idx->first].Settings[idx->second].Value_current;
}

}  // namespace hzn_config
