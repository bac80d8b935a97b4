/*
 * Connects readers to writers: it starts and stops both, and passes the entries that readers
 * deliver to the writers they are meant for. The lists are guarded by mu_, while ops_mu_ lets one
 * start, stop or close run at a time. The writer list is never edited once published; a change
 * swaps in a new copy under a new generation number, so the entry path takes mu_ only after a
 * change.
 */
#include "cmd/hznindexd/hzn/indexer.h"

#include <map>

namespace hznindexd_hzn {

using hznindexd_common::Context;
using hznindexd_common::Entry;

Indexer::Indexer(std::shared_ptr<hznindexd_common::Log> le)
    : le_(std::move(le)), w_(std::make_shared<const WriterList>()) {
  writers_changed();
}

// The counter is shared by all Indexers, so a generation cached by a thread for one of them cannot
// match another. It begins at 1 because 0 marks a cache not yet filled.
void Indexer::writers_changed() {
  static std::atomic<uint64_t> next{1};
  w_generation_.store(next.fetch_add(1), std::memory_order_release);
}

const Indexer::WriterList& Indexer::current_writers() const {
  struct Taken {
    uint64_t generation = 0;
    std::shared_ptr<const WriterList> list;
  };
  // The cached pointer keeps a replaced list alive while this thread still walks it. The returned
  // reference holds until the thread calls here again and finds another generation.
  thread_local Taken taken;
  if (taken.generation != w_generation_.load(std::memory_order_acquire)) {
    std::lock_guard lock(mu_);
    taken.list = w_;
    // Relaxed is enough here: once the object is built, the generation changes only with mu_ held,
    // so list and number belong together.
    taken.generation = w_generation_.load(std::memory_order_relaxed);
  }
  return *taken.list;
}

size_t Indexer::ReaderAdd(std::shared_ptr<hznindexd_common::Reader> r) {
  std::lock_guard lock(mu_);
  r_.push_back(std::move(r));
  return r_.size() - 1;
}

size_t Indexer::WriterAdd(std::shared_ptr<hznindexd_common::Writer> w) {
  std::lock_guard lock(mu_);
  // Other threads may be walking the current list, so the change is made on a copy. In it,
  // names[i] must stay the name of w[i].
  auto next = std::make_shared<WriterList>(*w_);
  next->names.push_back(w->Name());
  next->w.push_back(std::move(w));
  w_ = std::move(next);
  writers_changed();
  return w_->w.size() - 1;
}

namespace {

template <class List>
void remove_last_named(List& list, const std::string& name) {
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if ((*it)->Name() == name) {
      // A reverse iterator's base() lies one past its element, hence the extra step: for the last
      // of three, it.base() is the end and std::next(it).base() is index 2.
      list.erase(std::next(it).base());
      return;
    }
  }
}

}  // namespace

void Indexer::ReaderRemove(const std::string& name) {
  std::lock_guard lock(mu_);
  remove_last_named(r_, name);
}

void Indexer::WriterRemove(const std::string& name) {
  std::lock_guard lock(mu_);
  auto next = std::make_shared<WriterList>(*w_);
  remove_last_named(next->w, name);
  next->names.clear();
  for (const auto& w : next->w) next->names.push_back(w->Name());
  w_ = std::move(next);
  writers_changed();
}

// Returns a copy, so that callers run reader methods without holding mu_, which current_writers
// may need when entries arrive.
Indexer::Readers Indexer::readers() const {
  std::lock_guard lock(mu_);
  return r_;
}

std::shared_ptr<const Indexer::WriterList> Indexer::writers() const {
  std::lock_guard lock(mu_);
  return w_;
}

std::vector<std::string> Indexer::ReaderNames() const {
  std::vector<std::string> names;
  for (const auto& r : readers()) names.push_back(r->Name());
  return names;
}

bool Indexer::Has(const std::string& name) const {
  for (const auto& r : readers())
    if (r->Name() == name) return true;
  const auto ws = writers();
  for (const auto& w : ws->w)
    if (w->Name() == name) return true;
  return false;
}

