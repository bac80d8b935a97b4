#include "cmd/hznindexd/native/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "cmd/hznindexd/native/reader.h"
#include "kx/go.h"
#include "kx_file/file.h"
#include "kx_geo/geo.h"
#include "kx_index/entry.h"
#include "kx_log/log.h"

namespace hznindexd_native {

using hznindexd_common::Context;
using hznindexd_common::Entry;

namespace {

constexpr auto kReloadInterval = std::chrono::seconds(5);

kx::Error unlink_missing_ok(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return kx::Err(kx::PathErrorText("remove", path, errno));
}

}  // namespace

Writer::Writer(std::string name, std::shared_ptr<hznindexd_common::Log> le, IgnoreTable ignores)
    : name_(std::move(name)), le_(std::move(le)),
      idx_path_(std::string(kIndexDir) + name_ + ".idx"),
      json_path_(std::string(kIndexDir) + name_ + ".json"), ip_ignores_(std::move(ignores)),
      ip_ignores_empty_(ip_ignores_.empty()) {}

Writer::~Writer() {
  stop_reload();
  stop_flushing();
  if (copy_fd_ >= 0) ::close(copy_fd_);
}

void Writer::Log(int /*level*/, const std::string& text) { le_->Print(text); }

kx::Error Writer::make_index() {
  auto index = std::make_unique<kx_index::TIndex>();
  kx::Error err = index->Init(
      idx_path_, json_path_, "string", [this](int level, const std::string& text) { Log(level, text); },
      kIndexBatch, true, true, kx_index::StandardFields());
  if (err) return err;
  // The copy's lines reach the disk before any header that counts them.
  index->BeforeHeader = [this] { return sync_copy(); };
  index_ = std::move(index);
  return {};
}

kx::Error Writer::sync_copy() {
  if (copy_fd_ < 0) return {};
  if (::fdatasync(copy_fd_) != 0) return kx::Err(kx::PathErrorText("sync", json_path_, errno));
  return {};
}

void Writer::sync_dir() {
  // The day's files made (or cut back) at this start are found again after a power cut: a
  // flushed header of a file whose name never reached the disk would count for nothing. A
  // failure is said; the day is indexed all the same.
  kx::Result<int> dir = kx_file::DirOpen(kIndexDir);
  if (!dir.ok()) {
    Log(0, fmt::format("native.Writer:{}:start:error:{}", name_, dir.error().text()));
    return;
  }
  kx_file::TFd fd(*dir);
  if (::fsync(fd.get()) != 0)
    Log(0, fmt::format("native.Writer:{}:start:error:{}", name_, kx::PathErrorText("sync", kIndexDir, errno)));
}

void Writer::sync_index() {
  // Logs its own failure; the lines then stay unstored until a later flush succeeds.
  if (index_) (void)index_->Sync();
}

kx::Error Writer::init_index() {
  kx::Error err = make_index();
  if (!err) return {};
  Log(0, fmt::format("native.Writer:{}:start:error:{}", name_, err.text()));
  return start_afresh("index unreadable");
}

kx::Error Writer::start_afresh(const std::string& why) {
  // The copy and the index are rebuilt together from the start of the alert file; a new index
  // never continues an old copy.
  Log(0, fmt::format("native.Writer:{}:start:{}, starting the day afresh", name_, why));
  index_.reset();
  if (kx::Error err = unlink_missing_ok(idx_path_)) return err;
  if (copy_fd_ >= 0 && ::ftruncate(copy_fd_, 0) != 0)
    return kx::Err(kx::PathErrorText("truncate", json_path_, errno));
  return make_index();
}

kx::Result<Writer::CopyEnd> Writer::copy_lines(uint64_t line) const {
  CopyEnd at;
  if (line == 0) return at;
  std::vector<char> buf(1 << 20);
  uint64_t pos = 0;
  for (;;) {
    ssize_t n = ::pread(copy_fd_, buf.data(), buf.size(), static_cast<off_t>(pos));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kx::Err(kx::PathErrorText("read", json_path_, errno));
    if (n == 0) return at;
    const char* p = buf.data();
    const char* end = p + n;
    while (const auto* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)))) {
      p = nl + 1;
      at.byte = pos + static_cast<uint64_t>(p - buf.data());
      if (++at.lines == line) return at;
    }
    pos += static_cast<uint64_t>(n);
  }
}

