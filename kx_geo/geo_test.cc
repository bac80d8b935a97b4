#include "kx_geo/geo.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <utility>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "tests/support/testing.h"

namespace kx_geo {
namespace {

namespace fs = std::filesystem;

const char kMissing[] = "open /var/hzn/data/GeoLite2-Country.mmdb: no such file or directory";

std::string TestDatabase() {
  const char* dir = std::getenv("HZN_TESTDATA");
  return std::string(dir != nullptr ? dir : "/var/cache/hzn-testdata") + "/GeoLite2-Country.mmdb";
}

// A distinct IPv4 address per (block, i); each test takes its own block so that the answers that
// earlier tests left in the process-wide cache never stand in for a lookup.
std::string Addr(unsigned block, unsigned i) {
  return fmt::format("{}.{}.{}.{}", block, (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff);
}

// A country database of one IPv4 node whose both branches lead to {"country":{"iso_code":code}}:
// every IPv4 address is in `code`.
std::string OneCountryDatabase(const std::string& code) {
  std::string db;
  auto raw = [&](std::string_view bytes) { db.append(bytes); };
  auto str = [&](std::string_view s) {  // a UTF-8 string shorter than 29 bytes
    db.push_back(static_cast<char>(0x40 | s.size()));
    db.append(s);
  };
  auto u16 = [&](uint8_t v) {
    db.push_back('\xa1');
    db.push_back(static_cast<char>(v));
  };
  raw(std::string_view("\x00\x00\x11\x00\x00\x11", 6));  // both records: node_count + 16 + 0
  raw(std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16));
  raw("\xe1");  // data: a map of one entry, country, itself a map of one entry
  str("country");
  raw("\xe1");
  str("iso_code");
  str(code);
  raw("\xab\xcd\xef"
      "MaxMind.com");
  raw("\xe9");  // metadata: a map of nine entries
  str("node_count");
  raw("\xc1\x01");
  str("record_size");
  u16(24);
  str("ip_version");
  u16(4);
  str("database_type");
  str("Test-Country");
  str("binary_format_major_version");
  u16(2);
  str("binary_format_minor_version");
  raw("\xa0");
  str("build_epoch");
  raw("\x01\x02\x01");  // uint64 1
  str("languages");
  raw(std::string_view("\x00\x04", 2));  // empty array
  str("description");
  raw("\xe0");
  return db;
}

class GeoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hzn_testing::RequireSandbox();
    ASSERT_TRUE(fs::exists(TestDatabase())) << TestDatabase() << " missing: run scripts/setup.sh";
    Place(TestDatabase());
  }
  // Copies a database to the fixed path by replacing the file there.
  static void Place(const std::string& from) {
    fs::create_directories("/var/hzn/data");
    fs::copy_file(from, std::string(kDatabasePath) + ".new", fs::copy_options::overwrite_existing);
    fs::rename(std::string(kDatabasePath) + ".new", kDatabasePath);
  }
  static void Remove() { fs::remove(kDatabasePath); }
  static std::string Code(std::string_view ip) {
    auto r = GeoIPLookup(ip);
    EXPECT_TRUE(r.ok()) << ip << ": " << r.error().text();
    return *r;
  }
};

