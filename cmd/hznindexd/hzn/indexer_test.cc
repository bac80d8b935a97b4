/*
 * Checks the registry by driving an Indexer over fake readers and writers that append each call
 * they receive to one shared, ordered list of short strings. A test builds the lists, calls the
 * indexer, then takes the recorded strings and compares them whole, so a missing, extra or
 * misplaced call fails it. Taking empties the list, and each comparison therefore covers only the
 * calls since the last one. Two tests add a second thread, to cancel a start under way and to
 * change the writer list during dispatch.
 */
#include "cmd/hznindexd/hzn/indexer.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/testing.h"

namespace hznindexd_hzn {
namespace {

using hznindexd_common::Context;
using hznindexd_common::Entry;

// What the fakes were asked, in order, as "<kind>:<name>:<call>".
struct Calls {
  // Guards list: the fakes may be called on a thread the test started, while the test's own thread
  // takes the list.
  std::mutex mu;
  std::vector<std::string> list;
  void Add(std::string s) {
    std::lock_guard lock(mu);
    list.push_back(std::move(s));
  }
};

// Produces no entries of its own. It keeps the handler it was started with, so that a test can
// play the reader by calling it.
class FakeReader : public hznindexd_common::Reader {
 public:
  FakeReader(std::string name, Calls& calls) : name_(std::move(name)), calls_(calls) {}
  void Close() override { calls_.Add("r:" + name_ + ":close"); }
  std::string Name() const override { return name_; }
  // Only the line and byte are recorded: a writer position of {8, 900} shows up as
  // "offsets:8:900".
  void Offsets(uint64_t line, uint64_t byte, std::string, hznindexd_common::IndexedLinesAfter) override {
    calls_.Add("r:" + name_ + ":offsets:" + std::to_string(line) + ":" + std::to_string(byte));
  }
  kx::Error Start(std::shared_ptr<const Context>, hznindexd_common::FuncToHandler h) override {
    handler = std::move(h);
    calls_.Add("r:" + name_ + ":start");
    return {};
  }
  // The flag is part of the string, which lets a test tell a stop of one name (0) from the
  // daemon's stop (1).
  void Stop(bool stopping) override { calls_.Add("r:" + name_ + ":stop:" + (stopping ? "1" : "0")); }
  hznindexd_common::FuncToHandler handler;

 private:
  std::string name_;
  Calls& calls_;
};

class FakeWriter : public hznindexd_common::Writer {
 public:
  // `offsets` is the position reported to the reader of the same name, line first and then byte;
  // `accept` is what Handle returns, false playing a writer that refuses the entry.
  FakeWriter(std::string name, Calls& calls, std::vector<uint64_t> offsets = {}, bool accept = true)
      : name_(std::move(name)), calls_(calls), offsets_(std::move(offsets)), accept_(accept) {}
  void Close() override { calls_.Add("w:" + name_ + ":close"); }
  bool Handle(Entry& e) override {
    calls_.Add("w:" + name_ + ":handle:" + e.Target + ":" + e.Source);
    e.Source += "+";  // what this writer returns is what the next one sees
    return accept_;
  }
  std::string Name() const override { return name_; }
  std::vector<uint64_t> Offsets() override { return offsets_; }
  kx::Error Start(std::shared_ptr<const Context>) override {
    calls_.Add("w:" + name_ + ":start");
    return {};
  }
  void Stop(bool stopping) override { calls_.Add("w:" + name_ + ":stop:" + (stopping ? "1" : "0")); }

 private:
  std::string name_;
  Calls& calls_;
  std::vector<uint64_t> offsets_;
  bool accept_;
};

// The fakes hold a reference to calls_, which as a fixture member outlives the indexer and the
// fakes local to a test body.
class IndexerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string path = hzn_testing::TempPath("hznindexd_indexer_test") + ".log";
    std::filesystem::remove(path);
    le_ = *hznindexd_common::Log::Open(path);
    log_path_ = path;
  }
  void TearDown() override {
    // The error_code form keeps a failed removal from throwing out of the teardown.
    std::error_code ec;
    std::filesystem::remove(log_path_, ec);
  }
  // With `ok` false the entry stands for one that did not decode.
  Entry Make(const std::string& target, bool ok = true) {
    Entry e;
    e.Source = "src";
    e.Target = target;
    e.EventOk = ok;
    return e;
  }
  // Hands over the calls recorded so far and leaves the list empty, in one step under the lock.
  std::vector<std::string> Take() {
    std::lock_guard lock(calls_.mu);
    return std::exchange(calls_.list, {});
  }

  std::string log_path_;
  std::shared_ptr<hznindexd_common::Log> le_;
  std::shared_ptr<Context> ctx_ = std::make_shared<Context>();
  Calls calls_;
};

