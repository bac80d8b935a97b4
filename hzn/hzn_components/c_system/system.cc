#include "hzn/hzn_components/c_system/system.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <functional>
#include <future>
#include <map>
#include <limits>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "kx/go.h"
#include "kx/scanner.h"
#include "kx_common/common.h"
#include "kx_exec/exec.h"
#include "kx_file/file.h"

namespace c_system {

using c_system_typedef::TOS;
using c_system_typedef::TPkg;
using c_system_typedef::TService;
using c_system_typedef::TSystemUser;
using kx_exec::TCmdResult;

c_system_typedef::TState State;

namespace {

hzn_config::TCallback g_log;
hzn_config::TCallback g_debug;
const hzn_config::THZNConfig* g_settings = nullptr;

void logf(const std::string& text) {
  if (g_log) g_log(0, text);
}

void debugf(int level, const std::string& text) {
  if (g_debug) g_debug(level, text);
}

// "%v" of a failed command in the probes' messages: its arguments after the first in brackets
// (for a shell line the line itself).
std::string args_after_first(const TCmdResult& r) {
  if (r.Params.size() <= 1) return kx::FormatList({});
  return kx::FormatList(std::vector<std::string>(r.Params.begin() + 1, r.Params.end()));
}

std::string failure(const TCmdResult& r) { return args_after_first(r) + ":" + r.Err_s; }

std::string first_line(const TCmdResult& r) { return r.Out_s.empty() ? "" : r.Out_s.front(); }

// The first line of a small version file, as the first output line of cat would be; empty for an
// empty file.
kx::Result<std::string> first_line_of(const std::string& path) {
  auto text = kx_file::FileReadRegular(path, nullptr, kReleaseFileMax);
  if (!text.ok()) return text.error();
  std::vector<std::string> lines = kx_exec::_bytes_to_string_slice(*text);
  return lines.empty() ? std::string() : lines.front();
}

// Commands started ahead of the probe that reads them, so that the launches of one probe run
// overlap instead of queueing. The probes still take every result in their own order, so fields
// and messages come out as from one command after the other. Only active during one probe run:
// a probe called on its own runs its commands then and there.
class Ahead {
 public:
  void Begin() { active_ = true; }
  // Waits for what no probe took (a speculative lookup), so nothing outlives the probe run.
  void End() {
    active_ = false;
    pending_.clear();
  }
  void Start(const std::string& program, const std::vector<std::string>& args) {
    if (active_) pending_.emplace(key(program, args), kx_exec::ExecAsync(program, args));
  }
  void StartRaw(const std::string& line) { Start(kx_exec::RawShell(), {"-c", line}); }
  TCmdResult Run(const std::string& program, const std::vector<std::string>& args) {
    auto it = pending_.find(key(program, args));
    if (it == pending_.end()) return kx_exec::Exec(program, args);
    TCmdResult r = it->second.get();
    pending_.erase(it);
    return r;
  }
  TCmdResult RunRaw(const std::string& line) { return Run(kx_exec::RawShell(), {"-c", line}); }

 private:
  static std::vector<std::string> key(const std::string& program,
                                      const std::vector<std::string>& args) {
    std::vector<std::string> k{program};
    k.insert(k.end(), args.begin(), args.end());
    return k;
  }

  bool active_ = false;
  std::multimap<std::vector<std::string>, std::future<TCmdResult>> pending_;
};

Ahead g_ahead;

TCmdResult exec(const std::string& program, const std::vector<std::string>& args) {
  return g_ahead.Run(program, args);
}

TCmdResult exec_raw(const std::string& line) { return g_ahead.RunRaw(line); }

// The tool that lists the network interfaces: "ip addr", else "ifconfig", else empty. A lookup
// on PATH answers what "command -v" would, without a shell.
std::vector<std::string> address_tool() {
  if (kx_exec::_look_path("ip").ok()) return {"ip", "addr"};
  if (kx_exec::_look_path("ifconfig").ok()) return {"ifconfig"};
  return {};
}

std::string tool_text(const std::vector<std::string>& tool) {
  std::string text;
  for (const auto& part : tool) text += (text.empty() ? "" : " ") + part;
  return text;
}

// What the shell line `line` (the listing piped through grep) gives, from the listing itself:
// the lines that `keep` selects, as grep prints them. When it selects none, grep's exit status 1
// is the pipeline's, and the failure reads as the shell's would.
TCmdResult grep_lines(const TCmdResult& listing, const std::string& line,
                      const std::function<bool(std::string_view)>& keep) {
  TCmdResult r;
  r.Cmd = kx_exec::RawShell();
  r.Params = {"-c", line};
  // A listing that failed selects nothing: its failure is the line's, never an empty listing.
  if (listing.Failed()) {
    r.ExitCode = listing.ExitCode != 0 ? listing.ExitCode : 1;
    r.Err_s = listing.Err_s;
    return r;
  }
  std::string_view rest = listing.Out_b;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view l = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!keep(l)) continue;
    r.Out_b.append(l);
    r.Out_b.push_back('\n');
  }
  if (r.Out_b.empty()) {
    r.ExitCode = 1;
    r.Err_s = "Execution failed: " + r.Cmd + " - " + kx::WaitStatusText(1 << 8);
    return r;
  }
  r.Out = r.Out_b;
  r.Out_s = kx_exec::_bytes_to_string_slice(r.Out_b);
  return r;
}