TEST_F(GeoTest, KnownCountries) {
  struct Case {
    const char* ip;
    const char* code;
  };
  const Case cases[] = {
      {"8.8.8.8", "US"},
      {"81.2.69.142", "GB"},
      {"193.0.6.139", "NL"},
      {"133.11.0.1", "JP"},
      {"200.160.2.3", "BR"},
      {"2001:4860:4860::8888", "US"},
      {"::ffff:81.2.69.142", "GB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(Code(c.ip), c.code);
  }
}

TEST_F(GeoTest, LocalAndPrivateAddresses) {
  Remove();
  // The loopback text is answered without the database.
  auto local = GeoIPLookup("127.0.0.1");
  ASSERT_TRUE(local.ok()) << local.error().text();
  EXPECT_EQ(*local, std::string(3, '\0'));

  Place(TestDatabase());
  const char* kPrivate[] = {"10.1.2.3", "192.168.0.1", "172.16.5.4", "fd00::1", "::1", "127.0.0.2"};
  for (const char* ip : kPrivate) {
    SCOPED_TRACE(ip);
    EXPECT_EQ(Code(ip), "");
  }
  // An empty answer is cached like any other.
  Remove();
  for (const char* ip : kPrivate) {
    SCOPED_TRACE(ip);
    EXPECT_EQ(Code(ip), "");
  }
}

TEST_F(GeoTest, TextsThatAreNoAddress) {
  const char* kBad[] = {"",         "1.2.3",      "01.2.3.4",         "example.com",
                        "8.8.8.8 ", "fe80::1%lo", "::ffff:1.2.3.4.5", "0x7f.0.0.1"};
  for (const char* ip : kBad) {
    SCOPED_TRACE(ip);
    auto r = GeoIPLookup(ip);
    EXPECT_EQ(r.error().text(), "lookup failed");
    EXPECT_EQ(*r, "");
  }
  // Not cached: without a database they reach the file again.
  Remove();
  for (const char* ip : kBad) {
    SCOPED_TRACE(ip);
    EXPECT_EQ(GeoIPLookup(ip).error().text(), kMissing);
  }
}

TEST_F(GeoTest, MissingDatabase) {
  Code("8.8.4.4");  // the database is open when it goes away
  Remove();
  for (int i = 0; i < 2; ++i) {  // an error on every miss, nothing cached
    auto r = GeoIPLookup(Addr(20, 1));
    EXPECT_EQ(r.error().text(), kMissing);
    EXPECT_EQ(*r, "");
  }
  EXPECT_EQ(Code("8.8.4.4"), "US");  // a cached answer needs no database
  Place(TestDatabase());
  EXPECT_EQ(Code("8.8.8.8"), "US");
}

// Each way a lookup ends is told apart: an address for which the database holds no country is an
// answer like any other, while a database that is missing or cannot be used gives none, and its
// failure is never cached as one. Each database is put in place where none was read before, as on
// a start that cannot load it.
TEST_F(GeoTest, NoCountryIsToldFromNoUsableDatabase) {
  const std::string good = hzn_testing::ReadFile(TestDatabase());
  const std::string one = OneCountryDatabase("ZZ");
  std::string bad_tree = one;  // both records lead past the data section
  bad_tree.replace(0, 6, "\xff\xff\xff\xff\xff\xff");
  std::string bad_data = one;  // the code's length, now 285 + 0x5a5a bytes, runs past the file's end
  bad_data[bad_data.find("\x42ZZ")] = '\x5e';
  const std::string path = kDatabasePath;
  const std::string unusable = "kx_geo.GeoIPLookup:error:" + path + ": ";
  auto write = [](const std::string& data) { return [data] { hzn_testing::WriteFile(kDatabasePath, data); }; };
  struct Case {
    const char* name;
    std::function<void()> place;
    std::string ip;
    TGeoFailure failure;
    std::string answer;  // the code, or what the error begins with
  };
  const Case cases[] = {
      {"a country", write(good), "81.2.69.201", TGeoFailure::kNone, "GB"},
      {"no country for the address", write(good), "10.9.8.7", TGeoFailure::kNone, ""},
      {"no address", write(good), "example.org", TGeoFailure::kNoAddress, "lookup failed"},
      {"IPv6 address, IPv4 database", write(one), "2001:db8::7", TGeoFailure::kNoAddress, "lookup failed"},
      {"no file", [] {}, "81.2.69.202", TGeoFailure::kNoDatabase, kMissing},
      {"no database", write("not a database"), "81.2.69.203", TGeoFailure::kUnusable, unusable},
      {"cut to half", write(good.substr(0, good.size() / 2)), "81.2.69.204", TGeoFailure::kUnusable, unusable},
      {"empty", write(""), "81.2.69.205", TGeoFailure::kUnusable, unusable + "empty file"},
      {"larger than the bound",
       [&] {
         write("")();
         fs::resize_file(path, kDatabaseMax + 1);
       },
       "81.2.69.206", TGeoFailure::kUnusable, "read " + path + ": larger than "},
      {"FIFO", [] { ASSERT_EQ(mkfifo(kDatabasePath, 0600), 0); }, "81.2.69.207", TGeoFailure::kUnusable,
       "open " + path + ": not a regular file"},
      {"directory", [] { fs::create_directory(kDatabasePath); }, "81.2.69.208", TGeoFailure::kUnusable,
       "open " + path + ": "},
      {"search tree damaged", write(bad_tree), "81.2.69.209", TGeoFailure::kUnusable, unusable},
      {"data section damaged", write(bad_data), "81.2.69.210", TGeoFailure::kUnusable, unusable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Remove();
    ASSERT_EQ(GeoIPLookup("81.2.69.1").error().text(), kMissing);  // nothing read before
    ASSERT_NO_FATAL_FAILURE(c.place());
    for (int i = 0; i < 2; ++i) {
      // Anything but the kind expected, so that a kind left unset shows.
      TGeoFailure failure = c.failure == TGeoFailure::kNone ? TGeoFailure::kUnusable : TGeoFailure::kNone;
      kx::Result<std::string> r = GeoIPLookup(c.ip, &failure);
      EXPECT_EQ(failure, c.failure);
      if (c.failure == TGeoFailure::kNone) {
        EXPECT_TRUE(r.ok()) << r.error().text();
        EXPECT_EQ(*r, c.answer);
      } else {
        EXPECT_EQ(r.error().text().rfind(c.answer, 0), 0u) << r.error().text();
        EXPECT_EQ(*r, "");
      }
    }
    // A failure stood for no answer: a good database gives the address's country.
    fs::remove_all(kDatabasePath);
    write(good)();
    if (c.failure == TGeoFailure::kNoDatabase || c.failure == TGeoFailure::kUnusable) {
      EXPECT_EQ(Code(c.ip), "GB");
    }
  }
}

// A database that could not be loaded for want of the host's resources (here descriptors; memory
// fails the same load) is loaded once they are back, though the file never changed.
TEST_F(GeoTest, LoadFailedByTheHostIsTriedAgain) {
  Remove();
  ASSERT_EQ(GeoIPLookup("81.2.69.1").error().text(), kMissing);  // nothing read before
  Place(TestDatabase());
  struct rlimit was;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
  // The next descriptor is the lowest free one: a limit of its number leaves none.
  const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  ::close(probe);
  struct rlimit none = was;
  none.rlim_cur = static_cast<rlim_t>(probe);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  TGeoFailure failure = TGeoFailure::kNone;
  kx::Result<std::string> short_of = GeoIPLookup("81.2.69.230", &failure);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &was), 0);
  EXPECT_EQ(failure, TGeoFailure::kUnusable);
  EXPECT_EQ(short_of.error().text(), std::string("open ") + kDatabasePath + ": too many open files");

  kx::Result<std::string> r = GeoIPLookup("81.2.69.230", &failure);
  for (int i = 0; i < 600 && !r.ok(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    r = GeoIPLookup("81.2.69.230", &failure);
  }
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(failure, TGeoFailure::kNone);
  EXPECT_EQ(*r, "GB");
}

// What the notice function was told, in order.
class Notices {
 public:
  Notices() {
    SetNoticeFunc([this](const std::string& text) {
      std::lock_guard<std::mutex> lock(mu_);
      said_.push_back(text);
    });
  }
  ~Notices() { SetNoticeFunc(nullptr); }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(said_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> said_;
};

TEST_F(GeoTest, ReplacedDatabaseIsReadAfresh) {
  Notices notices;
  EXPECT_EQ(Code("81.2.69.143"), "GB");
  std::string other = "/tmp/one-country.mmdb";
  hzn_testing::WriteFile(other, OneCountryDatabase("ZZ"));
  Place(other);
  EXPECT_EQ(Code("81.2.69.144"), "ZZ");
  EXPECT_EQ(Code("81.2.69.143"), "GB");  // cached before the replace
  hzn_testing::WriteFile(kDatabasePath, hzn_testing::ReadFile(TestDatabase()));  // in place
  EXPECT_EQ(Code("81.2.69.145"), "GB");
  EXPECT_TRUE(notices.Take().empty());  // a good replacement is taken up without a word

  // Without a database read before, one that cannot be used gives its error on every miss.
  Remove();
  EXPECT_EQ(GeoIPLookup(Addr(25, 9)).error().text(), kMissing);
  hzn_testing::WriteFile(kDatabasePath, "not a database");
  for (int i = 0; i < 2; ++i) {
    auto r = GeoIPLookup(Addr(25, i));
    EXPECT_NE(r.error().text().find(std::string("kx_geo.GeoIPLookup:error:") + kDatabasePath + ": "),
              std::string::npos)
        << r.error().text();
  }
  EXPECT_TRUE(notices.Take().empty());
  hzn_testing::WriteFile(kDatabasePath, hzn_testing::ReadFile(TestDatabase()));
  EXPECT_EQ(Code("81.2.69.146"), "GB");
}

// A file that cannot be used, put where a good database was read, leaves that one in use; it is
// said once, and so is the good file that follows it. Addresses of block 60 and 61 are new.
TEST_F(GeoTest, UnusableReplacementKeepsTheLastGoodOne) {
  Notices notices;
  const std::string other = hzn_testing::TempPath("one-country") + ".mmdb";
  hzn_testing::WriteFile(other, OneCountryDatabase("ZZ"));
  const std::string good = hzn_testing::ReadFile(TestDatabase());
  const std::string path = kDatabasePath;
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string said;  // what the notice names after the path
  };
  const Case cases[] = {
      {"rewritten in place with no database", [&] { hzn_testing::WriteFile(path, "not a database"); },
       "kx_geo.GeoIPLookup:error:" + path + ": "},
      {"cut in place to half", [&] { fs::resize_file(path, good.size() / 2); },
       "kx_geo.GeoIPLookup:error:" + path + ": "},
      {"emptied in place", [&] { fs::resize_file(path, 0); }, "kx_geo.GeoIPLookup:error:" + path + ": "},
      {"grown past the bound", [&] { fs::resize_file(path, kDatabaseMax + 1); },
       "read " + path + ": larger than " + std::to_string(kDatabaseMax) + " bytes"},
      {"replaced by a FIFO",
       [&] {
         Remove();
         ASSERT_EQ(mkfifo(kDatabasePath, 0600), 0);
       },
       "open " + path + ": not a regular file"},
  };
  unsigned n = 0, k = 0;
  // New addresses of one British network, so that each lookup reaches the database.
  auto gb = [&k] { return fmt::format("81.2.69.{}", ++k); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Place(other);
    EXPECT_EQ(Code(Addr(60, ++n)), "ZZ");
    // The good file is written in place, so that the damage below meets the very file copied.
    hzn_testing::WriteFile(path, good);
    EXPECT_EQ(Code(gb()), "GB");
    ASSERT_NO_FATAL_FAILURE(c.damage());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Code(gb()), "GB");
    // Said once the file stayed as it is for a while, as a file still being written is not.
    std::vector<std::string> said;
    for (int i = 0; i < 200 && said.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ASSERT_TRUE(GeoIPLookup(Addr(61, ++n)).ok());
      said = notices.Take();
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Code(gb()), "GB");
    const std::vector<std::string> more = notices.Take();
    said.insert(said.end(), more.begin(), more.end());
    ASSERT_EQ(said.size(), 1u) << ::testing::PrintToString(said);
    EXPECT_EQ(said[0].rfind(c.said, 0), 0u) << said[0];
    EXPECT_NE(said[0].find("; the database read before stays in use"), std::string::npos) << said[0];

    // A good file in its place is taken up, and said, since the bad one was.
    Remove();
    Place(other);
    EXPECT_EQ(Code(Addr(60, ++n)), "ZZ");
    EXPECT_EQ(notices.Take(), (std::vector<std::string>{std::string("kx_geo.GeoIPLookup:") + path + ": taken up"}));
    hzn_testing::WriteFile(path, good);
    EXPECT_EQ(Code(gb()), "GB");
    EXPECT_TRUE(notices.Take().empty());
  }
}

