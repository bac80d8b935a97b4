#pragma once
// The country code of an IP address, from the GeoLite2 country database that is placed at
// /var/hzn/data/GeoLite2-Country.mmdb outside the system, with a bounded process-wide cache of
// earlier answers.
//
// GeoIPLookup may run from several tasks at once: one lock guards the cache and the database
// handle. The database is read from a private copy of the file, held in memory and sealed
// against change, made once per change of the file: a cache miss first checks that the file at
// the path is still the one copied. A replaced or rewritten file is copied and taken up once its
// copy opens as a database; one that does not (cut, half written, no database) leaves the last
// good one in use, is tried again when it changes (at most once a second) and is said through
// the notice function once it stayed so for a second. A file that could not be used is also tried
// again unchanged every 5 seconds, since what failed may have been the host (memory or descriptors
// short). Nothing done to the file can end the process. A removed file gives an error on each miss. A repeated address is answered from memory
// without touching the file, and mostly without the lock: each task remembers the answers it had
// from the cache for as long as the cache drops nothing.
#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kx/error.h"

namespace kx_geo {

inline constexpr char kDatabasePath[] = "/var/hzn/data/GeoLite2-Country.mmdb";
// A larger file is refused rather than copied into memory. The country database is some 10 MB;
// the bound leaves room for a city database placed under its name.
inline constexpr size_t kDatabaseMax = size_t{256} << 20;
// A full cache drops its oldest entries in one go rather than one per addition.
inline constexpr size_t kCacheMax = 25000;
inline constexpr size_t kCacheDrop = 5000;

struct IPCC {
  std::string IP;           // the address text as the caller passed it
  std::string CountryCode;  // two letters, or empty when the database holds no country
};

// Earlier answers in the order they were added. Not locked: the process-wide cache is guarded
// by GeoIPLookup's lock.
class TGeoCache {
 public:
  TGeoCache() = default;
  TGeoCache(const TGeoCache&) = delete;
  TGeoCache& operator=(const TGeoCache&) = delete;

  // The code of the newest entry whose IP is exactly this text; null when there is none.
  const std::string* Check(std::string_view ip) const;
  // Appends an answer; a cache holding kCacheMax entries first drops its kCacheDrop oldest.
  void Add(std::string ip, std::string code);
  size_t Size() const { return entries_.size(); }

 private:
  std::deque<IPCC> entries_;  // oldest first; elements never move, so the index can point in
  std::unordered_map<std::string_view, const IPCC*> newest_;
};

// Why a lookup gave no code. A caller that writes the code down tells an address without a
// country (kNoAddress, or an empty code) from an answer that a usable database might have given.
enum class TGeoFailure {
  kNone,
  kNoAddress,   // "lookup failed": the text is no address the database can look up
  kNoDatabase,  // no file at the database path
  // A file is there but no database can be read from it (cut, damaged, unreadable, not a regular
  // file, too large, or too little memory to load it), or the database read is damaged where the
  // address leads. While a good one read earlier stays in use, a bad replacement is no failure.
  kUnusable,
};

// The country code as bytes: "127.0.0.1" gives three zero bytes at once; otherwise the cached or
// looked-up ISO code, empty when the database holds no country for the address. Errors: the open
// error of the database file, why its database cannot be used, or "lookup failed" for a text that
// is no IP address; none is cached. `failure`, when given, receives the kind of the error.
kx::Result<std::string> GeoIPLookup(std::string_view ip, TGeoFailure* failure = nullptr);

// Receives, under the lookup's lock, why a changed database file cannot be used while the last
// good one stays in use (once per reason), and that a good file was taken up after such a notice.
using NoticeFunc = std::function<void(const std::string&)>;
// The program's notice function, set once at start; without one nothing is said.
void SetNoticeFunc(NoticeFunc notice);

}  // namespace kx_geo