// Appends each line of a filtered listing, rewritten by the pattern and trimmed, to the list; a
// failure is logged with the probe's message prefix.
void collect_rewritten(const TCmdResult& r, const std::string& pattern,
                       std::vector<std::string>& out, const std::string& prefix) {
  if (r.Failed()) {
    logf(prefix + failure(r));
    return;
  }
  for (const auto& l : r.Out_s) out.push_back(kx::TrimSpace(_rewrite(l, pattern)));
}

// Starts the commands of the short probe that depend on nothing another probe finds out.
void start_short_probe() {
  g_ahead.Start("pidof", {"systemd"});
  // Which of the two is asked depends on the answer of pidof; both are plain lookups.
  g_ahead.Start("which", {"systemctl"});
  g_ahead.Start("which", {"service"});
  g_ahead.Start("uname", {"-r"});
  if (auto tool = address_tool(); !tool.empty())
    g_ahead.Start(tool[0], {tool.begin() + 1, tool.end()});
  for (const char* flag : {"-s", "-n", "-m", "-r"}) g_ahead.Start("uname", {flag});
  g_ahead.Start("virt-what", {});
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The pieces between any of the separators; n separators give n + 1 pieces.
std::vector<std::string_view> split_at(std::string_view s, std::string_view seps) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || seps.find(s[i]) != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

int sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// Numbers of any length: leading zeros do not count, then the longer number is the larger one.
int compare_numbers(std::string_view a, std::string_view b) {
  while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
  while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return sign(a.compare(b));
}

std::vector<std::string> fields(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) out.emplace_back(line.substr(start, i - start));
  }
  return out;
}

// Reads the query's standard output to its end; false when the read fails or is called off.
bool drain(int fd, int cancel_fd) {
  char buf[4096];
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {cancel_fd, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (p[1].revents) return false;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0 && errno != EINTR && errno != EAGAIN) return false;
  }
}

void close_pair(int fds[2]) {
  close(fds[0]);
  close(fds[1]);
}

// Starts "rpm -q hzn" in its own process group with its standard output on a pipe. The query is
// started here rather than through the command runner because it must be watched with a time
// limit and killed when it hangs.
kx::Result<pid_t> start_query(int out_fd) {
  auto path = kx_exec::_look_path("rpm");
  if (!path.ok()) return path.error();
  kx_exec::TSpawnOptions options;
  options.Stdout = out_fd;
  // Its own group, so that a hung query is killed with whatever it started.
  options.Group = 0;
  return kx_exec::Spawn(*path, {"rpm", "-q", "hzn"}, options);
}

int reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

kx::Error repair() {
  debugf(2, "c_system.rpmdb_fix:attempting fix");
  // Rebuilding the package database of a host with thousands of packages takes minutes.
  TCmdResult r = kx_exec::Exec(kRepairScript, {}, {.Limit = std::chrono::minutes(10)});
  if (r.Failed()) {
    debugf(2, "c_system.rpmdb_fix:error:" + failure(r));
    return kx::Err(r.Err_s);
  }
  debugf(2, "c_system.rpmdb_fix:ok");
  return {};
}