// The database cut and written back in place, and copied over with cp, again and again while
// another task looks new addresses up: the process lives on and every lookup is answered.
TEST_F(GeoTest, RewrittenInPlaceWhileLookupsRun) {
  Notices notices;
  const std::string good = hzn_testing::ReadFile(TestDatabase());
  ASSERT_EQ(Code("8.8.8.8"), "US");
  std::atomic<bool> done{false};
  std::atomic<unsigned> asked{0}, failed{0};
  std::string first_failure;
  std::thread lookups([&] {
    for (unsigned i = 0; !done; ++i) {
      auto r = GeoIPLookup(Addr(70 + (i >> 24) % 50, i & 0xffffff));
      if (!r.ok() && failed++ == 0) first_failure = r.error().text();
      ++asked;
    }
  });
  for (int round = 0; round < 40; ++round) {
    if (round % 2 == 0) {
      // Cut, then written back in pieces, as an editor or a careless script does.
      const int fd = ::open(kDatabasePath, O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(good.size() / 3)), 0);
      ASSERT_EQ(::ftruncate(fd, 0), 0);
      for (size_t at = 0; at < good.size(); at += 64 << 10) {
        const size_t len = std::min<size_t>(64 << 10, good.size() - at);
        ASSERT_EQ(::pwrite(fd, good.data() + at, len, static_cast<off_t>(at)), static_cast<ssize_t>(len));
      }
      ::close(fd);
    } else {
      auto cp = hzn_testing::Run({"/bin/cp", TestDatabase(), kDatabasePath});
      ASSERT_EQ(cp.status, 0) << cp.err;
    }
    // A few lookups meet each state.
    const unsigned seen = asked;
    for (int i = 0; i < 2000 && asked < seen + 50; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  done = true;
  lookups.join();
  EXPECT_EQ(failed.load(), 0u) << first_failure;
  EXPECT_GT(asked.load(), 1000u);
  EXPECT_EQ(Code("81.2.69.142"), "GB");
  for (const std::string& text : notices.Take()) {
    EXPECT_EQ(text.rfind("kx_geo.GeoIPLookup:", 0), 0u) << text;
  }
}

// A FIFO or a link to a device at the database path gives an error at once on every miss; an
// alarm breaks a wait that should not happen, so a lookup that blocks shows as a wrong answer.
TEST_F(GeoTest, NotARegularFileIsRefused) {
  struct sigaction quiet {};
  quiet.sa_handler = [](int) {};
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGALRM, &quiet, &old), 0);
  const std::string refused = std::string("open ") + kDatabasePath + ": not a regular file";
  int n = 0;
  for (const char* kind : {"fifo", "device"}) {
    SCOPED_TRACE(kind);
    Remove();
    if (std::string(kind) == "fifo") ASSERT_EQ(mkfifo(kDatabasePath, 0600), 0);
    else fs::create_symlink("/dev/zero", kDatabasePath);
    alarm(5);
    auto r = GeoIPLookup(Addr(40, ++n));
    alarm(0);
    EXPECT_EQ(r.error().text(), refused);
  }
  sigaction(SIGALRM, &old, nullptr);
  Remove();
  Place(TestDatabase());
  EXPECT_EQ(Code("8.8.8.8"), "US");
}

