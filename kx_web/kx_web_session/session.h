#pragma once
// Web sessions of the HTTPS server: a session identifier carried in a cookie and one encrypted
// file per session in a directory shared with the web console. The console's files live in the
// same directory under the same key; the clean-up pass treats them too and keeps the members of
// their records that this package does not know.
//
// Identifiers are always made by the server: a cookie whose identifier has no session file of the
// caller's address is answered with a fresh identifier and cookie, so a client can neither choose
// its identifier nor overwrite another session's file (the console's included).
//
// A visitor who never sends the cookie back would get a new session, and a file for two hours,
// with every request; so new sessions are bounded: at most NewSessionsPerAddressMinute per client
// address and minute, and none while this manager's own files (those holding its cookie) number
// MaxOwnSessions. Past either bound a request gets a transient session: served all the same, but
// without a cookie and never written.
//
// Concurrency: one lock (Mutex, shared by every copy of a manager) guards all session files. The
// server holds it from Test to the final Save of each request; the clean-up pass reads and
// decodes each file without it and takes it only to remove or rewrite that one file, so requests
// are served between the files of a pass. TWebSession records are per-request copies. The
// manager remembers the records of the files it last wrote or read, and trusts one only while its
// file is, by inode, size and times, the one it saw; any other writer (the console, a restore)
// makes it read the file again. That memory, and the counts behind the bounds, are guarded by the
// same lock, so Test, Get, Save, SaveChanged and ReserveNew are called with it held.
#include <sys/types.h>

#include <boost/beast/http/fields.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kx/error.h"
#include "kx/go.h"
#include "kx/json.h"
#include "kx_crypt/crypt.h"

namespace kx_web_session {

using LogCallback = std::function<void(int level, const std::string& text)>;

// What the web console shares with the server: the session key (32 raw bytes, AES-256) and the
// directory where both keep their session files, named and encrypted alike.
inline constexpr std::string_view kConsoleSessionKeyPath = "/var/hzn/etc/.hznwebd.key";
inline constexpr std::string_view kConsoleSessionPath = "/var/hzn/etc/.session/";

// One cookie, stored in session files with the members and keys the console uses.
struct TCookie {
  std::string Name;
  std::string Value;
  std::string Path;
  std::string Domain;
  kx::Time Expires;  // the zero time when unset
  std::string RawExpires;
  int64_t MaxAge = 0;  // seconds; 0 unset, negative "delete now"
  bool Secure = false;
  bool HttpOnly = false;
  int64_t SameSite = 0;  // 0 unset, 1 default, 2 lax, 3 strict, 4 none
  std::string Raw;
  std::vector<std::string> Unparsed;

  // Members of a stored cookie record that this package does not know, kept as read.
  std::map<std::string, kx::json::Raw> extra;

  // The Set-Cookie value: "name=value; Path=/; Max-Age=7200; HttpOnly; Secure". Empty when the
  // name is not a valid token.
  std::string String() const;
};
KX_JSON(TCookie, KX_FIELD(Name, "Name"), KX_FIELD(Value, "Value"), KX_FIELD(Path, "Path"),
        KX_FIELD(Domain, "Domain"), KX_FIELD(Expires, "Expires"),
        KX_FIELD(RawExpires, "RawExpires"), KX_FIELD(MaxAge, "MaxAge"),
        KX_FIELD(Secure, "Secure"), KX_FIELD(HttpOnly, "HttpOnly"),
        KX_FIELD(SameSite, "SameSite"), KX_FIELD(Raw, "Raw"), KX_FIELD(Unparsed, "Unparsed"))

// The cookies of the request's "Cookie" header lines, in order, that carry a valid name and value;
// only those named `filter` unless it is empty.
std::vector<TCookie> ReadCookies(const boost::beast::http::fields& request,
                                 std::string_view filter = {});
// URL query escaping of a cookie value and its inverse ("invalid URL escape \"%zz\"").
std::string QueryEscape(std::string_view s);
kx::Result<std::string> QueryUnescape(std::string_view s);

struct TKX_SessionManagerOpts {
  std::string SessionCookiePath;  // the session directory, ending with "/"
  std::string SessionCookieName;
  std::string SessionKeyPath;
  std::function<void()> GCCallbackFunc;  // not used
  int64_t MaxAge = 0;                    // minutes
  LogCallback CallbackLog;               // the clean-up pass's notes on files it left in place
};

struct TWebSession {
  std::string SourceIP;
  std::string ConnectionID;  // not stored
  std::string SessionID;
  std::vector<TCookie> Cookies;
  kx::Time LastAccessed;  // creation time; never moved afterwards
  int64_t MaxAge = 0;     // seconds

