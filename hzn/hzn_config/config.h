#pragma once
// The product's settings: the schema /var/hzn/etc/config.json (sections, types, defaults, choices,
// limits) joined with the current values of the settings file /var/hzn/etc/config.
//
// Each program keeps one THZNConfig for the whole process. It is filled once (Init or InitQuick)
// while no other task looks at it and only read afterwards, so it carries no lock; two tasks must
// not fill or Set one object at the same time.
//
// The settings file is also read by the product's shell scripts as NAME="value" lines, so no value
// holding a line break or NUL is ever accepted by Set or written by ConfigWrite.
//
// A settings file is used only when it can be read whole: a regular file (a link to one is fine),
// opened without waiting and read up to kConfigMax bytes, not empty, valid UTF-8 without NUL, not
// cut inside its last line, with at least one setting, and every line that names a setting in the
// NAME="value" form. Anything else is an error that names the file and the line, and the file is
// then neither used nor rewritten: a program must not put the schema's defaults in place of the
// admin's values. The schema is read the same way, and one that lists no setting is an error.
// Lines that name no setting are skipped; they and every value that the schema refuses (and
// that Init replaces by the default) are said through the log callback, each once per object.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kx/error.h"
#include "kx/json.h"

namespace hzn_config {

inline constexpr char kConfigPath[] = "/var/hzn/etc/config";
inline constexpr char kSchemaPath[] = "/var/hzn/etc/config.json";
// What HZNHOME and VSRHOME always answer, whatever the files hold.
inline constexpr char kHZNHome[] = "/var/hzn";
// A settings file is a few KiB and its schema a few hundred; a link to /dev/zero or a runaway file
// stops here.
inline constexpr size_t kConfigMax = size_t{1} << 20;
inline constexpr size_t kSchemaMax = size_t{16} << 20;

// A log or debug callback: a level (not looked at) and a text.
using TCallback = std::function<void(int level, const std::string& text)>;

struct THZNConfigSetting {
  std::string Name;           // matched exactly (case-sensitive)
  std::string Name_alt;
  std::string Desc;
  std::string Warning;
  std::string Min;            // decimal lower limit of an "int" setting; empty for none
  std::string Max;            // decimal upper limit of an "int" setting; empty for none
  std::string Parent;
  std::vector<std::string> Comp;
  std::string Reference;
  std::vector<std::string> Value;  // allowed values of a "select" setting
  std::string Ref_parent;
  std::string Value_default;
  // "int", "select", "string", "internal", "checkbox", "checkbox_onoff", "header", "reference"
  std::string Setting_type;
  std::string Value_current;  // the settings file's value, else Value_default
  bool IsSet = false;         // the settings file held a value for this name
  bool Has_changed = false;   // Set changed the value in this run

  // (valid, error): the error text says why a value is refused, e.g. "must be an integer",
  // "must be at least 0", "must match allowed settings", "setting type 'x' is not recognized".
  // A value holding CR, LF or NUL is refused for every type.
  kx::Result<bool> Validate(const std::string& value) const;
};

struct THZNConfigSection {
  std::string Name;
  std::vector<THZNConfigSetting> Settings;
};

// One change for Set.
struct THZNConfigSettingKV {
  std::string Name;
  std::string ValueNew;
};

struct THZNConfig {
  int64_t Id = 0;
  std::string Name;
  std::string FilePath;  // the settings file, set by Init / InitQuick
  std::vector<THZNConfigSection> Sections;

  // Full read for programs that may repair settings: "File not found: %s" when the file is
  // missing, else ConfigRead, Merge, Test, and ConfigWrite when Test changed something. A file
  // that ConfigRead refuses is neither merged nor written. The callbacks are optional; the log
  // callback hears the skipped lines and the refused values (the firewall prints what it
  // hears), the debug callback which settings were added or repaired.
  kx::Error Init(const std::string& path, const TCallback& log = nullptr,
                 const TCallback& debug = nullptr);
  // Read only: "File not found: %s", else ConfigRead. Never changes the settings file.
  kx::Error InitQuick(const std::string& path, const TCallback& log = nullptr);

