#include "kx_geo/geo.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <maxminddb.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "kx/go.h"
#include "kx_file/file.h"

namespace kx_geo {

const std::string* TGeoCache::Check(std::string_view ip) const {
  auto it = newest_.find(ip);
  return it == newest_.end() ? nullptr : &it->second->CountryCode;
}

void TGeoCache::Add(std::string ip, std::string code) {
  if (entries_.size() >= kCacheMax) {
    for (size_t i = 0; i < kCacheDrop && !entries_.empty(); ++i) {
      const IPCC& old = entries_.front();
      auto it = newest_.find(old.IP);
      if (it != newest_.end() && it->second == &old) newest_.erase(it);
      entries_.pop_front();
    }
  }
  entries_.push_back(IPCC{std::move(ip), std::move(code)});
  const IPCC& e = entries_.back();
  // The key must view the newest copy's text: the older copy may be dropped first.
  newest_.erase(std::string_view(e.IP));
  newest_.emplace(e.IP, &e);
}

namespace {

// The database file as it was when opened: a change of any of these means it was replaced or
// rewritten.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};
  bool operator==(const FileId& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

FileId file_id(const struct stat& st) {
  return FileId{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

// While a good database is in use, a file that could not be used is tried again, when it
// changed, no sooner than this after the last try, and said once it stayed as it was for as long:
// a file being written (cp, an editor) costs at most one copy a second, and its passing states
// are not said. Without a database, every change is tried at once.
constexpr auto kSettle = std::chrono::seconds(1);
// A file that could not be used is tried again, even unchanged, this long after the last try:
// what failed may have been the host's (memory or descriptors short for the copy and its map),
// and a daemon would otherwise go without countries until the file is next replaced.
constexpr auto kRetry = std::chrono::seconds(5);

// The database in use is read from a private, sealed copy of the file, made once per change of
// the file: the library maps the file it opens, and a map of the file at the path would die of
// SIGBUS when an admin cuts or rewrites that file in place during a lookup.
class Database {
 public:
  ~Database() { Close(); }

  // Makes sure the handle reads the file now at the path, or, when that file cannot be used, the
  // last good one (said through `notice`). Only a missing file drops the database. On an error
  // `failure` tells a missing file from one that cannot be used.
  kx::Error Ensure(const NoticeFunc& notice, TGeoFailure& failure) {
    struct stat st;
    if (stat(kDatabasePath, &st) != 0) {
      int err = errno;
      Close();
      tried_.reset();
      said_.clear();
      failure = err == ENOENT ? TGeoFailure::kNoDatabase : TGeoFailure::kUnusable;
      return kx::Err(kx::PathErrorText("open", kDatabasePath, err));
    }
    failure = TGeoFailure::kUnusable;
    FileId now = file_id(st);
    if (open_ && now == id_) return {};
    const auto clock = std::chrono::steady_clock::now();
    const bool unchanged = tried_ && now == *tried_ && clock - tried_at_ < kRetry;
    if (tried_ && !open_ && unchanged) return tried_error_;
    if (tried_ && open_) {
      const bool settled = clock - tried_at_ >= kSettle;
      if (now == *tried_ && settled && tried_error_.text() != said_) {
        said_ = tried_error_.text();
        if (notice) notice(said_ + "; the database read before stays in use");
      }
      if (unchanged || !settled) return {};
    }
    MMDB_s fresh{};
    kx::Error err = load(fresh, now);
    if (err) {
      tried_ = now;
      tried_error_ = err;
      tried_at_ = clock;
      return open_ ? kx::Error() : err;
    }
    Close();
    db_ = fresh;
    open_ = true;
    id_ = now;
    tried_.reset();
    if (!said_.empty() && notice) notice(fmt::format("kx_geo.GeoIPLookup:{}: taken up", kDatabasePath));
    said_.clear();
    return {};
  }

  // The country's ISO code; empty when the database has no country for the address. An address
  // of the other family than the database's has none either, but is no success: it keeps the
  // answer the system always gave such addresses, "lookup failed". A damaged tree or data
  // section is the database's failure, never an address without a country.
  kx::Result<std::string> Country(std::string_view ip, TGeoFailure& failure) const {
    failure = TGeoFailure::kNoAddress;
    sockaddr_storage sa{};
    if (!parse(ip, sa)) return kx::Err("lookup failed");
    int mmdb_err = MMDB_SUCCESS;
    MMDB_lookup_result_s r =
        MMDB_lookup_sockaddr(&db_, reinterpret_cast<const sockaddr*>(&sa), &mmdb_err);
    if (mmdb_err == MMDB_IPV6_LOOKUP_IN_IPV4_DATABASE_ERROR) return kx::Err("lookup failed");
    failure = TGeoFailure::kUnusable;
    if (mmdb_err != MMDB_SUCCESS) return damaged(mmdb_err);
    failure = TGeoFailure::kNone;
    if (!r.found_entry) return std::string();
    MMDB_entry_data_s data;
    int status = MMDB_get_value(&r.entry, &data, "country", "iso_code", nullptr);
    // A record without that path (a country that is no map) holds no country code.
    if (status == MMDB_LOOKUP_PATH_DOES_NOT_MATCH_DATA_ERROR) return std::string();
    if (status != MMDB_SUCCESS) {
      failure = TGeoFailure::kUnusable;
      return damaged(status);
    }
    if (!data.has_data || data.type != MMDB_DATA_TYPE_UTF8_STRING) return std::string();
    return std::string(data.utf8_string, data.data_size);
  }

 private:
  // Strict address syntax (no shortened IPv4 forms, no zones); IPv4-mapped IPv6 addresses are
  // looked up as the IPv4 address they carry.
  static bool parse(std::string_view ip, sockaddr_storage& sa) {
    char buf[INET6_ADDRSTRLEN + 1];
    if (ip.empty() || ip.size() >= sizeof buf || ip.find('\0') != std::string_view::npos) {
      return false;
    }
    std::memcpy(buf, ip.data(), ip.size());
    buf[ip.size()] = '\0';
    auto* v4 = reinterpret_cast<sockaddr_in*>(&sa);
    if (inet_pton(AF_INET, buf, &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      return true;
    }
    in6_addr a6;
    if (inet_pton(AF_INET6, buf, &a6) != 1) return false;
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      v4->sin_family = AF_INET;
      std::memcpy(&v4->sin_addr, a6.s6_addr + 12, 4);
      return true;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&sa);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = a6;
    return true;
  }

  static kx::Error damaged(int status) {
    return kx::Err(fmt::format("kx_geo.GeoIPLookup:error:{}: {}", kDatabasePath, MMDB_strerror(status)));
  }

  // Opens a private copy of the file at the path into `db`; `id` becomes the status of the file
  // copied.
  static kx::Error load(MMDB_s& db, FileId& id) {
    struct stat st;
    // Only a regular file is read, and without waiting: a FIFO at the path would hold every
    // lookup, a device would be read without end.
    kx::Result<int> copied = kx_file::FileReadSealed(kDatabasePath, &st, kDatabaseMax);
    if (!copied.ok()) return copied.error();
    kx_file::TFd copy(*copied);
    id = file_id(st);
    // The library cannot map an empty file and would name only the failed map.
    if (st.st_size == 0) return kx::Err(fmt::format("kx_geo.GeoIPLookup:error:{}: empty file", kDatabasePath));
    const std::string path = fmt::format("/proc/self/fd/{}", copy.get());
    errno = 0;
    int status = MMDB_open(path.c_str(), MMDB_MODE_MMAP, &db);
    if (status == MMDB_SUCCESS) return {};
    std::string why = MMDB_strerror(status);
    if ((status == MMDB_FILE_OPEN_ERROR || status == MMDB_IO_ERROR) && errno != 0) why += ": " + kx::ErrnoText(errno);
    return kx::Err(fmt::format("kx_geo.GeoIPLookup:error:{}: {}", kDatabasePath, why));
  }

  void Close() {
    if (open_) MMDB_close(&db_);
    open_ = false;
  }

  MMDB_s db_{};
  bool open_ = false;
  FileId id_;                    // of the file whose copy is in use
  std::optional<FileId> tried_;  // the file last tried, when it could not be used
  kx::Error tried_error_;
  std::chrono::steady_clock::time_point tried_at_;
  std::string said_;  // the last reason said while the last good one stayed
};

struct State {
  std::mutex mu;
  TGeoCache cache;
  Database db;
  NoticeFunc notice;
  // Grows whenever the cache drops entries: an answer taken from the cache before that may name
  // an address the cache no longer holds.
  std::atomic<uint64_t> generation{1};
};

// The answers this task took from the process-wide cache, so that a repeated address needs no
// lock. They are used only while the cache has dropped nothing since, i.e. while the cache itself
// would still give them.
struct Front {
  static constexpr size_t kMax = 4096;  // then it starts afresh
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  uint64_t generation = 0;
  std::unordered_map<std::string, std::string, Hash, std::equal_to<>> answers;
};
thread_local Front t_front;

State& state() {
  // Never destroyed: a task may still look up while the process exits.
  static State* s = new State;
  return *s;
}

}  // namespace

kx::Result<std::string> GeoIPLookup(std::string_view ip, TGeoFailure* failure) {
  TGeoFailure unused;
  TGeoFailure& why = failure != nullptr ? *failure : unused;
  why = TGeoFailure::kNone;
  if (ip == "127.0.0.1") return std::string(3, '\0');
  State& s = state();
  Front& front = t_front;
  if (front.generation == s.generation.load(std::memory_order_acquire)) {
    if (auto it = front.answers.find(ip); it != front.answers.end()) return it->second;
  }
  std::lock_guard<std::mutex> lock(s.mu);
  const std::string* cached = s.cache.Check(ip);
  std::string code;
  if (cached != nullptr) {
    code = *cached;
  } else {
    if (kx::Error err = s.db.Ensure(s.notice, why)) return err;
    kx::Result<std::string> found = s.db.Country(ip, why);
    if (!found.ok()) return found.error();
    code = *found;
    if (s.cache.Size() >= kCacheMax) s.generation.fetch_add(1, std::memory_order_release);
    s.cache.Add(std::string(ip), code);
  }
  const uint64_t generation = s.generation.load(std::memory_order_relaxed);
  if (front.generation != generation || front.answers.size() >= Front::kMax) front.answers.clear();
  front.generation = generation;
  front.answers.emplace(std::string(ip), code);
  return code;
}

void SetNoticeFunc(NoticeFunc notice) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.notice = std::move(notice);
}

}  // namespace kx_geo