kx::Error write_hostseal(const std::string& path) {
  auto seal = _new_hostseal();
  if (!seal.ok()) return seal.error();
  // O_EXCL: never write through a file or link that appeared meanwhile; only this probe makes it.
  kx::Result<int> opened = kx_file::FileOpen(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!opened.ok()) return opened.error();
  const int fd = *opened;
  std::string_view rest = *seal;
  int err = 0;
  while (!rest.empty()) {
    ssize_t n = write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    // A partial identity would be taken for the machine's identity by every later run.
    unlink(path.c_str());
    return kx::Err(kx::PathErrorText("write", path, err));
  }
  return {};
}

}  // namespace

void SetSettings(const hzn_config::THZNConfig* settings) { g_settings = settings; }

void SetCallbacks(hzn_config::TCallback log, hzn_config::TCallback debug) {
  g_log = std::move(log);
  g_debug = std::move(debug);
}

void Init(hzn_config::TCallback log, hzn_config::TCallback debug) {
  SetCallbacks(std::move(log), std::move(debug));
  StateUpdate();
  debugf(4, "c_system::init_state - " + c_system_typedef::Dump(State));
}

void InitKIV(hzn_config::TCallback log, hzn_config::TCallback debug) {
  SetCallbacks(std::move(log), std::move(debug));
  StateUpdateShort();
}

void StateUpdate() {
  g_ahead.Begin();
  start_short_probe();
  g_ahead.StartRaw("netstat -luntp");
  _set_os();
  _set_pkg();
  if (State.Pkg.PkgType == "rpm") (void)Rpmdb_fix();
  _set_kernel();
  if (!State.Pkg.PathBin.empty() && g_settings && g_settings->Get("AIR_GAPPED") == "no")
    _set_pkg_updates_available();
  _set_ID();
  _set_virt();
  _set_container();
  _set_panel();
  _set_acl_support();
  _set_runlevel();
  _set_adapters();
  _set_listening_ports();
  _set_system_users();
  _set_cloud();
  g_ahead.End();
}

void StateUpdateShort() {
  g_ahead.Begin();
  start_short_probe();
  _set_os();
  _set_pkg();
  _set_kernel();
  _set_ID();
  _set_virt();
  _set_container();
  _set_panel();
  g_ahead.End();
}

// ---- parsing steps ----

int VersionCompare(std::string_view a, std::string_view b) {
  auto sa = split_at(a, ".-");
  auto sb = split_at(b, ".-");
  for (size_t i = 0; i < sa.size() && i < sb.size(); ++i) {
    int c = all_digits(sa[i]) && all_digits(sb[i]) ? compare_numbers(sa[i], sb[i])
                                                   : sign(sa[i].compare(sb[i]));
    if (c != 0) return c;
  }
  if (sa.size() == sb.size()) return 0;
  return sa.size() < sb.size() ? -1 : 1;
}

std::string _rewrite(const std::string& text, const std::string& pattern) {
  RE2 re(pattern, RE2::Quiet);
  std::string out = text;
  if (re.ok()) RE2::GlobalReplace(&out, re, "\\1");
  return out;
}

std::string _get_version_major(const std::string& version) {
  std::string major;
  if (version.find('.') != std::string::npos) major = _rewrite(version, R"(^([0-9]*)\..*)");
  return major.empty() ? version : major;
}

void _detect_os(const std::string& release,
                const std::vector<c_system_typedef::TOSDetection>& table, TOS& os) {
  os.Distro = "unknown";
  for (const auto& entry : table) {
    for (const auto& variant : entry.Variants) {
      RE2 key(variant.Key, RE2::Quiet);
      if (!key.ok()) {
        debugf(1, "c_system._set_os:error:invalid key " + variant.Key + ": " + key.error());
        continue;
      }
      if (!RE2::PartialMatch(release, key)) continue;
      os.Distro = entry.Distro;
      os.Name = variant.Name;
      os.Version = variant.Version;
      os.VersionMajor = variant.Version;
      break;
    }
  }
  if (os.Distro == "centos" || os.Distro == "redhat") {
    std::string pattern = os.Name + ".*release ([0-9.-]*).*$";
    if (RE2(pattern, RE2::Quiet).ok()) {
      os.Version = _rewrite(kx::TrimSpace(release), pattern);
    } else {
      // The detection file names its distributions with plain words; a name that is no valid
      // expression keeps the variant's version.
      debugf(1, "c_system._set_os:error:invalid name " + os.Name);
    }
  }
  if (os.Version.find('.') != std::string::npos)
    os.VersionMajor = _rewrite(os.Version, R"(^([0-9]*)\..*)");
  if (os.VersionMajor.empty()) os.VersionMajor = os.Version;
  for (const auto& entry : table) {
    if (entry.Distro != os.Distro) continue;
    for (const auto& v : entry.SupportedVersions)
      if (v == os.VersionMajor) os.IsSupported = true;
  }
}

