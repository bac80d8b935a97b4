#pragma once
// The two interfaces by which the indexer of hznindexd couples sources of alert entries (readers)
// with their consumers (writers). Readers and writers are bound by name: a writer with the empty
// name serves every reader. Every implementation carries its own lock; the indexer calls them
// from its own task and from the readers' tasks.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cmd/hznindexd/common/context.h"
#include "cmd/hznindexd/common/entry.h"
#include "kx/error.h"

namespace hznindexd_common {

// The dispatch a reader hands each entry to: true when every writer accepted it. The entry is
// the writers' to change on the way (what one returns is what the next one sees).
using FuncToHandler = std::function<bool(Entry&)>;

class Reader {
 public:
  virtual ~Reader() = default;
  virtual void Close() = 0;
  virtual std::string Name() const = 0;
  // Where reading resumes (line position, byte position); called before Start.
  virtual void Offsets(uint64_t line, uint64_t byte) = 0;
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
  virtual std::string Name() const = 0;
  // Where the reader of the same name resumes (line position, byte position); empty for writers
  // without a position.
  virtual std::vector<uint64_t> Offsets() = 0;
  virtual kx::Error Start(std::shared_ptr<const Context> ctx) = 0;
  // Flushes; `stopping` as for Reader::Stop.
  virtual void Stop(bool stopping) = 0;
};

}  // namespace hznindexd_common
