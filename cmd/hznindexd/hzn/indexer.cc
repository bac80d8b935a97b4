#include "cmd/hznindexd/hzn/indexer.h"

#include <map>

namespace hznindexd_hzn {

using hznindexd_common::Context;
using hznindexd_common::Entry;

Indexer::Indexer(std::shared_ptr<hznindexd_common::Log> le)
    : le_(std::move(le)), w_(std::make_shared<const Writers>()) {}

size_t Indexer::ReaderAdd(std::shared_ptr<hznindexd_common::Reader> r) {
  std::lock_guard lock(mu_);
  r_.push_back(std::move(r));
  return r_.size() - 1;
}

size_t Indexer::WriterAdd(std::shared_ptr<hznindexd_common::Writer> w) {
  std::lock_guard lock(mu_);
  auto next = std::make_shared<Writers>(*w_);
  next->push_back(std::move(w));
  w_ = std::move(next);
  return w_->size() - 1;
}

namespace {

template <class List>
void remove_last_named(List& list, const std::string& name) {
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if ((*it)->Name() == name) {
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
  auto next = std::make_shared<Writers>(*w_);
  remove_last_named(*next, name);
  w_ = std::move(next);
}

Indexer::Readers Indexer::readers() const {
  std::lock_guard lock(mu_);
  return r_;
}

std::shared_ptr<const Indexer::Writers> Indexer::writers() const {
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
  for (const auto& w : *writers())
    if (w->Name() == name) return true;
  return false;
}

void Indexer::start(bool all, const std::string& name, std::shared_ptr<const Context> ctx) {
  // A writer reports where its reader resumes; a later writer of one name replaces an earlier.
  std::map<std::string, std::vector<uint64_t>> offsets;
  for (const auto& w : *writers()) {
    if (!all && w->Name() != name) continue;
    (void)w->Start(ctx);  // a writer logs its own failure
    offsets[w->Name()] = w->Offsets();
  }
  for (const auto& r : readers()) {
    if (!all && r->Name() != name) continue;
    auto it = offsets.find(r->Name());
    if (it != offsets.end() && it->second.size() >= 2) r->Offsets(it->second[0], it->second[1]);
    (void)r->Start(ctx, [this](Entry& e) { return HandleFunc(e); });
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
  std::lock_guard ops(ops_mu_);
  stopped_ = true;
  le_->Print("indexer.Stop");
  for (const auto& r : readers()) r->Stop(stopping);
  for (const auto& w : *writers()) w->Stop(stopping);
}

void Indexer::StopByName(const std::string& name) {
  std::lock_guard ops(ops_mu_);
  for (const auto& r : readers())
    if (r->Name() == name) r->Stop(false);
  for (const auto& w : *writers())
    if (w->Name() == name) w->Stop(false);
}

void Indexer::Close() {
  std::lock_guard ops(ops_mu_);
  le_->Print("indexer.Close");
  for (const auto& r : readers()) r->Close();
  for (const auto& w : *writers()) w->Close();
}

void Indexer::CloseByName(const std::string& name) {
  std::lock_guard ops(ops_mu_);
  for (const auto& r : readers())
    if (r->Name() == name) r->Close();
  for (const auto& w : *writers())
    if (w->Name() == name) w->Close();
}

bool Indexer::HandleFunc(Entry& entry) {
  if (!entry.EventOk) return false;
  const std::shared_ptr<const Writers> ws = writers();
  for (const auto& w : *ws) {
    const std::string name = w->Name();
    if (!name.empty() && name != entry.Target) continue;
    if (!w->Handle(entry)) return false;
  }
  return true;
}

}  // namespace hznindexd_hzn