TEST(GeoCache, DropsTheOldestAtItsLimit) {
  TGeoCache cache;
  for (unsigned i = 0; i < kCacheMax; ++i) cache.Add(Addr(1, i), fmt::format("C{}", i % 7));
  EXPECT_EQ(cache.Size(), kCacheMax);
  ASSERT_NE(cache.Check(Addr(1, 0)), nullptr);  // the first entry is found while it remains
  EXPECT_EQ(*cache.Check(Addr(1, 0)), "C0");
  cache.Add("192.0.2.1", "XX");
  EXPECT_EQ(cache.Size(), kCacheMax - kCacheDrop + 1);
  EXPECT_EQ(cache.Check(Addr(1, 0)), nullptr);
  EXPECT_EQ(cache.Check(Addr(1, kCacheDrop - 1)), nullptr);
  ASSERT_NE(cache.Check(Addr(1, kCacheDrop)), nullptr);
  EXPECT_EQ(*cache.Check("192.0.2.1"), "XX");
  EXPECT_EQ(cache.Check("192.0.2.2"), nullptr);
}

TEST(GeoCache, NewestOfTwoEntriesWins) {
  TGeoCache cache;
  cache.Add("192.0.2.1", "AA");
  cache.Add("192.0.2.1", "BB");
  EXPECT_EQ(*cache.Check("192.0.2.1"), "BB");
  // Dropping the older copy keeps the newer one.
  for (unsigned i = 0; cache.Size() < kCacheMax; ++i) cache.Add(Addr(2, i), "");
  cache.Add("192.0.2.9", "CC");
  ASSERT_EQ(cache.Check("192.0.2.1"), nullptr);  // both copies were among the oldest
  TGeoCache two;
  two.Add("198.51.100.1", "AA");
  for (unsigned i = 0; two.Size() < kCacheDrop; ++i) two.Add(Addr(3, i), "");
  two.Add("198.51.100.1", "BB");
  for (unsigned i = 0; two.Size() < kCacheMax; ++i) two.Add(Addr(4, i), "");
  two.Add("198.51.100.2", "");
  ASSERT_NE(two.Check("198.51.100.1"), nullptr);
  EXPECT_EQ(*two.Check("198.51.100.1"), "BB");
}

