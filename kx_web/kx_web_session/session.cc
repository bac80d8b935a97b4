#include "kx_web/kx_web_session/session.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <set>
#include <thread>
#include <unordered_map>

#include "kx_common/common.h"
#include "kx_file/file.h"
#include "kx_log/log.h"

namespace kx_web_session {
namespace http = boost::beast::http;

namespace {

constexpr auto kGCInterval = std::chrono::seconds(60);

// ---- cookie syntax of the HTTP peers ----

bool isTokenByte(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isCookieNameValid(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
           return isTokenByte(static_cast<unsigned char>(c));
         });
}

bool validCookieValueByte(unsigned char b) {
  return b >= 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\';
}

bool validCookiePathByte(unsigned char b) { return b >= 0x20 && b < 0x7f && b != ';'; }

std::string_view trimASCII(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool parseCookieValue(std::string_view raw, std::string& out) {
  if (raw.size() > 1 && raw.front() == '"' && raw.back() == '"') raw = raw.substr(1, raw.size() - 2);
  for (char c : raw) {
    if (!validCookieValueByte(static_cast<unsigned char>(c))) return false;
  }
  out.assign(raw);
  return true;
}

std::string sanitize(std::string_view v, bool (*valid)(unsigned char)) {
  std::string out;
  for (char c : v) {
    if (valid(static_cast<unsigned char>(c))) out += c;
  }
  return out;
}

bool isDomainByte(unsigned char c) {
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '-' ||
         c == '.' || c == '_';
}

// ---- session records with the members we do not know ----

using RawMembers = std::map<std::string, kx::json::Raw>;

template <class T>
RawMembers unknownMembers(const RawMembers& all) {
  RawMembers extra;
  constexpr auto fields = kxJsonFields(static_cast<const T*>(nullptr));
  for (const auto& member : all) {
    const std::string& key = member.first;
    const bool known = std::apply(
        [&](const auto&... f) { return (kx::json::detail::EqualFold(f.key, key) || ...); }, fields);
    if (!known) extra.emplace(key, member.second);
  }
  return extra;
}

// The record's members over the members kept from the file, so a record read from a file of the
// console is written back with everything the console put there.
template <class T>
RawMembers mergedMembers(const T& rec) {
  RawMembers out = rec.extra;
  std::apply(
      [&](const auto&... f) { ((out[std::string(f.key)] = {kx::json::Marshal(rec.*(f.member))}), ...); },
      kxJsonFields(static_cast<const T*>(nullptr)));
  return out;
}

std::string encodeCookie(const TCookie& c) {
  return c.extra.empty() ? kx::json::Marshal(c) : kx::json::Marshal(mergedMembers(c));
}

std::string encodeSession(const TWebSession& s) {
  const bool plain = s.extra.empty() && std::all_of(s.Cookies.begin(), s.Cookies.end(),
                                                    [](const TCookie& c) { return c.extra.empty(); });
  if (plain) return kx::json::Marshal(s);
  RawMembers out = mergedMembers(s);
  std::vector<kx::json::Raw> cookies;
  for (const auto& c : s.Cookies) cookies.push_back({encodeCookie(c)});
  out["cookies"] = {kx::json::Marshal(cookies)};
  return kx::json::Marshal(out);
}

kx::Result<TWebSession> decodeSession(std::string_view text) {
  TWebSession s;
  if (auto err = kx::json::Unmarshal(text, s)) return err;
  RawMembers all;
  if (auto err = kx::json::Unmarshal(text, all)) return err;
  s.extra = unknownMembers<TWebSession>(all);
  for (const auto& [key, value] : all) {
    if (!kx::json::detail::EqualFold(key, "cookies")) continue;
    std::vector<RawMembers> cookies;
    if (kx::json::Unmarshal(value.text, cookies).ok() && cookies.size() == s.Cookies.size()) {
      for (size_t i = 0; i < cookies.size(); ++i) {
        s.Cookies[i].extra = unknownMembers<TCookie>(cookies[i]);
      }
    }
  }
  return s;
}

// ---- files of the shared session directory ----
// The directory is shared with the console, so files are never reached through a symbolic link
// and never read or written unless regular; a session file is rewritten in place so that a file
// of the console keeps its owner and mode.

// What tells one state of a file from another without reading it: a rewrite moves the times (and
// usually the size), a replacement changes the inode.
struct TFileID {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtim {};
  struct timespec ctim {};

  static TFileID Of(const struct stat& st) {
    return TFileID{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  }
  bool operator==(const TFileID& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtim.tv_sec == o.mtim.tv_sec &&
           mtim.tv_nsec == o.mtim.tv_nsec && ctim.tv_sec == o.ctim.tv_sec &&
           ctim.tv_nsec == o.ctim.tv_nsec;
  }
};

// The identity is taken before the bytes are read, so a write that races with the read leaves a
// newer identity on disk and the file is read again next time. A file over kSessionFileMax is
// refused before anything of it is read.
kx::Result<std::string> readSessionFile(const std::string& path, TFileID* id = nullptr) {
  auto fd = kx_log::OpenRegular(path, O_RDONLY, 0);
  if (!fd.ok()) return fd.error();
  kx_file::TFd owned(*fd);
  std::string data;
  struct stat st;
  if (::fstat(owned.get(), &st) != 0) return kx::Err(kx::PathErrorText("read", path, errno));
  if (id) *id = TFileID::Of(st);
  auto too_large = [&] {
    return kx::Err("read " + path + ": larger than " + std::to_string(kSessionFileMax) + " bytes");
  };
  if (static_cast<uint64_t>(st.st_size) > kSessionFileMax) return too_large();
  data.reserve(static_cast<size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(owned.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kx::Err(kx::PathErrorText("read", path, errno));
    if (n == 0) break;
    // It grew while read.
    if (data.size() + static_cast<size_t>(n) > kSessionFileMax) return too_large();
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

kx::Error writeSessionFile(const std::string& path, std::string_view data, TFileID* id = nullptr) {
  auto fd = kx_log::OpenRegular(path, O_WRONLY | O_CREAT, kSessionFileMode);
  if (!fd.ok()) return fd.error();
  kx::Error err;
  // A session opens the console as its user: root's alone, as the key that seals it. A file
  // made wider by an earlier version is narrowed at its next write.
  if (::fchmod(*fd, kSessionFileMode) != 0) err = kx::Err(kx::PathErrorText("chmod", path, errno));
  if (err.ok() && ::ftruncate(*fd, 0) != 0) err = kx::Err(kx::PathErrorText("truncate", path, errno));
  while (err.ok() && !data.empty()) {
    const ssize_t n = ::write(*fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = kx::Err(kx::PathErrorText("write", path, errno));
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  struct stat st;
  if (err.ok() && id) {
    if (::fstat(*fd, &st) == 0) {
      *id = TFileID::Of(st);
    } else {
      err = kx::Err(kx::PathErrorText("stat", path, errno));
    }
  }
  if (::close(*fd) != 0 && err.ok()) err = kx::Err(kx::PathErrorText("close", path, errno));
  return err;
}

// Whether the file at `path` is still the regular file of that identity.
bool fileIs(const std::string& path, const TFileID& id) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && TFileID::Of(st) == id;
}

kx::Result<std::vector<std::string>> listDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return kx::Err(kx::PathErrorText("open", dir, errno));
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// A session identifier made by the server. uuidgen gives it; should the host lack uuidgen, the
// same form is drawn from the random source, so callers never end up sharing one session.
std::string freshSessionID() {
  std::string id = kx_common::UUIDGenerate();
  if (!id.empty()) return id;
  auto r = kx_crypt::_genRandomBytes(16);
  if (!r.ok()) return id;
  std::string b = *r;
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  static const char* hex = "0123456789abcdef";
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += hex[static_cast<unsigned char>(b[i]) >> 4];
    id += hex[static_cast<unsigned char>(b[i]) & 15];
  }
  return id;
}

}  // namespace

// ---- cookies ----

std::string TCookie::String() const {
  if (!isCookieNameValid(Name)) return "";
  std::string b = Name + "=";
  std::string v = sanitize(Value, validCookieValueByte);
  if (v.find_first_of(" ,") != std::string::npos) v = "\"" + v + "\"";
  b += v;
  if (!Path.empty()) b += "; Path=" + sanitize(Path, validCookiePathByte);
  if (!Domain.empty()) {
    std::string_view d = Domain;
    if (d.front() == '.') d.remove_prefix(1);
    if (!d.empty() && std::all_of(d.begin(), d.end(),
                                  [](char c) { return isDomainByte(static_cast<unsigned char>(c)); })) {
      b += "; Domain=";
      b += d;
    }
  }
  if (kx::Civil(kx::InUTC(Expires)).year >= 1601) {
    b += "; Expires=" + kx::FormatTime(kx::InUTC(Expires), "Mon, 02 Jan 2006 15:04:05 GMT");
  }
  if (MaxAge > 0) b += "; Max-Age=" + std::to_string(MaxAge);
  else if (MaxAge < 0) b += "; Max-Age=0";
  if (HttpOnly) b += "; HttpOnly";
  if (Secure) b += "; Secure";
  switch (SameSite) {
    case 2: b += "; SameSite=Lax"; break;
    case 3: b += "; SameSite=Strict"; break;
    case 4: b += "; SameSite=None"; break;
    default: break;
  }
  return b;
}

std::vector<TCookie> ReadCookies(const http::fields& request, std::string_view filter) {
  std::vector<TCookie> cookies;
  auto range = request.equal_range(http::field::cookie);
  for (auto it = range.first; it != range.second; ++it) {
    std::string_view line = trimASCII(std::string_view(it->value().data(), it->value().size()));
    while (!line.empty()) {
      const size_t semi = line.find(';');
      std::string_view part = trimASCII(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      if (part.empty()) continue;
      const size_t eq = part.find('=');
      const std::string_view name = trimASCII(part.substr(0, eq));
      const std::string_view raw = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      if (!isCookieNameValid(name)) continue;
      if (!filter.empty() && filter != name) continue;
      TCookie c;
      if (!parseCookieValue(raw, c.Value)) continue;
      c.Name = name;
      cookies.push_back(std::move(c));
    }
  }
  return cookies;
}

std::string QueryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

kx::Result<std::string> QueryUnescape(std::string_view s) {
  auto unhex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') return (c | 0x20) - 'a' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] != '%') {
      out += s[i];
    } else {
      const int hi = i + 1 < s.size() ? unhex(s[i + 1]) : -1;
      const int lo = i + 2 < s.size() ? unhex(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return kx::Err("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
      }
      out += static_cast<char>(hi << 4 | lo);
      i += 2;
    }
  }
  return out;
}

// ---- one session ----

TCookie TWebSession::Get(const std::string& name) const {
  for (const auto& c : Cookies) {
    if (c.Name == name) return c;
  }
  TCookie c;
  c.Name = name;
  return c;
}

void TWebSession::Set(const std::string& name, const std::string& value) {
  for (auto& c : Cookies) {
    if (c.Name == name) {
      c.Value = value;
      return;
    }
  }
  TCookie c;
  c.Name = name;
  c.Value = value;
  c.MaxAge = MaxAge;
  c.Secure = true;
  c.HttpOnly = true;
  Cookies.push_back(std::move(c));
}

void TWebSession::Add(const TCookie& cookie) {
  for (auto& c : Cookies) {
    if (c.Name == cookie.Name) {
      c = cookie;
      return;
    }
  }
  Cookies.push_back(cookie);
}

void TWebSession::Delete(const std::string& name) {
  std::erase_if(Cookies, [&](const TCookie& c) { return c.Name == name; });
}

bool TWebSession::CookieIsExpired(const TCookie& cookie) { return cookie.MaxAge < -1; }

void TWebSession::ExpiredCookiesRemove() { std::erase_if(Cookies, &TWebSession::CookieIsExpired); }

bool TWebSession::IsExpired() const { return IsExpiredAt(kx::Now()); }

bool TWebSession::IsExpiredAt(kx::Time now) const {
  const int64_t max_age = MaxAge == 0 ? 60 : MaxAge;
  const int64_t elapsed = kx::SubNanos(now, LastAccessed) / 1000000000;
  return max_age < elapsed;
}

std::string TWebSession::ToBytes() const { return encodeSession(*this); }

// ---- the manager ----

struct TWebSessionManager::Cache {
  // Enough for every visitor of a busy day; past it, any entry makes room (it is read again when
  // needed).
  static constexpr size_t kMaxEntries = 4096;
  struct Entry {
    TFileID id;
    TWebSession session;
    std::string json;  // the plaintext the file holds
  };
  std::unordered_map<std::string, Entry> entries;
  // The path of the identifier asked for last: a request asks twice, to find and to save.
  std::string last_id, last_path;

  // The bounds on new sessions: this minute's new sessions per address, this manager's own files
  // as the last clean-up pass counted them plus those made since.
  int64_t minute = -1;
  std::unordered_map<std::string, int> made_this_minute;
  uint64_t made_total = 0;
  size_t own_files = 0;
  // The files the last clean-up pass could not read, already said.
  std::set<std::string> unreadable;

  void Put(const std::string& path, Entry entry) {
    if (entries.size() >= kMaxEntries && entries.count(path) == 0) entries.erase(entries.begin());
    entries.insert_or_assign(path, std::move(entry));
  }
};

struct TWebSessionManager::Loop {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::thread thread;

  ~Loop() { Halt(); }
  void Halt() {
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    cv.notify_all();
    if (thread.joinable()) thread.join();
  }
};

kx::Result<TWebSessionManager> NewWebSessionManager(const TKX_SessionManagerOpts& opts) {
  TWebSessionManager m;
  m.SessionsPath = opts.SessionCookiePath;
  m.SessionIDName = opts.SessionCookieName;
  m.CallbackLog = opts.CallbackLog;
  auto key = kx_file::FileReadRegular(opts.SessionKeyPath, nullptr, kSessionKeyFileMax);
  if (!key.ok()) return kx::Err("NewWebSessionManager.key_read: " + key.error().text());
  // With such a key no session could ever be saved or read, and the clean-up pass would take
  // every file of the directory, the console's too, for undecodable.
  if (kx::Error err = kx_crypt::AESKeyCheck(*key)) {
    return kx::Err("NewWebSessionManager.key_read: " + opts.SessionKeyPath + ": " + err.text());
  }
  m.Encrypter = kx_crypt::TSymmetricKeyEncrypter(*key);
  m.Hasher = kx_crypt::NewHasher({"md5"});
  if (auto names = listDir(m.SessionsPath); !names.ok()) {
    return kx::Err("NewWebSessionManager.readdir: " + names.error().text());
  }
  m.Mutex = std::make_shared<std::mutex>();
  m.cache_ = std::make_shared<TWebSessionManager::Cache>();
  m.SessionMaxAge = opts.MaxAge;
  return m;
}

TCookie TWebSessionManager::issueCookie(const std::string& session_id) const {
  TCookie c;
  c.Name = SessionIDName;
  c.Value = QueryEscape(session_id);
  c.Path = "/";
  c.MaxAge = SessionMaxAge * 60;
  c.HttpOnly = true;
  c.Secure = true;
  return c;
}

TWebSession TWebSessionManager::Test(http::fields& response, const http::fields& request,
                                     const std::string& client_ip) {
  if (std::optional<TWebSession> stored = TestExisting(request, client_ip)) return std::move(*stored);
  if (!ReserveNew(client_ip)) return Transient(client_ip);
  return Issue(response, NewSessionID(), client_ip);
}

bool TWebSessionManager::ReserveNew(const std::string& client_ip) {
  if (!cache_) return true;
  const int64_t minute = kx::Now().unix / 60;
  if (minute != cache_->minute) {
    cache_->minute = minute;
    cache_->made_this_minute.clear();
  }
  if (cache_->own_files >= MaxOwnSessions) return false;
  int& made = cache_->made_this_minute[client_ip];
  if (made >= NewSessionsPerAddressMinute) return false;
  ++made;
  ++cache_->made_total;
  ++cache_->own_files;
  return true;
}

TWebSession TWebSessionManager::Transient(const std::string& client_ip) const {
  TWebSession s = Create("", client_ip);
  s.Transient = true;
  return s;
}

std::optional<TWebSession> TWebSessionManager::TestExisting(const http::fields& request,
                                                            const std::string& client_ip) {
  if (SessionIDName.empty()) return std::nullopt;
  auto cookies = ReadCookies(request, SessionIDName);
  if (cookies.empty()) return std::nullopt;
  const TCookie& cookie = cookies.front();
  auto id = QueryUnescape(cookie.Value);
  std::optional<TWebSession> s = stored(id.ok() ? *id : "", client_ip);
  if (s) s->Add(cookie);
  return s;
}

// No cookie, or one that names no session of this address: the server picks the identifier.
TWebSession TWebSessionManager::Issue(http::fields& response, const std::string& session_id,
                                      const std::string& client_ip) {
  TCookie cookie = issueCookie(session_id);
  if (const std::string v = cookie.String(); !v.empty()) response.insert(http::field::set_cookie, v);
  TWebSession s = Create(session_id, client_ip);
  s.Add(cookie);
  (void)Save(s);
  return s;
}

std::string TWebSessionManager::NewSessionID() { return freshSessionID(); }

TWebSession TWebSessionManager::Get(const std::string& session_id, const std::string& client_ip) {
  if (std::optional<TWebSession> s = stored(session_id, client_ip)) return std::move(*s);
  return Create(session_id, client_ip);
}

std::optional<TWebSession> TWebSessionManager::stored(const std::string& session_id,
                                                      const std::string& client_ip) {
  auto path = pathOf(session_id);
  if (!path.ok()) return std::nullopt;
  auto s = load(*path);
  // An expired file lies in the directory until the next clean-up pass, up to a minute later;
  // a request must not bring it back to life meanwhile.
  if (!s.ok() || s->SourceIP != client_ip || s->IsExpired()) return std::nullopt;
  return std::move(*s);
}

TWebSession TWebSessionManager::Create(const std::string& session_id,
                                       const std::string& client_ip) const {
  TWebSession s;
  s.SessionID = session_id;
  s.SourceIP = client_ip;
  s.LastAccessed = kx::Now();
  s.MaxAge = SessionMaxAge * 60;
  return s;
}

kx::Error TWebSessionManager::Save(const TWebSession& session) { return save(session, false); }

kx::Error TWebSessionManager::SaveChanged(const TWebSession& session) {
  return save(session, true);
}

kx::Error TWebSessionManager::save(const TWebSession& session, bool only_changed) {
  if (session.Transient) return {};
  auto path_of = pathOf(session.SessionID);
  if (!path_of.ok()) {
    return kx::Err("TWebSessionManager.Save.sessionFilePathGenerate: " + path_of.error().text());
  }
  const std::string& path = *path_of;
  const std::string json = session.ToBytes();
  // The file was looked at when the session was found, under the same lock: should someone
  // outside this process have changed it since, that change simply came after this request.
  if (only_changed && cache_) {
    auto it = cache_->entries.find(path);
    if (it != cache_->entries.end() && it->second.json == json) return {};
  }
  if (cache_) cache_->entries.erase(path);
  auto blob = Encrypter.BytesToEncryptedBytes(json, "aes");
  if (!blob.ok()) {
    return kx::Err("TWebSessionManager.Save.BytesToEncryptedBytes: " + blob.error().text());
  }
  TFileID id;
  if (auto err = writeSessionFile(path, *blob, &id)) {
    return kx::Err("TWebSessionManager.Save.FileWriteStringNoBackup: " + err.text());
  }
  if (cache_) cache_->Put(path, Cache::Entry{id, session, json});
  return {};
}

kx::Result<std::string> TWebSessionManager::pathOf(const std::string& session_id) {
  if (!cache_) return sessionFilePathGenerate(session_id);
  if (cache_->last_path.empty() || cache_->last_id != session_id) {
    auto path = sessionFilePathGenerate(session_id);
    if (!path.ok()) return path;
    cache_->last_id = session_id;
    cache_->last_path = *path;
  }
  return cache_->last_path;
}

kx::Result<std::string> TWebSessionManager::sessionFilePathGenerate(
    const std::string& session_id) const {
  auto digest = Hasher.Hash(session_id, "md5");
  if (!digest.ok()) return digest.error();
  std::string name = kx_crypt::Base64Encode(*digest);
  std::erase(name, '/');
  return joinPath(SessionsPath, name);
}

kx::Result<TWebSession> TWebSessionManager::loadSessionFromFile(const std::string& path) const {
  auto blob = readSessionFile(path);
  if (!blob.ok()) return blob.error();
  return fromBlob(*blob, nullptr);
}

kx::Result<TWebSession> TWebSessionManager::fromBlob(const std::string& blob,
                                                     std::string* plaintext) const {
  auto text = Encrypter.BytesToDecryptedBytes(blob, "aes");
  if (!text.ok()) return text.error();
  auto s = decodeSession(*text);
  if (!s.ok()) return s.error();
  if (s->MaxAge == 0) s->MaxAge = SessionMaxAge * 60;
  if (plaintext) *plaintext = std::move(*text);
  return s;
}

kx::Result<TWebSession> TWebSessionManager::load(const std::string& path) {
  if (!cache_) return loadSessionFromFile(path);
  if (auto it = cache_->entries.find(path); it != cache_->entries.end()) {
    if (fileIs(path, it->second.id)) return it->second.session;
    cache_->entries.erase(it);
  }
  TFileID id;
  auto blob = readSessionFile(path, &id);
  if (!blob.ok()) return blob.error();
  std::string text;
  auto s = fromBlob(*blob, &text);
  if (s.ok()) cache_->Put(path, Cache::Entry{id, *s, std::move(text)});
  return s;
}

void TWebSessionManager::Start() {
  if (loop_) return;
  loop_ = std::make_shared<Loop>();
  // The task works on its own copy, which does not own the loop, so the last copy of the
  // manager held by a caller ends the task.
  TWebSessionManager self = *this;
  self.loop_.reset();
  Loop* loop = loop_.get();
  loop->thread = std::thread([self, loop]() mutable {
    for (;;) {
      self.stateloop();
      std::unique_lock lock(loop->mu);
      if (loop->cv.wait_for(lock, kGCInterval, [loop] { return loop->stop; })) return;
    }
  });
}

void TWebSessionManager::Stop() {
  if (loop_) loop_->Halt();
}

void TWebSessionManager::stateloop() { gc(); }

void TWebSessionManager::gc() {
  // Taken before the listing: a session made in between is counted twice rather than not at all.
  uint64_t made_before = 0;
  if (cache_) {
    std::lock_guard lock(*Mutex);
    made_before = cache_->made_total;
  }
  auto names = listDir(SessionsPath);
  if (!names.ok()) return;
  size_t own = 0;
  std::set<std::string> unreadable;
  for (const auto& name : *names) {
    const std::string path = joinPath(SessionsPath, name);
    // The slow part, reading and decrypting, runs without the lock.
    TFileID id;
    auto blob = readSessionFile(path, &id);
    if (!blob.ok()) {
      // Gone since the listing: nothing to say.
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) continue;
      unreadable.insert(path);
      std::lock_guard lock(*Mutex);
      if (cache_ && !cache_->unreadable.insert(path).second) continue;
      if (CallbackLog) {
        CallbackLog(0, "TWebSessionManager.gc:error - left in place, as it could not be read "
                       "whole: " + blob.error().text());
      }
      continue;
    }
    auto s = fromBlob(*blob, nullptr);
    std::lock_guard lock(*Mutex);
    // A request (or the console) wrote it after it was read: the next pass looks again.
    if (!fileIs(path, id)) continue;
    if (!s.ok() || s->IsExpired()) {
      std::remove(path.c_str());
      if (cache_) cache_->entries.erase(path);
      continue;
    }
    s->ExpiredCookiesRemove();
    (void)Save(*s);
    const bool mine = std::any_of(s->Cookies.begin(), s->Cookies.end(),
                                  [&](const TCookie& c) { return c.Name == SessionIDName; });
    if (mine) ++own;
  }
  if (cache_) {
    std::lock_guard lock(*Mutex);
    cache_->own_files = own + (cache_->made_total - made_before);
    // A file that could be read again, or is gone, is said again should it fail later.
    cache_->unreadable = std::move(unreadable);
  }
}

}  // namespace kx_web_session