  // Members of a stored session record that this package does not know, kept as read.
  std::map<std::string, kx::json::Raw> extra;
  // Made past the bounds on new sessions: it has no file, and Save leaves it so.
  bool Transient = false;

  // The first cookie of that name, or a cookie record holding only the name.
  TCookie Get(const std::string& name) const;
  // Sets the value of the first cookie of that name, or appends a cookie with the session's
  // MaxAge, Secure and HttpOnly.
  void Set(const std::string& name, const std::string& value);
  // Replaces the first cookie of the same name, or appends it.
  void Add(const TCookie& cookie);
  void Delete(const std::string& name);
  static bool CookieIsExpired(const TCookie& cookie);
  void ExpiredCookiesRemove();
  // True once more seconds than MaxAge (60 when it is 0) have passed since LastAccessed, so a
  // session file ends together with its cookie.
  bool IsExpired() const;
  bool IsExpiredAt(kx::Time now) const;
  // The session's JSON as stored (unknown members of a loaded record included).
  std::string ToBytes() const;
  void Update() {}
};
KX_JSON(TWebSession, KX_FIELD(SourceIP, "source_ip"), KX_FIELD(SessionID, "session_id"),
        KX_FIELD(Cookies, "cookies"), KX_FIELD(LastAccessed, "last_accessed"),
        KX_FIELD(MaxAge, "max_age"))

// The most bytes read of one session file. A record holds a few cookies and, in the console's
// files, a few members of its own: some hundred bytes, a few KiB at most. A larger file is no
// session of either and is never read, neither by a request nor by the clean-up pass.
inline constexpr size_t kSessionFileMax = 1 << 20;
// A session file's mode, set at every write: root's alone, as the session key is.
inline constexpr mode_t kSessionFileMode = 0600;
// The most bytes read of the key file, which holds 16, 24 or 32 bytes.
inline constexpr size_t kSessionKeyFileMax = 4096;

// The bounds on new sessions. A browser takes one session per visit (a few while its first
// requests run side by side); a blocked address rarely hides more than a handful of visitors a
// minute. The cap lets the daemon's own files, each a few hundred bytes read and rewritten by
// every clean-up pass, stay far below what a pass can work through in its minute.
inline constexpr int kNewSessionsPerAddressMinute = 10;
inline constexpr size_t kMaxOwnSessions = 10000;

class TWebSessionManager {
 public:
  // The caller's session, made or found for this request; the caller holds *Mutex. Sets the
  // session cookie on `response` when the request carries none, or one whose identifier has no
  // unexpired session file of this address; such a fresh session is saved at once.
  TWebSession Test(boost::beast::http::fields& response,
                   const boost::beast::http::fields& request, const std::string& client_ip);
  // Test in two halves, so that the identifier, which takes a program run, is made without the
  // lock: TestExisting gives the caller's stored, unexpired session (with the cookie as
  // received), or nothing when Test would make a fresh one; Issue makes that fresh session under
  // an identifier from NewSessionID, sets its cookie and saves it. The caller holds *Mutex for
  // both.
  std::optional<TWebSession> TestExisting(const boost::beast::http::fields& request,
                                          const std::string& client_ip);
  TWebSession Issue(boost::beast::http::fields& response, const std::string& session_id,
                    const std::string& client_ip);
  static std::string NewSessionID();
  // Whether a fresh session with a file and a cookie may be made for the address now; counts it
  // when it may (see the bounds above). The caller holds *Mutex. Test asks it itself; a caller of
  // TestExisting and Issue asks it before Issue and takes Transient when it says no.
  bool ReserveNew(const std::string& client_ip);
  // A session for one request past the bounds: no file, no cookie.
  TWebSession Transient(const std::string& client_ip) const;
  // The stored session of that identifier when it belongs to the address and has not expired,
  // else Create.
  TWebSession Get(const std::string& session_id, const std::string& client_ip);
  TWebSession Create(const std::string& session_id, const std::string& client_ip) const;
  // Writes the session's file whole (kSessionFileMode whatever the umask, truncated otherwise;
  // never through a symbolic link, never into anything but a regular file).
  kx::Error Save(const TWebSession& session);
  // Save, unless the session's file holds exactly this record as this manager last read it (for
  // this request, in Test) or wrote it: a returning visitor's request then writes nothing.
  kx::Error SaveChanged(const TWebSession& session);

