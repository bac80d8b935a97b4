#pragma once
// The two interfaces by which the indexer of hznindexd couples sources of alert entries (readers)
// with their consumers (writers). Readers and writers are bound by name: a writer with the empty
// name serves every reader. Every implementation carries its own lock; the indexer calls them
// from its own task and from the readers' tasks.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "cmd/hznindexd/common/context.h"
#include "cmd/hznindexd/common/entry.h"
#include "kx/error.h"

namespace hznindexd_common {

// Work on decoded entries that depends on nothing but the entries themselves: it may run on any
// task, on several batches at once and ahead of their dispatch.
using FuncToPrepare = std::function<void(std::span<Entry>)>;

// What a reader hands its entries to. The dispatch, called on the reader's task in file order,
// returns true when every writer accepted the entry; the entry is the writers' to change on the
// way (what one returns is what the next one sees). The preparation is optional.
class FuncToHandler {
 public:
  FuncToHandler() = default;
  template <class F, std::enable_if_t<std::is_invocable_r_v<bool, F&, Entry&> &&
                                          !std::is_same_v<std::decay_t<F>, FuncToHandler>,
                                      int> = 0>
  FuncToHandler(F handle, FuncToPrepare prepare = {})
      : handle_(std::move(handle)), prepare_(std::move(prepare)) {}

  bool operator()(Entry& entry) const { return handle_(entry); }
  void Prepare(std::span<Entry> entries) const {
    if (prepare_) prepare_(entries);
  }

 private:
  std::function<bool(Entry&)> handle_;
  FuncToPrepare prepare_;
};

// How many indexed lines follow the newest indexed line equal to the one given (as read: without
// its line end), or none when no indexed line is equal to it.
using IndexedLinesAfter = std::function<std::optional<uint64_t>(std::string_view line)>;

class Reader {
 public:
  virtual ~Reader() = default;
  virtual void Close() = 0;
  virtual std::string Name() const = 0;
  // Where reading resumes (line position, byte position); called before Start. `last_line`, when
  // not empty, is the line indexed last, which ends at `byte` or, after a power cut took lines of
  // the index, in front of it. `indexed` tells the lines a file that came back shorter still
  // holds from those that were indexed; it may be empty.
  virtual void Offsets(uint64_t line, uint64_t byte, std::string last_line, IndexedLinesAfter indexed) = 0;
  // Starts the reader's task, which hands every entry to the handler.
  virtual kx::Error Start(std::shared_ptr<const Context> ctx, FuncToHandler handler) = 0;
  // Ends the task and waits for it. `stopping` is set when the daemon-wide stop has already
  // been signalled and clear when this reader alone is stopped.
  virtual void Stop(bool stopping) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Close() = 0;
  // Consumes one entry; false stops the dispatch of this entry.
  virtual bool Handle(Entry& entry) = 0;
  // Work for Handle that depends on the entry alone, done ahead: it may run on any task, for
  // several entries at once. The entry's Prepared bytes belong to the writer named like its
  // target, and are only a head start: Handle must not rely on Prepare having run.
  virtual void Prepare(Entry& /*entry*/) {}
  virtual std::string Name() const = 0;
  // Where the reader of the same name resumes (line position, byte position); empty for writers
  // without a position.
  virtual std::vector<uint64_t> Offsets() = 0;
  // The line, as read, behind which the reader resumes; empty when there is none to tell its
  // file by.
  virtual std::string LastLine() { return {}; }
  // As IndexedLinesAfter, for the lines this writer indexed; none for writers without lines.
  virtual std::optional<uint64_t> IndexedAfter(std::string_view /*line*/) { return std::nullopt; }
  virtual kx::Error Start(std::shared_ptr<const Context> ctx) = 0;
  // Flushes; `stopping` as for Reader::Stop.
  virtual void Stop(bool stopping) = 0;
};

}  // namespace hznindexd_common