TEST_F(GeoTest, EvictionOpensTheDatabaseAgain) {
  const unsigned n = kCacheMax + 1;
  for (unsigned i = 0; i < n; ++i) {
    auto r = GeoIPLookup(Addr(30, i));
    ASSERT_TRUE(r.ok()) << Addr(30, i) << ": " << r.error().text();
  }
  Remove();
  // Whatever the cache held before, the oldest of these were dropped and the newest kept.
  EXPECT_EQ(GeoIPLookup(Addr(30, 0)).error().text(), kMissing);
  EXPECT_TRUE(GeoIPLookup(Addr(30, kCacheDrop)).ok());
  EXPECT_TRUE(GeoIPLookup(Addr(30, n - 1)).ok());
}

// A task that had an answer from the cache may give it again from its own memory only while the
// cache still holds it: once another task's lookups made the cache drop it, the database is asked.
TEST_F(GeoTest, DropsByAnotherTaskReachEveryTask) {
  const std::string kept = Addr(35, 0);
  ASSERT_TRUE(GeoIPLookup(kept).ok());
  ASSERT_TRUE(GeoIPLookup(kept).ok());
  // As many newer addresses as the cache holds: `kept` is among the dropped.
  std::thread([] {
    for (unsigned i = 1; i <= kCacheMax; ++i) ASSERT_TRUE(GeoIPLookup(Addr(36, i)).ok());
  }).join();
  Remove();
  EXPECT_EQ(GeoIPLookup(kept).error().text(), kMissing);
  EXPECT_TRUE(GeoIPLookup(Addr(36, kCacheMax)).ok());
}