  kx::Result<std::string> sessionFilePathGenerate(const std::string& session_id) const;
  kx::Result<TWebSession> loadSessionFromFile(const std::string& path) const;

  // Starts the clean-up task: a pass at once, then one every 60 seconds.
  void Start();
  // Ends the clean-up task and waits for it. The daemon never stops it.
  void Stop();
  // One clean-up pass; the task runs it every 60 seconds.
  void stateloop();
  // One clean-up pass over the whole directory: files that were read whole and cannot be
  // decrypted or decoded, and expired sessions, are removed; the others are rewritten without
  // their expired cookies. A file that could not be opened or read whole (no descriptor left, no
  // permission, not a regular file, a link, over kSessionFileMax) tells nothing about itself and
  // is left in place; CallbackLog says so once, until it is read again. It takes *Mutex for each
  // file's removal or rewrite (the caller does not hold it) and leaves a file that changed since
  // it read it to the next pass.
  void gc();

  std::string SessionsPath;
  int64_t SessionMaxAge = 0;  // minutes
  // The bounds on new sessions; the constants above unless a caller sets others.
  int NewSessionsPerAddressMinute = kNewSessionsPerAddressMinute;
  size_t MaxOwnSessions = kMaxOwnSessions;
  std::string SessionIDName;
  kx_crypt::TSymmetricKeyEncrypter Encrypter;
  kx_crypt::THasher Hasher;
  std::shared_ptr<std::mutex> Mutex;
  LogCallback CallbackLog;

 private:
  friend kx::Result<TWebSessionManager> NewWebSessionManager(const TKX_SessionManagerOpts& opts);
  struct Loop;
  struct Cache;
  // The stored session of that identifier when it belongs to the address and has not expired.
  std::optional<TWebSession> stored(const std::string& session_id, const std::string& client_ip);
  // The session cookie as issued for an identifier.
  TCookie issueCookie(const std::string& session_id) const;
  // loadSessionFromFile through the cache: a file unchanged since this manager last wrote or read
  // it is not read, decrypted or decoded again.
  kx::Result<TWebSession> load(const std::string& path);
  // A session file's content decrypted and decoded; `plaintext` (when given) gets the JSON.
  kx::Result<TWebSession> fromBlob(const std::string& blob, std::string* plaintext) const;
  // Encrypts and writes the session; with only_changed, not when the file already holds it.
  kx::Error save(const TWebSession& session, bool only_changed);
  // sessionFilePathGenerate, remembered for the last identifier.
  kx::Result<std::string> pathOf(const std::string& session_id);
  std::shared_ptr<Loop> loop_;
  // The records of the files this manager last wrote or read, shared by copies like Mutex and
  // guarded by it.
  std::shared_ptr<Cache> cache_;
};

// Reads the key file and checks the session directory: "NewWebSessionManager.key_read: <err>"
// (also for a key the cipher cannot use: "<path>: crypto/aes: invalid key size <n>"),
// "NewWebSessionManager.readdir: <err>". The key file is read only when it is a regular file of
// at most kSessionKeyFileMax bytes, and its bytes are the key as they stand, as the console takes
// them. The directory is not created here.
kx::Result<TWebSessionManager> NewWebSessionManager(const TKX_SessionManagerOpts& opts);

}  // namespace kx_web_session
