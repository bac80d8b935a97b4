#pragma once
// The country code of an IP address, from the GeoLite2 country database that is placed at
// /var/hzn/data/GeoLite2-Country.mmdb outside the system, with a bounded process-wide cache of
// earlier answers.
//
// GeoIPLookup may run from several tasks at once: one lock guards the cache and the database
// handle. The database stays open between calls; every cache miss first checks that the file at
// the path is still the one opened, so a removed file gives an error on each miss and a replaced
// file is read afresh. A repeated address is answered from memory without touching the file,
// and mostly without the lock: each task remembers the answers it had from the cache for as long
// as the cache drops nothing.
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kx/error.h"

namespace kx_geo {

inline constexpr char kDatabasePath[] = "/var/hzn/data/GeoLite2-Country.mmdb";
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

// The country code as bytes: "127.0.0.1" gives three zero bytes at once; otherwise the cached or
// looked-up ISO code, empty when the database holds no country for the address. Errors: the open
// error of the database file, or "lookup failed" for a text that is no IP address; neither is
// cached.
kx::Result<std::string> GeoIPLookup(std::string_view ip);

}  // namespace kx_geo