bool _pkg_for(const TOS& os, TPkg& pkg) {
  const std::string& d = os.Distro;
  if (d == "alma" || d == "rocky" || d == "redhat" || d == "centos") {
    pkg.PkgType = "rpm";
    if (VersionCompare(os.VersionMajor, "5") < 0) {
      pkg.Manager = "up2date";
      pkg.IsUp2date = true;
    } else {
      pkg.Manager = "yum";
      pkg.IsRPM = true;
    }
  } else if (d == "suse") {
    pkg.PkgType = "zypper";
    pkg.Manager = "zypper";
    pkg.IsZypper = true;
  } else if (d == "debian" || d == "ubuntu") {
    pkg.PkgType = "dpkg";
    pkg.Manager = "apt-get";
    pkg.IsDPKG = true;
  } else {
    return false;
  }
  return true;
}

void _kernel_from_release(const std::string& release, c_system_typedef::TKernel& kernel) {
  kernel.Version = release;
  kernel.VersionMajor = _get_version_major(release);
  if (RE2::FullMatch(release, ".*kfy.*")) {
    kernel.IsQuillsand = true;
    kernel.VersionQuillsand = release;
  }
  if (RE2::FullMatch(release, ".*i386$")) kernel.Is32bit = true;
  else if (RE2::FullMatch(release, ".*x86_64$")) kernel.Is64bit = true;
}

