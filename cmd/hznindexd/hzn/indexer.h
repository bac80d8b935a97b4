#pragma once
// The registry that couples the daemon's readers (sources of alert entries) with its writers
// (consumers). Every entry a reader produces goes through HandleFunc, which passes it to the
// writers in the order they were added: those with the empty name and the one named like the
// entry's target.
//
// One lock guards the two lists. HandleFunc runs on the readers' tasks and dispatches from a
// snapshot of the writer list, so that adding or removing writers never disturbs a dispatch in
// progress. The lifecycle operations (Start, Stop, Close and their by-name forms) are serialised
// among themselves; once Stop has run, nothing starts any more.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cmd/hznindexd/common/interfaces.h"
#include "cmd/hznindexd/common/log.h"

namespace hznindexd_hzn {

class Indexer {
 public:
  explicit Indexer(std::shared_ptr<hznindexd_common::Log> le);
  Indexer(const Indexer&) = delete;
  Indexer& operator=(const Indexer&) = delete;

  // Append to the end of the list; the element's position comes back.
  size_t ReaderAdd(std::shared_ptr<hznindexd_common::Reader> r);
  size_t WriterAdd(std::shared_ptr<hznindexd_common::Writer> w);
  // Remove the last element of that name; nothing happens when there is none.
  void ReaderRemove(const std::string& name);
  void WriterRemove(const std::string& name);

  // Starts every writer, then every reader at the position its writer of the same name reports.
  void Start(std::shared_ptr<const hznindexd_common::Context> ctx);
  // The same for the readers and writers of one name.
  void StartByName(const std::string& name, std::shared_ptr<const hznindexd_common::Context> ctx);
  // Stops every reader, then every writer (which flush).
  void Stop(bool stopping);
  void StopByName(const std::string& name);
  void Close();
  void CloseByName(const std::string& name);

  // The dispatch of one entry: false when the entry did not decode or a writer refused it.
  bool HandleFunc(hznindexd_common::Entry& entry);
  // Lets the writers that will see these entries prepare them; any task, ahead of HandleFunc.
  void PrepareFunc(std::span<hznindexd_common::Entry> entries);

  // The names of the registered readers, in list order.
  std::vector<std::string> ReaderNames() const;
  bool Has(const std::string& name) const;

 private:
  using Readers = std::vector<std::shared_ptr<hznindexd_common::Reader>>;
  using Writers = std::vector<std::shared_ptr<hznindexd_common::Writer>>;
  // The writers' names, taken once when the list changes: the dispatch compares them per entry.
  struct WriterList {
    Writers w;
    std::vector<std::string> names;
  };

  Readers readers() const;
  std::shared_ptr<const WriterList> writers() const;
  // The list as this task last took it, taken again only when it changed since: the list's
  // reference count, shared by every task, would otherwise move between processors per entry.
  const WriterList& current_writers() const;
  void writers_changed();
  // Starts the writers, then the readers, of the name (all names when `all` is set).
  void start(bool all, const std::string& name, std::shared_ptr<const hznindexd_common::Context> ctx);

  const std::shared_ptr<hznindexd_common::Log> le_;
  mutable std::mutex mu_;
  Readers r_;
  std::shared_ptr<const WriterList> w_;  // replaced whole on every change
  std::atomic<uint64_t> w_generation_;   // of w_, unique in the process

  std::mutex ops_mu_;
  bool stopped_ = false;
  std::atomic<bool> stopping_{false};  // set by Stop before it waits for ops_mu_
};

}  // namespace hznindexd_hzn