kx::Result<uint64_t> Writer::copy_position_of_line(uint64_t line) const {
  kx::Result<CopyEnd> at = copy_lines(line);
  if (!at.ok()) return at.error();
  if (at->lines < line) return kx::Err(fmt::format("{} holds only {} lines", json_path_, at->lines));
  return at->byte;
}

uint64_t Writer::sound_entries(uint64_t count) const {
  // Entry i carries i as its line position; a zeroed one (what a power loss leaves in place)
  // carries 0, and all zero bytes mark it even as the first entry.
  constexpr size_t kLength = kx_index::kStandardEntryLength;
  kx::Result<int> opened = kx_file::FileOpen(idx_path_, O_RDONLY | O_NOFOLLOW, 0);
  if (!opened.ok()) return 0;
  const int fd = *opened;
  std::vector<char> buf(kLength * 32768);
  uint64_t i = 0;
  while (i < count) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(count - i, buf.size() / kLength)) * kLength;
    ssize_t n;
    do n = ::pread(fd, buf.data(), want, static_cast<off_t>(kx_index::kHeaderSize + i * kLength));
    while (n < 0 && errno == EINTR);
    if (n < static_cast<ssize_t>(kLength)) break;
    for (size_t at = 0; at + kLength <= static_cast<size_t>(n); at += kLength, ++i) {
      const char* e = buf.data() + at;
      uint64_t line = 0;
      for (size_t b = kx_index::kStandardOffsetAt; b < kLength; ++b)
        line = (line << 8) | static_cast<unsigned char>(e[b]);
      const bool zero = std::all_of(e, e + kLength, [](char c) { return c == 0; });
      if (line != i || zero) {
        ::close(fd);
        return i;
      }
    }
  }
  ::close(fd);
  return i;
}

