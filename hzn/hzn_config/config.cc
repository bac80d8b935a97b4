#include "hzn/hzn_config/config.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <map>

#include "kx/go.h"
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


kx::Result<TSchema> decode_schema(std::string_view json) {
  TSchema schema;
  if (kx::json::Unmarshal(json, schema)) return kx::Err("failed to unmarshal HZN Config json");
  return schema;
}

// Name to value of the settings file's lines; the last of several lines for a name counts.
std::map<std::string, std::string> read_values(const std::vector<std::string>& lines) {
  // Blanks around "=" or a missing closing quote leave a line unread on purpose: the product's
  // shell scripts would not read such a line either.
  // Bytes, not UTF-8: a value that is not valid UTF-8 is still read as it stands.
  static const RE2 kLine("^([a-zA-Z0-9_]*)=\"(.*?)\"$", RE2::Latin1);
  std::map<std::string, std::string> values;
  for (const std::string& line : lines) {
    if (line.empty() || line[0] == '#' || line.find('=') == std::string::npos) continue;
    std::string name, value;
    if (RE2::FullMatch(line, kLine, &name, &value)) values[name] = value;
  }
  return values;
}

std::vector<THZNConfigSection> build_sections(TSchema schema,
                                              const std::map<std::string, std::string>& values) {
  std::vector<THZNConfigSection> sections;
  sections.reserve(schema.section.size());
  bool home_copied = false;
  for (TSchemaSection& ss : schema.section) {
    THZNConfigSection& section = sections.emplace_back();
    section.Name = std::move(ss.section_name);
    for (THZNConfigSetting& s : ss.config_setting) {
      auto it = values.find(s.Name);
      s.IsSet = it != values.end();
      s.Value_current = s.IsSet ? it->second : s.Value_default;
      s.Has_changed = false;
      section.Settings.push_back(std::move(s));
      // Older schemas name the product's home VSRHOME; scripts read HZNHOME, so the first home
      // setting is always also written under the new name.
      const std::string& name = section.Settings.back().Name;
      if (!home_copied && (name == "VSRHOME" || name == "HZNHOME")) {
        home_copied = true;
        THZNConfigSetting copy = section.Settings.back();
        copy.Name = "HZNHOME";
        section.Settings.push_back(std::move(copy));
      }
    }
  }
  return sections;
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

kx::Error THZNConfig::InitQuick(const std::string& path) {
  if (!kx_file::FileExists(path)) return kx::Err("File not found: " + path);
  FilePath = path;
  return ConfigRead();
}

kx::Error THZNConfig::ConfigRead() {
  kx::Result<std::string> json = kx_file::FileReadBytes(kSchemaPath);
  if (!json.ok()) return kx::Err("failed to load HZN config json");
  kx::Result<TSchema> schema = decode_schema(*json);
  if (!schema.ok()) return schema.error();
  kx::Result<std::vector<std::string>> lines = kx_file::FileReadStrings(FilePath);
  if (!lines.ok()) return kx::Err("failed to load HZN config");
  Sections = build_sections(std::move(schema).value(), read_values(*lines));
  return {};
}

kx::Error THZNConfig::ConfigParse(std::string_view schema_json,
                                  const std::vector<std::string>& lines) {
  kx::Result<TSchema> schema = decode_schema(schema_json);
  if (!schema.ok()) return schema.error();
  Sections = build_sections(std::move(schema).value(), read_values(lines));
  return {};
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
  kx::Result<std::string> read = kx_file::FileReadBytes(FilePath);
  const std::string text = read.ok() ? *read : std::string();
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
  for (const THZNConfigSection& section : Sections) {
    for (const THZNConfigSetting& s : section.Settings) {
      if (s.Setting_type == "select" &&
          std::find(s.Value.begin(), s.Value.end(), s.Value_current) == s.Value.end()) {
        changes.push_back({s.Name, s.Value_default});
      } else if (s.Name == kInboundTCP && s.Value_current != "no" &&
                 s.Value_current.find(kUnblockPort) == std::string::npos) {
        changes.push_back({s.Name, s.Value_current + "," + kUnblockPort});
      }
    }
  }
  if (changes.empty()) return false;
  if (CallbackDebug) {
    for (const THZNConfigSettingKV& c : changes) {
      CallbackDebug(0, "hzn_config.Test:repaired:" + c.Name + "=" + c.ValueNew);
    }
  }
  if (kx::Error err = Set(changes); err && CallbackDebug) {
    CallbackDebug(0, "hzn_config.Test:set:" + err.text());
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