void Indexer::start(bool all, const std::string& name, std::shared_ptr<const Context> ctx) {
  // A writer reports where its reader resumes; a later writer of one name replaces an earlier.
  std::map<std::string, std::vector<uint64_t>> offsets;
  std::map<std::string, std::string> last_lines;
  std::map<std::string, std::shared_ptr<hznindexd_common::Writer>> positioned;
  const auto ws = writers();
  // Writers start before readers, since a reader needs the offsets and last line of the writer
  // that shares its name.
  for (const auto& w : ws->w) {
    if (!all && w->Name() != name) continue;
    if (stopping_ || ctx->Done()) return;
    (void)w->Start(ctx);  // a writer logs its own failure
    offsets[w->Name()] = w->Offsets();
    last_lines[w->Name()] = w->LastLine();
    positioned[w->Name()] = w;
  }
  for (const auto& r : readers()) {
    if (!all && r->Name() != name) continue;
    if (stopping_ || ctx->Done()) return;
    auto it = offsets.find(r->Name());
    // Without a writer of the same name, or with fewer than two offsets from it, the reader starts
    // with no position set here. The callback holds its own reference to the writer, which
    // therefore outlives a WriterRemove.
    if (it != offsets.end() && it->second.size() >= 2) {
      std::shared_ptr<hznindexd_common::Writer> w = positioned[r->Name()];
      r->Offsets(it->second[0], it->second[1], last_lines[r->Name()],
                 [w](std::string_view line) { return w->IndexedAfter(line); });
    }
    (void)r->Start(ctx, hznindexd_common::FuncToHandler(
                            [this](Entry& e) { return HandleFunc(e); },
                            [this](std::span<Entry> es) { PrepareFunc(es); }));
  }
}

void Indexer::Start(std::shared_ptr<const Context> ctx) {
  std::lock_guard ops(ops_mu_);
  if (stopped_) return;
  le_->Print("indexer.Start");
  start(true, "", std::move(ctx));
}

void Indexer::StartByName(const std::string& name, std::shared_ptr<const Context> ctx) {
  std::lock_guard ops(ops_mu_);
  if (stopped_) return;
  start(false, name, std::move(ctx));
}

void Indexer::Stop(bool stopping) {
  // A start under way gives up before its next reader or writer (as it does once the stop
  // context is done), so that the stop waits for one of them at most.
  stopping_ = true;
  std::lock_guard ops(ops_mu_);
  // Set under ops_mu_, so a start that was waiting for the lock sees it and returns.
  stopped_ = true;
  le_->Print("indexer.Stop");
  // Readers stop first, so an entry delivered meanwhile still meets writers that have not been
  // told to stop.
  for (const auto& r : readers()) r->Stop(stopping);
  const auto ws = writers();
  for (const auto& w : ws->w) w->Stop(stopping);
}

// Leaves stopped_ alone, so StartByName still works for this name afterwards.
void Indexer::StopByName(const std::string& name) {
  std::lock_guard ops(ops_mu_);
  for (const auto& r : readers())
    if (r->Name() == name) r->Stop(false);
  const auto ws = writers();
  for (const auto& w : ws->w)
    if (w->Name() == name) w->Stop(false);
}

void Indexer::Close() {
  std::lock_guard ops(ops_mu_);
  le_->Print("indexer.Close");
  for (const auto& r : readers()) r->Close();
  const auto ws = writers();
  for (const auto& w : ws->w) w->Close();
}

void Indexer::CloseByName(const std::string& name) {
  std::lock_guard ops(ops_mu_);
  for (const auto& r : readers())
    if (r->Name() == name) r->Close();
  const auto ws = writers();
  for (const auto& w : ws->w)
    if (w->Name() == name) w->Close();
}

// The first writer to refuse ends the run, and those behind it do not see the entry. An entry that
// matches no writer counts as handled.
bool Indexer::HandleFunc(Entry& entry) {
  if (!entry.EventOk) return false;
  const WriterList& ws = current_writers();
  // The entry's own writers come first, the shared ones behind them, each group in list order:
  // a day opened at midnight is added behind the shared writers, yet they must see its entries
  // only once its live writer has stored them (and not again when it refused one).
  for (size_t i = 0; i < ws.w.size(); ++i) {
    // With writers named "", "20240501" and "20240502", an entry whose Target is "20240501" goes
    // to index 1 here, then to index 0 in the second loop; index 2 is skipped.
    if (ws.names[i].empty() || ws.names[i] != entry.Target) continue;
    if (!ws.w[i]->Handle(entry)) return false;
  }
  for (size_t i = 0; i < ws.w.size(); ++i) {
    if (!ws.names[i].empty()) continue;
    if (!ws.w[i]->Handle(entry)) return false;
  }
  return true;
}

// Selects writers by the same names as HandleFunc, but in plain list order and with no result that
// could end the run early.
void Indexer::PrepareFunc(std::span<Entry> entries) {
  const WriterList& ws = current_writers();
  for (Entry& e : entries) {
    if (!e.EventOk) continue;
    for (size_t i = 0; i < ws.w.size(); ++i)
      if (ws.names[i].empty() || ws.names[i] == e.Target) ws.w[i]->Prepare(e);
  }
}

}  // namespace hznindexd_hzn