kx::Error Writer::rebuild_entries(uint64_t from, uint64_t to) {
  constexpr size_t kLength = kx_index::kStandardEntryLength;
  kx::Result<uint64_t> start = copy_position_of_line(from);
  if (!start.ok()) return start.error();
  kx::Result<int> opened = kx_file::FileOpen(idx_path_, O_WRONLY | O_NOFOLLOW, 0);
  if (!opened.ok()) return opened.error();
  const int fd = *opened;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::string entries;
  uint64_t first = from;  // the line of entries' first entry
  auto put = [&]() -> kx::Error {
    const off_t at = static_cast<off_t>(kx_index::kHeaderSize + first * kLength);
    for (size_t done = 0; done < entries.size();) {
      const ssize_t n = ::pwrite(fd, entries.data() + done, entries.size() - done, at + static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return kx::Err(kx::PathErrorText("write", idx_path_, n < 0 ? errno : EIO));
      done += static_cast<size_t>(n);
    }
    first += entries.size() / kLength;
    entries.clear();
    return {};
  };
  std::vector<char> chunk(1 << 20);
  std::string pending;  // the copy from pos on, up to a line's end still to come
  uint64_t pos = *start, line = from;
  Entry entry;
  auto add = [&](std::string_view text) -> kx::Error {
    hznindexd_common::FillEntry(entry, name_, name_, text, line, 0);
    entries.resize(entries.size() + kLength);
    encode(entries.data() + entries.size() - kLength, entry.Event, line);
    ++line;
    return entries.size() >= chunk.size() ? put() : kx::Error();
  };
  // A stretch without a line end longer than any line copied (NUL bytes that a power loss left in
  // place of lines) is not held: it is skipped up to its line end, as a damaged line, and its
  // entry carries only its line position.
  uint64_t skipped = 0, skipped_at = 0;
  while (line < to) {
    ssize_t n;
    do n = ::pread(copy_fd_, chunk.data(), chunk.size(), static_cast<off_t>(pos));
    while (n < 0 && errno == EINTR);
    if (n < 0) return kx::Err(kx::PathErrorText("read", json_path_, errno));
    if (n == 0) return kx::Err(fmt::format("{} holds only {} lines", json_path_, line));
    pos += static_cast<uint64_t>(n);
    std::string_view read(chunk.data(), static_cast<size_t>(n));
    if (skipped > 0) {
      const size_t nl = read.find('\n');
      skipped += nl == std::string_view::npos ? read.size() : nl + 1;
      if (nl == std::string_view::npos) continue;
      Log(0, fmt::format("native.Writer:{}:start:line copy {}: line {} at byte {} has no line end within "
                         "{} bytes, skipped {} bytes", name_, json_path_, line, skipped_at, kLineMax, skipped));
      skipped = 0;
      if (kx::Error err = add("")) return err;
      read.remove_prefix(nl + 1);
    }
    pending.append(read);
    size_t at = 0;
    for (size_t nl; line < to && (nl = pending.find('\n', at)) != std::string::npos; at = nl + 1)
      if (kx::Error err = add(std::string_view(pending).substr(at, nl - at))) return err;
    pending.erase(0, at);
    if (line < to && pending.size() >= kLineMax) {
      skipped = pending.size();
      skipped_at = pos - pending.size();
      pending.clear();
    }
  }
  if (kx::Error err = put()) return err;
  if (::ftruncate(fd, static_cast<off_t>(kx_index::kHeaderSize + to * kLength)) != 0)
    return kx::Err(kx::PathErrorText("truncate", idx_path_, errno));
  return {};
}

kx::Result<std::string> Writer::copy_line_before(uint64_t end) const {
  // The line copied last ends at `end`; no copied line is longer than the reader's limit.
  const uint64_t want = std::min<uint64_t>(end, kLineMax + 1);
  std::string tail(static_cast<size_t>(want), '\0');
  size_t got = 0;
  while (got < tail.size()) {
    const ssize_t n = ::pread(copy_fd_, tail.data() + got, tail.size() - got,
                              static_cast<off_t>(end - want + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return kx::Err(kx::PathErrorText("read", json_path_, n < 0 ? errno : EIO));
    got += static_cast<size_t>(n);
  }
  if (tail.empty() || tail.back() != '\n') return kx::Err(json_path_ + ": no line ends at byte " + std::to_string(end));
  tail.pop_back();
  const size_t nl = tail.rfind('\n');
  if (nl == std::string::npos && want < end) return kx::Err(json_path_ + ": line too long at byte " + std::to_string(end));
  return nl == std::string::npos ? tail : tail.substr(nl + 1);
}

kx::Error Writer::reconcile() {
  // An entry is counted by the header once OffsetByte is set: no indexed line ends at byte 0.
  const kx_index::TIndexHeader& h = index_->Header;
  uint64_t indexed = h.OffsetByte == 0 ? 0 : h.OffsetLine + 1;
  const uint64_t entry_length = kx_index::kStandardEntryLength;
  struct stat st;
  if (::stat(idx_path_.c_str(), &st) != 0)
    return kx::Err(kx::PathErrorText("stat", idx_path_, errno));
  const auto size = static_cast<uint64_t>(st.st_size);
  uint64_t present = size < kx_index::kHeaderSize ? 0 : (size - kx_index::kHeaderSize) / entry_length;
  if (size > kx_index::kHeaderSize + indexed * entry_length) {
    // Entries of a batch whose header never followed: their lines are read again.
    if (kx::Error err = truncate_index(indexed)) return err;
    Log(0, fmt::format("native.Writer:{}:start:index cut back to {} entries", name_, indexed));
  }

  uint64_t copy_end = 0;
  if (copy_fd_ >= 0) {
    kx::Result<CopyEnd> held = copy_lines(indexed);
    if (!held.ok()) {
      if (kx::Error err = start_afresh("line copy unreadable: " + held.error().text())) return err;
      indexed = 0;
    } else if (held->lines < indexed) {
      // A disk that lost flushed lines of the copy (its new bytes gone or zero): the index goes
      // back to the lines the copy holds, and the reader looks for the last of them in the alert
      // file, in front of the position the header names.
      Log(0, fmt::format("native.Writer:{}:start:line copy shorter than the index: {} holds only {} "
                         "of {} lines, index cut back to {} entries", name_, json_path_, held->lines,
                         indexed, held->lines));
      if (kx::Error err = cut_index(held->lines)) return err;
      indexed = held->lines;
      copy_end = held->byte;
      present = std::min(present, indexed);
    } else {
      copy_end = held->byte;
    }
    if (::fstat(copy_fd_, &st) != 0) return kx::Err(kx::PathErrorText("stat", json_path_, errno));
    if (static_cast<uint64_t>(st.st_size) > copy_end) {
      // Lines copied before a crash whose entries never reached the index.
      if (::ftruncate(copy_fd_, static_cast<off_t>(copy_end)) != 0)
        return kx::Err(kx::PathErrorText("truncate", json_path_, errno));
      Log(0, fmt::format("native.Writer:{}:start:line copy cut back to {} lines", name_, indexed));
    }
  } else if (indexed > 0) {
    if (kx::Error err = start_afresh("line copy not open")) return err;
    indexed = 0;
  }

  // Entries missing (a short index) or damaged in place are made again from their lines in the
  // copy, which the index describes.
  const uint64_t sound = indexed == 0 ? 0 : sound_entries(std::min(present, indexed));
  if (sound < indexed) {
    Log(0, fmt::format("native.Writer:{}:start:index {} {} from entry {} of {}, rebuilding it from "
                       "the line copy {}", name_, idx_path_, sound < present ? "damaged" : "short",
                       sound, indexed, json_path_));
    if (kx::Error err = rebuild_entries(sound, indexed)) {
      if (kx::Error again = start_afresh("index could not be rebuilt: " + err.text())) return again;
      indexed = copy_end = 0;
    }
  }

  last_line_.clear();
  if (indexed > 0) {
    kx::Result<std::string> last = copy_line_before(copy_end);
    if (last.ok()) last_line_ = std::move(*last);
  }
  offset_line_ = indexed;
  copy_size_ = copy_end;
  resume_byte_ = indexed == 0 ? 0 : index_->Header.OffsetByte;
  return {};
}

kx::Error Writer::truncate_index(uint64_t entries) {
  kx::Result<int> opened = kx_file::FileOpen(idx_path_, O_WRONLY | O_NOFOLLOW, 0);
  if (!opened.ok()) return opened.error();
  kx_file::TFd fd(*opened);
  if (::ftruncate(fd.get(), static_cast<off_t>(kx_index::kHeaderSize + entries * kx_index::kStandardEntryLength)) != 0)
    return kx::Err(kx::PathErrorText("truncate", idx_path_, errno));
  return {};
}

kx::Error Writer::cut_index(uint64_t lines) {
  struct stat st;
  if (::stat(idx_path_.c_str(), &st) != 0) return kx::Err(kx::PathErrorText("stat", idx_path_, errno));
  if (static_cast<uint64_t>(st.st_size) > kx_index::kHeaderSize + lines * kx_index::kStandardEntryLength) {
    if (kx::Error err = truncate_index(lines)) return err;
  }
  // The header keeps the alert-file position it names, now behind the copy's last line: the
  // reader finds that line in front of it. No header counts a line the copy does not hold.
  kx_index::TIndex& index = *index_;
  index.Header.OffsetLine = lines == 0 ? 0 : lines - 1;
  if (lines == 0) index.Header.OffsetByte = 0;
  index.EntryBufferLineOffset = index.Header.OffsetLine;
  index.EntryBufferByteOffset = index.Header.OffsetByte;
  if (kx::Error err = index.HeaderWrite()) return err;
  return index.Sync();
}

kx::Error Writer::Start(std::shared_ptr<const Context> ctx) {
  Log(0, fmt::format("native.Writer:{}:start", name_));
  (void)kx_file::MkdirAll(kIndexDir, hznindexd_common::kDerivedDirMode);  // a failure shows in the opens below
  // Only files of the daemon's own are continued: a link, FIFO or another user's file put here
  // while the directory was open to others goes, and the day starts afresh without it.
  for (const std::string* path : {&json_path_, &idx_path_}) {
    kx::Result<std::string> cleared = kx_file::FileClearForeign(*path);
    if (cleared.ok() && !cleared->empty())
      Log(0, fmt::format("native.Writer:{}:start:{} was {}, removed", name_, *path, *cleared));
  }
  if (kx_file::FileExists(idx_path_) && !kx_file::FileExists(json_path_)) (void)unlink_missing_ok(idx_path_);

  kx::Result<int> copy =
      kx_log::OpenRegular(json_path_, O_RDWR | O_APPEND | O_CREAT, hznindexd_common::kDerivedMode);
  kx::Error err = copy.error();
  if (copy.ok()) {
    copy_fd_ = *copy;
    err = init_index();
    if (!err) err = reconcile();
    if (!err) sync_dir();
  }
  if (err) {
    Log(0, fmt::format("native.Writer:{}:start:error:{}", name_, err.text()));
    index_.reset();
    if (copy_fd_ >= 0) ::close(copy_fd_);
    copy_fd_ = -1;
    return err;
  }

  load_ignores();
  {
    std::lock_guard lock(stop_mu_);
    stop_requested_ = false;
  }
  reload_ = std::thread([this, ctx] {
    std::unique_lock lock(stop_mu_);
    while (!stop_cv_.wait_for(lock, kReloadInterval, [this] { return stop_requested_; }) &&
           !ctx->Done()) {
      lock.unlock();
      load_ignores();
      lock.lock();
    }
  });
  return {};
}

void Writer::stop_reload() {
  {
    std::lock_guard lock(stop_mu_);
    stop_requested_ = true;
  }
  stop_cv_.notify_all();
  if (reload_.joinable()) reload_.join();
}

void Writer::Stop(bool /*stopping*/) {
  // Whether or not the daemon-wide stop is under way, the reload and flushing tasks are ended
  // and awaited here, so that no task of this writer outlives it.
  Log(0, fmt::format("native.Writer:{}:stop", name_));
  stop_reload();
  if (index_) {
    flush_copy();
    (void)index_->EntryBufferWrite(true);
    sync_index();
  }
  stop_flushing();
}

void Writer::Close() {
  Log(0, fmt::format("native.Writer:{}:close", name_));
  if (copy_fd_ >= 0) ::close(copy_fd_);
  copy_fd_ = -1;
}

std::vector<uint64_t> Writer::Offsets() {
  if (!index_) return {};
  return {offset_line_, resume_byte_};
}

std::string Writer::LastLine() { return index_ ? last_line_ : std::string(); }

std::optional<uint64_t> Writer::IndexedAfter(std::string_view line) {
  if (!index_ || copy_fd_ < 0) return std::nullopt;
  // The copy's newest lines come first: a file that lost its tail lost the newest.
  uint64_t after = 0;
  bool same = false;
  (void)LinesBackward(copy_fd_, copy_size_, [&](std::string_view copied, uint64_t) {
    same = copied == line;
    if (!same) ++after;
    return same;
  });
  if (!same) return std::nullopt;
  return after;
}

void Writer::load_ignores() {
  struct stat st;
  if (::stat(kIgnorePath, &st) != 0) return;
  const FileFacts facts{st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size, st.st_ino};
  {
    std::lock_guard lock(mu_);
    if (ip_ignores_stat_ && *ip_ignores_stat_ == facts) return;
    ip_ignores_stat_ = facts;
  }
  // A FIFO planted at the path would block this task, and with it Stop and the day's swap.
  kx::Result<std::string> text = kx_file::FileReadRegular(kIgnorePath, nullptr, kIgnoreMax);
  if (!text.ok()) {
    Log(0, "native.Writer:error:" + text.error().text());
    return;
  }
  IgnoreTable table;
  if (kx::Error err = kx::json::Unmarshal(*text, table)) {
    Log(0, "native.Writer:error:" + std::string(kIgnorePath) + ": " + err.text());
    return;
  }
  std::lock_guard lock(mu_);
  ip_ignores_ = std::move(table);
  ip_ignores_empty_ = ip_ignores_.empty();
}

bool Writer::ignored(const c_ossec::TAlert& alert) {
  if (ip_ignores_empty_.load(std::memory_order_acquire)) return false;
  const std::string& rule_id = alert.Is_waf ? alert.Waf.Rule_id : alert.Rule.Id;
  std::lock_guard lock(mu_);
  auto rule = ip_ignores_.find(rule_id);
  return rule != ip_ignores_.end() &&
         (rule->second.count(alert.Src_ip) != 0 || rule->second.count("all") != 0);
}

bool Writer::write_batch(std::string& batch, std::vector<Pending>& pending) {
  if (batch.empty() || copy_fd_ < 0) return batch.empty();
  size_t done = 0;
  while (done < batch.size()) {
    ssize_t n = ::write(copy_fd_, batch.data() + done, batch.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string why =
          n < 0 ? kx::PathErrorText("write", json_path_, errno) : "short write to " + json_path_;
      // Half a batch would put the copy's lines out of step with their entries: taken back.
      if (done > 0) (void)!::ftruncate(copy_fd_, static_cast<off_t>(copy_size_));
      // The batch is tried again at every flush; a disk that stays full is said once.
      if (why != copy_failure_) Log(0, fmt::format("native.Writer:handle:{}:error:{}", name_, why));
      copy_failure_ = why;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  copy_failure_.clear();
  copy_size_ += batch.size();
  batch.clear();
  for (const auto& p : pending)
    index_->EntryBufferQueue(p.line, p.next, std::string_view(p.entry.data(), p.entry.size()));
  pending.clear();
  return true;
}

void Writer::take_gathered() {
  if (out_batch_.empty()) {
    out_batch_.swap(copy_batch_);
    out_pending_.swap(pending_);
  } else {  // a failed batch: the lines gathered since go behind it
    out_batch_.append(copy_batch_);
    out_pending_.insert(out_pending_.end(), pending_.begin(), pending_.end());
    copy_batch_.clear();
    pending_.clear();
  }
  out_bytes_ = out_batch_.size();
}

bool Writer::flush_copy() {
  std::unique_lock lock(flush_mu_);
  flush_cv_.wait(lock, [this] { return !flush_busy_; });
  take_gathered();
  // The flushing task is idle and only this task hands it work, so the batch is written here.
  lock.unlock();
  const bool ok = write_batch(out_batch_, out_pending_);
  out_bytes_ = out_batch_.size();
  return ok;
}

void Writer::hand_over(bool wait) {
  std::unique_lock lock(flush_mu_);
  // While the last batch is still being written gathering goes on, up to a second batch: the
  // reader then waits, so that a slow disk slows the reading down rather than filling memory.
  if (flush_busy_ && !wait) return;
  flush_cv_.wait(lock, [this] { return !flush_busy_; });
  take_gathered();
  flush_busy_ = true;
  if (!flusher_.joinable()) {
    flush_quit_ = false;
    flusher_ = std::thread(&Writer::flushing, this);
  }
  flush_cv_.notify_all();
}

void Writer::flushing() {
  std::unique_lock lock(flush_mu_);
  for (;;) {
    flush_cv_.wait(lock, [this] { return flush_busy_ || flush_quit_; });
    if (!flush_busy_) return;
    lock.unlock();
    // A header that a full entry buffer wrote meanwhile is flushed here, beside the reader, so
    // that the requests of a long pass go out as it goes rather than all at its end.
    if (write_batch(out_batch_, out_pending_)) sync_index();
    lock.lock();
    out_bytes_ = out_batch_.size();
    flush_busy_ = false;
    flush_cv_.notify_all();
  }
}

void Writer::stop_flushing() {
  {
    std::lock_guard lock(flush_mu_);
    flush_quit_ = true;
  }
  flush_cv_.notify_all();
  if (flusher_.joinable()) flusher_.join();
}

void Writer::encode(char* out, const c_ossec::TAlert& a, uint64_t offset) {
  kx_geo::TGeoFailure failure;
  kx::Result<std::string> geo = kx_geo::GeoIPLookup(a.Src_ip, &failure);
  // A text that is no address has no country. A database that is missing or cannot be used is
  // said once per cause: the entry still goes in, so that the alert is stored and its block
  // request sent, but without the country the database may hold for it.
  if (failure == kx_geo::TGeoFailure::kNoDatabase || failure == kx_geo::TGeoFailure::kUnusable) {
    std::lock_guard lock(geo_mu_);
    if (geo.error().text() != geo_failed_) {
      Log(0, "native.Writer:geo:error:" + geo.error().text() + "; entries are indexed without a country");
    }
    geo_failed_ = geo.error().text();
  }
  kx_index::EntryEncodeTo(out, {.Id = a.Id,
                                .AgentId = a.Agent.Id,
                                .Level = a.Rule.Level,
                                .RuleId = a.Is_waf ? a.Waf.Rule_id : a.Rule.Id,
                                .IP = a.Src_ip,
                                .ReporterIP = a.ReporterIp,
                                .Geo = geo.ok() ? std::string_view(*geo) : "",
                                .Offset = offset});
}

void Writer::Prepare(Entry& entry) {
  static_assert(sizeof entry.Prepared == kx_index::kStandardEntryLength);
  // An ignored line gets no country looked up; should the list change before Handle, Handle
  // does the work itself.
  if (entry.IsFinal || ignored(entry.Event)) return;
  encode(entry.Prepared.data(), entry.Event, 0);
  entry.IsPrepared = true;
}

uint64_t Writer::stored_lines() const {
  if (!index_) return 0;
  // Only a header on disk counts: lines behind it are read again after a power cut. As at
  // Start, no indexed line ends at byte 0, so a header at byte 0 counts none.
  const kx_index::TIndex::TPositions p = index_->SyncedPositions();
  return p.Byte == 0 ? 0 : p.Line + 1;
}

bool Writer::Handle(Entry& entry) {
  if (entry.IsFinal) {
    if (index_) {
      flush_copy();
      (void)index_->EntryBufferWrite(true);
      sync_index();
    }
    entry.StoredLines = stored_lines();
    return true;
  }
  const c_ossec::TAlert& a = entry.Event;
  if (ignored(a)) {
    // Not copied, and read again after a restart until a line behind it is indexed.
    entry.StoredAfter = offset_line_ + 1;
    entry.StoredLines = stored_lines();
    return true;
  }
  if (!index_ || copy_fd_ < 0) {
    const char* why = index_ ? "the line copy is not open" : "the index is not open";
    if (not_open_said_ != why) Log(0, fmt::format("native.Writer:handle:{}:error:{}", name_, why));
    not_open_said_ = why;
    return false;
  }
  if (copy_batch_.size() >= kCopyFlushAt) hand_over(copy_batch_.size() >= 2 * kCopyFlushAt);
  // The copy cannot be written: the line stays in the alert file until it can.
  if (copy_batch_.size() + out_bytes_.load(std::memory_order_relaxed) >= kCopyBacklogMax) {
    entry.Unstored = true;
    return false;
  }

  const uint64_t next = entry.OffsetNext != 0 ? entry.OffsetNext : entry.OffsetByte + entry.Data.size() + 1;
  Pending& p = pending_.emplace_back();
  p.line = offset_line_;
  p.next = next;
  if (entry.IsPrepared) {
    std::memcpy(p.entry.data(), entry.Prepared.data(), p.entry.size());
    kx_index::PutUint64(p.entry.data() + kx_index::kStandardOffsetAt, offset_line_);
  } else {
    encode(p.entry.data(), a, offset_line_);
  }
  copy_batch_.append(entry.Data);
  copy_batch_ += '\n';
  ++offset_line_;
  resume_byte_ = next;
  entry.StoredAfter = offset_line_;
  entry.StoredLines = stored_lines();
  return true;
}

}  // namespace hznindexd_native