// A writer whose Start is held until released, as a slow disk holds it.
class HeldWriter : public FakeWriter {
 public:
  using FakeWriter::FakeWriter;
  kx::Error Start(std::shared_ptr<const Context> ctx) override {
    // Set before the wait, so that the test can tell that the indexer is inside this Start and not
    // still ahead of it.
    started = true;
    std::unique_lock lock(mu);
    // The predicate is checked before sleeping, so a Release that comes first is not missed.
    cv.wait(lock, [this] { return released; });
    return FakeWriter::Start(std::move(ctx));
  }
  void Release() {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  }
  // Polled by the test's thread without mu, hence atomic.
  std::atomic<bool> started{false};

 private:
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
};

// A stop asked for while the start is under way waits for the writer being started, no more:
// the start gives up before the next writer or reader, so that the stop, which waits for the
// start, comes at once.
TEST_F(IndexerTest, StartGivesUpOnceTheStopIsAskedFor) {
  Indexer ix(le_);
  auto held = std::make_shared<HeldWriter>("20240501", calls_);
  ix.WriterAdd(held);
  ix.WriterAdd(std::make_shared<FakeWriter>("", calls_));
  ix.ReaderAdd(std::make_shared<FakeReader>("20240501", calls_));
  std::thread start([&] { ix.Start(ctx_); });
  while (!held->started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The cancel must come before the release; the other way round, the start could reach the next
  // writer before it sees the cancelled context.
  ctx_->Cancel();
  held->Release();
  start.join();
  EXPECT_EQ(Take(), (std::vector<std::string>{"w:20240501:start"}));
  // The stop reaches the reader and the shared writer too, although neither was started.
  ix.Stop(true);
  EXPECT_EQ(Take(), (std::vector<std::string>{"r:20240501:stop:1", "w:20240501:stop:1", "w::stop:1"}));
}

TEST_F(IndexerTest, DispatchGoesToTheEntrysDayAndTheSharedWritersInOrder) {
  Indexer ix(le_);
  ix.WriterAdd(std::make_shared<FakeWriter>("20240501", calls_));
  ix.WriterAdd(std::make_shared<FakeWriter>("20240502", calls_));
  ix.WriterAdd(std::make_shared<FakeWriter>("", calls_));

  // The day's writer sees "src" and appends "+", so the shared writer sees "src+"; the writer of
  // 20240502 is passed by.
  Entry yesterday = Make("20240501");
  EXPECT_TRUE(ix.HandleFunc(yesterday));
  EXPECT_EQ(Take(), (std::vector<std::string>{"w:20240501:handle:20240501:src",
                                              "w::handle:20240501:src+"}));
  Entry undecoded = Make("20240502", false);
  EXPECT_FALSE(ix.HandleFunc(undecoded));
  EXPECT_TRUE(Take().empty());
}

// A day opened at midnight stands behind the shared writers in the list; its writer still goes
// first, and its refusal hides the entry from every shared writer.
TEST_F(IndexerTest, RefusalHidesTheEntryFromTheSharedWriters) {
  Indexer ix(le_);
  ix.WriterAdd(std::make_shared<FakeWriter>("", calls_));
  ix.WriterAdd(std::make_shared<FakeWriter>("d", calls_, std::vector<uint64_t>{}, false));
  ix.WriterAdd(std::make_shared<FakeWriter>("", calls_));
  Entry e = Make("d");
  EXPECT_FALSE(ix.HandleFunc(e));
  EXPECT_EQ(Take(), (std::vector<std::string>{"w:d:handle:d:src"}));
}

TEST_F(IndexerTest, RemoveTakesTheLastOfTheNameAndKeepsTheOrder) {
  Indexer ix(le_);
  // The two writers named "a" differ in their positions, {1, 1} and {2, 2}, so the reader's
  // offsets show later which of them was kept.
  EXPECT_EQ(ix.WriterAdd(std::make_shared<FakeWriter>("a", calls_, std::vector<uint64_t>{1, 1})), 0u);
  EXPECT_EQ(ix.WriterAdd(std::make_shared<FakeWriter>("b", calls_)), 1u);
  EXPECT_EQ(ix.WriterAdd(std::make_shared<FakeWriter>("a", calls_, std::vector<uint64_t>{2, 2})), 2u);
  EXPECT_EQ(ix.WriterAdd(std::make_shared<FakeWriter>("c", calls_)), 3u);
  EXPECT_EQ(ix.ReaderAdd(std::make_shared<FakeReader>("a", calls_)), 0u);
  // The list a, b, a, c loses position 2 and becomes a, b, c.
  ix.WriterRemove("a");
  ix.WriterRemove("nosuch");
  ix.ReaderRemove("nosuch");
  ix.Start(ctx_);
  EXPECT_EQ(Take(), (std::vector<std::string>{"w:a:start", "w:b:start", "w:c:start",
                                              "r:a:offsets:1:1", "r:a:start"}));
  ix.ReaderRemove("a");
  EXPECT_FALSE(ix.Has("zzz"));
  EXPECT_TRUE(ix.Has("a"));  // the first writer "a" is still there
  EXPECT_TRUE(ix.ReaderNames().empty());
  ix.Stop(true);
}

TEST_F(IndexerTest, StartHandsEachReaderItsWritersPosition) {
  Indexer ix(le_);
  auto r1 = std::make_shared<FakeReader>("d1", calls_);
  auto r2 = std::make_shared<FakeReader>("d2", calls_);
  ix.ReaderAdd(r1);
  ix.ReaderAdd(r2);
  ix.WriterAdd(std::make_shared<FakeWriter>("d1", calls_, std::vector<uint64_t>{1, 100}));
  ix.WriterAdd(std::make_shared<FakeWriter>("d1", calls_, std::vector<uint64_t>{8, 900}));
  ix.WriterAdd(std::make_shared<FakeWriter>("", calls_));
  ix.Start(ctx_);
  // The later writer of a name wins; a reader without a writer gets no position.
  EXPECT_EQ(Take(), (std::vector<std::string>{"w:d1:start", "w:d1:start", "w::start",
                                              "r:d1:offsets:8:900", "r:d1:start", "r:d2:start"}));
  // No writer is named "d2", so the entry goes to the shared writer alone.
  Entry e = Make("d2");
  EXPECT_TRUE(r2->handler(e));  // readers dispatch through the indexer
  EXPECT_EQ(Take(), (std::vector<std::string>{"w::handle:d2:src"}));

  // A day opened later gets its position too, and only its own pair starts.
  ix.ReaderAdd(std::make_shared<FakeReader>("d3", calls_));
  ix.WriterAdd(std::make_shared<FakeWriter>("d3", calls_, std::vector<uint64_t>{4, 40}));
  ix.StartByName("d3", ctx_);
  EXPECT_EQ(Take(), (std::vector<std::string>{"w:d3:start", "r:d3:offsets:4:40", "r:d3:start"}));

  ix.StopByName("d1");
  EXPECT_EQ(Take(), (std::vector<std::string>{"r:d1:stop:0", "w:d1:stop:0", "w:d1:stop:0"}));
  ix.CloseByName("d1");
  EXPECT_EQ(Take(), (std::vector<std::string>{"r:d1:close", "w:d1:close", "w:d1:close"}));
  // Stopping and closing by name leaves the elements in the lists, so d1's reader and both its
  // writers are stopped once more here.
  ix.Stop(true);
  EXPECT_EQ(Take(), (std::vector<std::string>{"r:d1:stop:1", "r:d2:stop:1", "r:d3:stop:1",
                                              "w:d1:stop:1", "w:d1:stop:1", "w::stop:1", "w:d3:stop:1"}));
  // Nothing starts once the daemon stops.
  ix.StartByName("d3", ctx_);
  EXPECT_TRUE(Take().empty());
  ix.Close();
  // Three readers and four writers, one close each.
  EXPECT_EQ(Take().size(), 7u);
  const std::string log = hzn_testing::ReadFile(log_path_);
  for (const char* line : {"indexer.Start", "indexer.Stop", "indexer.Close"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
}

TEST_F(IndexerTest, DispatchWhileTheListsChange) {
  Indexer ix(le_);
  struct Counter : FakeWriter {
    using FakeWriter::FakeWriter;
    // Counts without recording, which spares the call list 20000 strings.
    bool Handle(Entry&) override { return ++n, true; }
    std::atomic<int> n{0};
  };
  auto shared = std::make_shared<Counter>("", calls_);
  // This writer is never removed, so it belongs to every list a dispatch can see.
  ix.WriterAdd(shared);
  std::atomic<bool> done{false};
  std::thread churn([&] {
    // Each round adds one day and removes the next in the cycle: round 2 adds day2 and removes
    // day0, round 3 adds day0 and removes day1. The list keeps changing but stays a few elements
    // long.
    for (int i = 0; !done; ++i) {
      ix.WriterAdd(std::make_shared<FakeWriter>("day" + std::to_string(i % 3), calls_));
      ix.WriterRemove("day" + std::to_string((i + 1) % 3));
    }
  });
  for (int i = 0; i < 20000; ++i) {
    // The target matches none of the churned names, so the outcome depends on the shared writer
    // alone.
    Entry e = Make("nosuch");
    ASSERT_TRUE(ix.HandleFunc(e));
  }
  done = true;
  churn.join();
  // An exact count: no entry missed the shared writer or reached it twice while the list was being
  // replaced.
  EXPECT_EQ(shared->n, 20000);
}

}  // namespace
}  // namespace hznindexd_hzn