// Two tasks look up at once while the cache fills, overflows and drops entries; both must get
// the same well-formed answers. A stress test, run under ASan in the test build, not a proof.
TEST_F(GeoTest, TwoTasksAtOnce) {
  const unsigned kAddrs = kCacheMax + 6000;
  std::vector<std::string> pool;
  for (unsigned i = 0; i < kAddrs; ++i) pool.push_back(Addr(40 + i % 80, i));
  std::atomic<int> bad{0};
  std::vector<std::string> answers[2];
  auto hammer = [&](int task, unsigned start) {
    answers[task].resize(kAddrs);
    for (unsigned k = 0; k < 2 * kAddrs; ++k) {
      const unsigned i = (start + k * 7919) % kAddrs;
      auto r = GeoIPLookup(pool[i]);
      if (!r.ok() || r->size() > 2) bad++;
      answers[task][i] = *r;
      if (*GeoIPLookup("127.0.0.1") != std::string(3, '\0')) bad++;
      if (GeoIPLookup("no address").error().text() != "lookup failed") bad++;
    }
  };
  std::thread a(hammer, 0, 0), b(hammer, 1, 12345);
  a.join();
  b.join();
  EXPECT_EQ(bad.load(), 0);
  int differ = 0, coded = 0;
  for (unsigned i = 0; i < kAddrs; ++i) {
    differ += answers[0][i] != answers[1][i];
    coded += !answers[0][i].empty();
  }
  EXPECT_EQ(differ, 0);
  EXPECT_GT(coded, 0);
}

}  // namespace
}  // namespace kx_geo