std::vector<TService> _parse_listening(const std::vector<std::string>& lines) {
  static const RE2 addr_port(R"((.*):(\d+))");
  std::vector<TService> out;
  for (const auto& line : lines) {
    auto f = fields(line);
    if (f.size() < 4) continue;
    if (f[0] != "tcp" && f[0] != "tcp6" && f[0] != "udp") continue;
    TService s;
    s.PortType = f[0];
    RE2::PartialMatch(f[3], addr_port, &s.LocalAddr, &s.Port);
    const std::string& last = f.back();
    if (auto slash = last.find('/'); slash != std::string::npos) s.Name = last.substr(slash + 1);
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<TSystemUser> _parse_passwd(const std::vector<std::string>& lines) {
  std::vector<TSystemUser> out;
  for (const auto& line : lines) {
    auto f = split_at(line, ":");
    if (f.size() != 7) continue;
    out.push_back({std::string(f[0]), std::string(f[5]), std::string(f[2]), std::string(f[3]),
                   std::string(f[6])});
  }
  return out;
}

std::vector<std::string> _parse_yum_updates(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  bool after = false;
  for (const auto& line : lines) {
    if (after) out.push_back(line);
    else if (line == "Updates") after = true;
  }
  return out;
}

void _plesk_version(const std::string& line, c_system_typedef::TPanel& panel) {
  panel.Version = _rewrite(line, R"(^([0-9\.]*).*)");
  if (!panel.Version.empty()) panel.VersionMajor = _rewrite(panel.Version, R"(([0-9]+)\..*)");
}

kx::Result<int64_t> _atoi(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  uint64_t v = 0;
  if (all_digits(digits)) {
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    const uint64_t limit = uint64_t(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
    if (ec == std::errc() && v <= limit)
      return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  }
  return {0, kx::Err("strconv.Atoi: parsing \"" + std::string(s) + "\": invalid syntax")};
}

kx::Result<int> _parse_runlevel(const std::string& line) {
  auto v = _atoi(line);
  if (!v.ok() || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max())
    return {0, kx::Err("c_system._set_runlevel:error:number conversion failed")};
  return static_cast<int>(*v);
}

bool _is_ec2_uuid(std::string_view uuid) {
  // The file ends with a line end; the marker stands at its start (at the end on older hosts).
  std::string id = kx::TrimSpace(uuid);
  if (id.size() < 4) return false;
  return id.starts_with("ec2") || id.ends_with("ec2");
}

bool _hostseal_form(std::string_view seal) {
  return seal.size() == kHostsealLength &&
         std::all_of(seal.begin(), seal.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
}

kx::Result<std::string> _new_hostseal() {
  static constexpr std::string_view kAlnum =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  // Bytes at or above the largest multiple of 62 are dropped so that every character is equally
  // likely.
  constexpr unsigned kLimit = 256 - 256 % kAlnum.size();
  std::string out;
  unsigned char buf[64];
  while (out.size() < kHostsealLength) {
    if (RAND_bytes(buf, sizeof buf) != 1) return kx::Err("random source failed");
    for (unsigned char b : buf) {
      if (b >= kLimit || out.size() == kHostsealLength) continue;
      out.push_back(kAlnum[b % kAlnum.size()]);
    }
  }
  return out;
}

// ---- probes ----

void _set_os() {
  static const char* const kReleaseFiles[] = {
      "/etc/centos-release", "/etc/openvz-release", "/etc/redhat-release", "/etc/SuSE-release",
      "/etc/os-release",     "/etc/lsb-release",    "/etc/debian_version"};
  std::string path;
  for (const char* f : kReleaseFiles) {
    if (kx_file::FileExists(f)) {
      path = f;
      break;
    }
  }
  if (path.empty()) {
    logf("c_system._set_os:error: not found");
    return;
  }
  auto release = kx_file::FileReadRegular(path, nullptr, kReleaseFileMax);
  if (!release.ok()) {
    logf("c_system._set_os:error:" + path + ":" + release.error().text());
    return;
  }
  auto detection = kx_file::FileReadRegular(kOSDetectionPath, nullptr, kOSDetectionMax);
  if (!detection.ok()) {
    logf(std::string("c_system._set_os:error:") + kOSDetectionPath + ":" +
         detection.error().text());
    return;
  }
  std::vector<c_system_typedef::TOSDetection> table;
  if (kx::Error e = kx::json::Unmarshal(*detection, table)) {
    logf(std::string("c_system._set_os:error:") + kOSDetectionPath + ":" + e.text());
    return;
  }
  _detect_os(*release, table, State.OS);
  // Without a distribution the package tool, and so what is installed, stays unknown.
  if (State.OS.Distro == "unknown")
    logf("c_system._set_os:error:" + path + ": no distribution of " + kOSDetectionPath +
         " recognised");
  // The package tool follows from the distribution alone: its lookups may start now.
  if (TPkg pkg; _pkg_for(State.OS, pkg)) {
    g_ahead.Start("which", {pkg.Manager});
    if (pkg.PkgType == "dpkg") g_ahead.Start("which", {"apt"});
  }

  State.OS.IsSystemd = !exec("pidof", {"systemd"}).Failed();
  const char* tool = State.OS.IsSystemd ? "systemctl" : "service";
  const char* fallback = State.OS.IsSystemd ? "/usr/bin/systemctl" : "/usr/sbin/service";
  TCmdResult r = exec("which", {tool});
  State.OS.PathBin = r.Failed() || r.Out_s.size() != 1 ? fallback : kx::TrimSpace(r.Out_s[0]);
}

void _set_pkg() {
  if (!_pkg_for(State.OS, State.Pkg)) return;
  TCmdResult r = exec("which", {State.Pkg.Manager});
  if (r.Failed()) {
    logf("c_system._set_pkg:error:" + r.Err_s);
    return;
  }
  State.Pkg.PathBin = kx::TrimSpace(r.Out);
  if (State.Pkg.PkgType == "dpkg") {
    TCmdResult apt = exec("which", {"apt"});
    State.Pkg.PathBin2 = apt.Failed() ? "/usr/bin/apt" : kx::TrimSpace(apt.Out);
  }
}

std::string FailureText(const TCmdResult& r) {
  std::string err = kx::TrimSpace(r.Err_b);
  for (char& c : err)
    if (c == '\n') c = ' ';
  return err.empty() ? r.Err_s : r.Err_s + ": " + err;
}

kx::Result<std::vector<std::string>> RpmPackages() {
  // rpm runs on its own rather than at the head of a pipeline, so that its status is the one
  // looked at; the filters are the callers'.
  TCmdResult r =
      kx_exec::Exec("rpm", {"-qa"}, {.MaxOutput = kRpmQueryMax, .Limit = kRpmQueryLimit});
  if (r.Failed()) return kx::Err("rpm -qa: " + FailureText(r));
  std::vector<std::string> lines = std::move(r.Out_s);
  std::sort(lines.begin(), lines.end());
  return lines;
}

kx::Error Rpmdb_fix() {
  const TOS& os = State.OS;
  if (!State.Pkg.IsRPM) return {};
  if ((os.Distro == "centos" || os.Distro == "redhat") && os.VersionMajor != "7") return {};
  debugf(1, "c_system.rpmdb_fix:testing rpm database");

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return kx::Err("pipe: " + kx::ErrnoText(errno));
  int cancel[2];
  if (pipe2(cancel, O_CLOEXEC) != 0) {
    int err = errno;
    close_pair(out);
    return kx::Err("pipe: " + kx::ErrnoText(err));
  }
  auto pid = start_query(out[1]);
  close(out[1]);
  if (!pid.ok()) {
    close(out[0]);
    close_pair(cancel);
    debugf(2, "c_system.rpmdb_fix:error:" + pid.error().text());
    return pid.error();
  }

  // The watcher hands over "ended" once the output is read and the query has ended; it does not
  // reap, so the process group stays valid for the kill below and is reaped here, before the
  // repair script runs.
  std::promise<void> ended;
  std::future<void> result = ended.get_future();
  std::thread watcher([fd = out[0], cancel_fd = cancel[0], p = *pid, &ended] {
    if (!drain(fd, cancel_fd)) return;
    siginfo_t info;
    while (waitid(P_PID, static_cast<id_t>(p), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    ended.set_value();
  });
  bool hung = result.wait_for(kRpmdbTimeout) != std::future_status::ready;
  if (hung) {
    kill(-*pid, SIGKILL);
    (void)!write(cancel[1], "x", 1);
  }
  watcher.join();
  close(out[0]);
  close_pair(cancel);
  int status = reap(*pid);

  if (hung) {
    debugf(2, "c_system.rpmdb_fix:rpm hung");
    (void)repair();
    return kx::Err("c_system.rpmdb_fix:rpm hung");
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string text = kx::WaitStatusText(status);
    debugf(2, "c_system.rpmdb_fix:rpm non-nil error:" + text);
    (void)repair();
    return kx::Err(text);
  }
  return {};
}

void _set_kernel() {
  TCmdResult r = exec("uname", {"-r"});
  if (r.Failed()) {
    logf("c_system._set_kernel:error:" + r.Err_s);
    return;
  }
  auto& k = State.Kernel;
  _kernel_from_release(kx::TrimSpace(r.Out), k);
  // Without rpm there is no product kernel package to find.
  if (!k.IsQuillsand && kx_exec::_look_path("rpm").ok()) {
    auto packages = RpmPackages();
    if (!packages.ok()) {
      logf("c_system._set_kernel:error:" + packages.error().text());
      return;
    }
    for (const auto& line : *packages) {
      if (!line.starts_with("kernel-vsr") || line.find("header") != std::string::npos) continue;
      k.IsQuillsandInstalled = true;
      k.Installed.push_back(kx::TrimSpace(line));
      k.VersionQuillsand = k.Installed.back();
    }
  }
}

namespace {
// The pending updates come from the package sources: one line each, a few thousand at most.
constexpr size_t kUpdatesMax = 64 << 20;
// The package manager refreshes its sources over the network before it answers, which takes
// minutes from a slow mirror.
constexpr std::chrono::minutes kUpdatesLimit{10};
}  // namespace

void _set_pkg_updates_available() {
  const std::string prefix = "c_system._set_pkg_updates_available:error:";
  std::vector<std::string> lines;
  if (State.Pkg.Manager == "yum") {
    TCmdResult r = kx_exec::Exec(State.Pkg.PathBin, {"list", "updates"},
                                 {.MaxOutput = kUpdatesMax, .Limit = kUpdatesLimit});
    if (r.Failed()) {
      logf(prefix + r.Err_s);
      return;
    }
    lines = _parse_yum_updates(r.Out_s);
  } else if (State.Pkg.Manager == "apt-get") {
    TCmdResult r =
        kx_exec::Exec(State.Pkg.PathBin, {"-u", "upgrade", "--assume-no"},
                      {.MaxOutput = kUpdatesMax, .Limit = kUpdatesLimit});
    if (r.Failed()) {
      logf(prefix + r.Err_s);
      return;
    }
  }
  if (!lines.empty()) {
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
    std::string path = std::string(hzn_config::kHZNHome) + "/data/updates_pending.log";
    if (kx::Error e = kx_file::FileWriteStringNoBackup(text, path, true)) logf(prefix + e.text());
  }
  State.General.UpdateCount = static_cast<int>(lines.size());
}

void _set_ID() {
  const std::string prefix = "c_system._set_ID:error:";
  auto& id = State.ID;
  if (!kx_file::FileExists(kHostsealPath)) {
    if (kx::Error e = write_hostseal(kHostsealPath)) {
      logf(prefix + e.text());
      return;
    }
  }
  auto seal = kx_file::FileReadRegular(kHostsealPath, nullptr, kSmallFileMax);
  if (!seal.ok()) {
    logf(prefix + seal.error().text());
  } else if (std::string seal_id = kx::TrimSpace(*seal); !_hostseal_form(seal_id)) {
    // A cut or overwritten identity is no identity: it is said and not passed on.
    logf(fmt::format("{}{}: not an identity of {} letters and digits", prefix, kHostsealPath,
                     kHostsealLength));
  } else {
    id.Hostseal = std::move(seal_id);
  }

  std::vector<std::string> tool = address_tool();
  if (tool.empty()) {
    logf(prefix + "unable to determine ip or ifconfig");
  } else {
    // One listing serves the three filters that the shell lines would each have run it for.
    TCmdResult listing = exec(tool[0], {tool.begin() + 1, tool.end()});
    const std::string name = tool_text(tool);
    auto has = [](std::string_view l, std::string_view word) {
      return l.find(word) != std::string_view::npos;
    };
    auto inet4 = [&](std::string_view l) { return has(l, "inet") && !has(l, "inet6"); };
    collect_rewritten(grep_lines(listing, name + " | grep inet | grep -v inet6", inet4),
                      R"(^.*inet ([0-9]{1,3}.[0-9]{1,3}.[0-9]{1,3}.[0-9]{1,3})(/\d{1,2})?.*)",
                      id.IPv4, prefix);
    // Prefixes of IPv6 run to three digits (/128).
    collect_rewritten(grep_lines(listing, name + " | grep inet6",
                                 [&](std::string_view l) { return has(l, "inet6"); }),
                      R"(^.*inet6 ([0-9a-f:]*)(/\d{1,3})? .*)", id.IPv6, prefix);
    collect_rewritten(grep_lines(listing, name + " | grep ether",
                                 [&](std::string_view l) { return has(l, "ether"); }),
                      R"(^.*ether ([0-9a-f:]*) .*)", id.HWAddr, prefix);
  }

  std::pair<const char*, std::string*> uname[] = {{"-s", &id.Uname.KernelName},
                                                  {"-n", &id.Uname.NodeName},
                                                  {"-m", &id.Uname.Machine},
                                                  {"-r", &id.Uname.KernelRelease}};
  for (auto& [flag, field] : uname) {
    TCmdResult r = exec("uname", {flag});
    if (!r.Failed()) *field = kx::TrimSpace(r.Out);
  }
}

void _set_virt() {
  TCmdResult r = exec("virt-what", {});
  if (r.Failed()) {
    logf("c_system._set_virt:error:" + failure(r));
    return;
  }
  State.Virtualization.IsVirtual = !r.Out_s.empty();
  State.Virtualization.VirtType = first_line(r);
}

void _set_container() {
  if (kx_file::FileExists("/.dockerenv")) {
    State.Containerization.IsContainer = true;
    State.Containerization.ContainerType = "docker";
  }
}

void _set_panel() {
  const std::string prefix = "c_system._set_panel:error:";
  auto& p = State.Panel;
  if (kx_file::FileExists("/usr/local/psa")) {
    p.HasPanel = p.IsPlesk = true;
    p.PanelType = "Plesk";
    auto line = first_line_of(kPleskVersionPath);
    if (!line.ok()) logf(prefix + line.error().text());
    else _plesk_version(*line, p);
  } else if (kx_file::FileExists("/usr/local/cpanel")) {
    p.HasPanel = p.IsCPanel = true;
    p.PanelType = "CPanel";
    auto line = first_line_of(kCPanelVersionPath);
    if (!line.ok()) logf(prefix + line.error().text());
    else p.Version = kx::TrimSpace(*line);
  } else if (kx_file::FileExists("/usr/local/directadmin")) {
    p.HasPanel = p.IsDirectAdmin = true;
    p.PanelType = "DirectAdmin";
    TCmdResult r = kx_exec::ExecRaw("/usr/local/directadmin v v");
    if (r.Failed()) logf(prefix + failure(r));
    else p.Version = kx::TrimSpace(first_line(r));
  } else if (kx_file::FileExists("/usr/local/webmin")) {
    p.HasPanel = true;
    p.PanelType = "Webmin";
  }
}

void _set_acl_support() {
  const std::string file = kACLTestFile;
  // O_EXCL | O_NOFOLLOW: the probe runs as root on a fixed path; a link or file planted there
  // must not have it create, or change the ACL of, any other file. What is found there is
  // removed (the entry itself, never what a link leads to) and the file made once more.
  (void)::unlink(file.c_str());
  kx::Result<int> fd = kx_file::FileOpen(file, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!fd.ok()) {
    State.General.CanSetFACL = false;
    debugf(1, "c_system._set_acl_support:error:[" + file + "]:" + fd.error().text());
    return;
  }
  ::close(*fd);
  TCmdResult r = kx_exec::Exec("/usr/bin/setfacl", {"-m", "g:root:rw", file});
  // A setfacl that is missing does not start at all: that is no ACL support either.
  State.General.CanSetFACL = !r.Failed();
  if (!State.General.CanSetFACL) debugf(1, "c_system._set_acl_support:error:" + failure(r));
  ::unlink(file.c_str());
}

void _set_runlevel() {
  TCmdResult r = kx_exec::ExecRaw("/sbin/runlevel |awk '{print $2}'");
  if (r.Failed()) {
    logf("c_system._set_runlevel:error:" + failure(r));
    return;
  }
  auto level = _parse_runlevel(first_line(r));
  State.General.RunLevel = *level;
  if (!level.ok()) logf(level.error().text());
}

void _set_adapters() {
  std::string line;
  std::vector<std::string> tool = address_tool();
  if (tool.empty()) return;
  if (tool[0] == "ip") line = "ip addr | grep -e \"^.*: \" | awk '{print $2}' | cut -d ':' -f 1";
  else line = "ifconfig | grep -e \"^.*: \" | awk '{print $1}' | cut -d ':' -f 1";
  TCmdResult r = kx_exec::ExecRaw(line);
  if (r.Failed()) {
    logf("c_system._set_adapters:error:" + failure(r));
    return;
  }
  for (const auto& l : r.Out_s) State.ID.Adapters.push_back(l);
}

void _set_listening_ports() {
  TCmdResult r = exec_raw("netstat -luntp");
  if (r.Failed()) {
    logf("c_system._set_listening_ports:error:" + failure(r));
    return;
  }
  for (auto& s : _parse_listening(r.Out_s)) State.OS.Services.push_back(std::move(s));
}

void _set_system_users() {
  auto text = kx_file::FileReadRegular(kPasswdPath, nullptr, kPasswdMax);
  if (!text.ok()) {
    logf("c_system._set_system_users:error:" + text.error().text());
    return;
  }
  // A line too long for an account ends the list; the accounts before it count.
  auto lines = kx::SplitLines(*text, kx::kFileLineMax);
  if (!lines.ok())
    logf("c_system._set_system_users:error:read " + std::string(kPasswdPath) + ": " +
         lines.error().text());
  for (auto& u : _parse_passwd(*lines)) State.Users.push_back(std::move(u));
}

kx::Result<std::string> ReadHypervisorUUID() {
  return kx_file::FileReadRegular(kHypervisorUUID, nullptr, kSmallFileMax);
}

void _set_cloud() {
  // Most hosts have no hypervisor UUID; one that is there but cannot be read is said.
  if (!kx_file::FileExists(kHypervisorUUID)) return;
  auto uuid = ReadHypervisorUUID();
  if (!uuid.ok()) {
    logf("c_system._set_cloud:error:" + uuid.error().text());
    return;
  }
  if (!_is_ec2_uuid(*uuid)) return;
  _set_cloud_ip();
}

void _set_cloud_ip() {
  TCmdResult r = kx_exec::Exec(
      "curl", {"--silent", "--show-error", "--noproxy", "*", "--connect-timeout",
               std::to_string(kMetadataConnectSeconds), "--max-time",
               std::to_string(kMetadataMaxSeconds),
               std::string(kMetadataURL) + "/latest/meta-data/local-ipv4"},
      {.MaxOutput = kMetadataAnswerMax});
  if (r.Failed() || r.Out_s.size() != 1) {
    logf("c_system._set_cloud:error:" + failure(r));
    return;
  }
  std::string ip = kx::TrimSpace(r.Out_s[0]);
  auto [valid, info] = kx_common::ValidateIP(ip, false, false, true);
  if (!valid) return;
  State.Cloud.IsAWS = true;
  State.Cloud.AWSIP = ip;
}

}  // namespace c_system