  // Reads the schema (kSchemaPath) and FilePath into Sections. Errors, each naming the file and,
  // where one applies, the line: "failed to load HZN config json: ...", "failed to unmarshal HZN
  // Config json: ...", "failed to load HZN config: ..."; Sections then keeps its former content.
  kx::Error ConfigRead();
  // ConfigRead without the files: the schema's JSON text and the settings file's lines (without
  // line ends); the same refusals of a line, a schema, NUL and invalid UTF-8.
  kx::Error ConfigParse(std::string_view schema_json, const std::vector<std::string>& lines);

  // Writes the settings file whole at FilePath (fixed header, then each section); the write goes
  // through a temporary file and a rename, so a failed write leaves the old file in place.
  kx::Error ConfigWrite() const;
  // The lines ConfigWrite writes, each with its newline; an error (and no lines) when a value to
  // be written holds CR, LF or NUL.
  kx::Result<std::vector<std::string>> ConfigLines() const;

  // Adds the settings and section titles the settings file lacks, and writes it when any lacked.
  kx::Error Merge();
  // Resets to the default each select value that is not among its choices and each value of the
  // file that the schema refuses (int, checkbox, checkbox_onoff), saying so through the log
  // callback, and adds 30001 to FW_INBOUND_TCP_SERVICES; true when it changed something. A
  // default that Validate refuses leaves that one value as it was. Never fails.
  kx::Result<bool> Test();

  // Validates and applies each change in order, in memory only; stops at the first failure
  // ("setting not found" or the Validate error), keeping the changes before it.
  kx::Error Set(const std::vector<THZNConfigSettingKV>& changes);
  // The current value; "/var/hzn" for HZNHOME and VSRHOME; empty for an unknown name.
  std::string Get(const std::string& name) const;
  // (section index, setting index) of the first non-"reference" setting of that name.
  std::optional<std::pair<size_t, size_t>> GetSettingIdx(const std::string& name) const;

  // The settings a program cannot do without: a schema that lacks one of them is refused by
  // every read, like a broken one, before anything is merged or written.
  std::vector<std::string> Required;

  // Callbacks given to Init; the debug one hears the repairs of Merge and Test.
  TCallback CallbackLog;
  TCallback CallbackDebug;

  // The settings file as the last read took it, for Merge, and the line of each setting in it,
  // for the messages that name a value. Not part of the JSON form.
  std::string FileText;
  std::map<std::string, size_t> FileLine;
  // What the log callback has heard: a program that reads the file twice says each thing once.
  std::set<std::string> Said;

  // The shared end of ConfigRead and ConfigParse; text is the file as read, for FileText.
  kx::Error parse(std::string_view schema_json, const std::vector<std::string>& lines,
                  std::string text);
  // Through the log callback, at level 0, unless this object said it already.
  void say(const std::string& text);
};

// The saved state carries the settings object with its members' names as keys; the schema's
// lower-case keys bind to the same members because keys also match regardless of case.
KX_JSON(THZNConfigSetting, KX_FIELD(Name, "Name"), KX_FIELD(Name_alt, "Name_alt"),
        KX_FIELD(Desc, "Desc"), KX_FIELD(Warning, "Warning"), KX_FIELD(Min, "Min"),
        KX_FIELD(Max, "Max"), KX_FIELD(Parent, "Parent"), KX_FIELD(Comp, "Comp"),
        KX_FIELD(Reference, "Reference"), KX_FIELD(Value, "Value"),
        KX_FIELD(Ref_parent, "Ref_parent"), KX_FIELD(Value_default, "Value_default"),
        KX_FIELD(Setting_type, "Setting_type"), KX_FIELD(Value_current, "Value_current"),
        KX_FIELD(IsSet, "IsSet"), KX_FIELD(Has_changed, "Has_changed"))
KX_JSON(THZNConfigSection, KX_FIELD(Name, "Name"), KX_FIELD(Settings, "Settings"))
KX_JSON(THZNConfigSettingKV, KX_FIELD(Name, "name"), KX_FIELD(ValueNew, "value"))
KX_JSON(THZNConfig, KX_FIELD(Id, "Id"), KX_FIELD(Name, "Name"), KX_FIELD(FilePath, "FilePath"),
        KX_FIELD(Sections, "Sections"))

}  // namespace hzn_config
