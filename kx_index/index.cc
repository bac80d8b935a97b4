#include "kx_index/index.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "kx/go.h"
#include "kx_file/file.h"

namespace kx_index {

namespace {

// Closes on every path out of an operation.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Repeats a read or write until `want` bytes are done, the file ends or an error stops it; `op`
// moves the bytes from the given count on. Returns the bytes done and the error.
template <class Op>
size_t io_full(size_t want, int& err, Op op) {
  size_t done = 0;
  err = 0;
  while (done < want) {
    ssize_t n = op(done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

// Writes all of data at offset, or appends it when offset < 0.
size_t write_all(int fd, std::string_view data, off_t offset, int& err) {
  return io_full(data.size(), err, [&](size_t done) {
    return offset < 0 ? write(fd, data.data() + done, data.size() - done)
                      : pwrite(fd, data.data() + done, data.size() - done,
                               offset + static_cast<off_t>(done));
  });
}

// Reads up to want bytes at offset; a short count means the file ended.
size_t read_full(int fd, char* buf, size_t want, off_t offset, int& err) {
  return io_full(want, err, [&](size_t done) {
    return pread(fd, buf + done, want - done, offset + static_cast<off_t>(done));
  });
}

std::string read_detail(const std::string& path, int err, size_t got, size_t want) {
  if (err != 0) return kx::PathErrorText("read", path, err);
  return fmt::format("unexpected EOF: {} of {} bytes", got, want);
}

// The length prefix and the compact JSON of a header, refused when they would not fit into the
// header region.
kx::Result<std::string> encode_header(const TIndexHeader& h, const std::string& path) {
  std::string json = kx::json::Marshal(h);
  if (json.size() > kHeaderJSONMax) {
    return kx::Err(fmt::format("kx_index.HeaderToBytes:{}: header too long: {} - {}", path,
                               json.size(), kHeaderJSONMax));
  }
  std::string out(4, '\0');
  const auto n = static_cast<uint32_t>(json.size());
  out[0] = static_cast<char>(n >> 24);
  out[1] = static_cast<char>(n >> 16);
  out[2] = static_cast<char>(n >> 8);
  out[3] = static_cast<char>(n);
  out += json;
  return out;
}

// The header with the largest numbers it can come to hold, to size it before a file exists.
TIndexHeader widest(TIndexHeader h, bool complete) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  h.OffsetLine = h.OffsetByte = kMax;
  if (complete) h.Complete = TIndexComplete{kMax, std::numeric_limits<int64_t>::min(), kMax, kMax};
  return h;
}

int64_t mod_time_nanos(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// The temporary file of a whole index: hidden, beside the index, so that the rename stays on one
// file system and listings of index files do not show it.
std::string staged_path(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return dir + "." + name + ".tmp";
}

std::string dir_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool TIndexHeader::IsEqual(const TIndexHeader& other) const {
  return FilePath == other.FilePath && DataPath == other.DataPath && DataType == other.DataType &&
         kx::json::Marshal(Fields) == kx::json::Marshal(other.Fields);
}

int64_t CalcEntryLength(const std::vector<TIndexHeaderField>& fields) {
  int64_t sum = 0;
  for (const auto& f : fields) {
    if (__builtin_add_overflow(sum, f.KeyLength, &sum)) {
      return f.KeyLength > 0 ? std::numeric_limits<int64_t>::max()
                             : std::numeric_limits<int64_t>::min();
    }
  }
  return sum;
}

void TIndex::log(const std::string& text) const {
  if (CallbackLog) CallbackLog(0, text);
}

kx::Error TIndex::Init(const std::string& path, const std::string& data_path,
                       const std::string& /*data_type*/, LogFunc callback, int64_t limit,
                       bool create, bool verify, const std::vector<TIndexHeaderField>& fields) {
  FilePath = path;
  Header.FilePath = path;
  CallbackLog = std::move(callback);
  EntryBufferLimit = limit;

  TIndexHeader expected;
  expected.FilePath = path;
  expected.DataPath = data_path;
  expected.Fields = fields;

  if (kx_file::FileExists(path)) {
    if (kx::Error err = HeaderRead()) {
      log(fmt::format("kx_index.Init: failed to read header: {}: {}", Header.FilePath, err.text()));
      return err;
    }
    if (verify && !Header.IsEqual(expected)) {
      log(fmt::format("kx_index.Init: header mismatch, recreating:{}", path));
      // Writing a fresh header over a file that still holds the old entries would make those
      // entries count as new ones.
      if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        kx::Error err = kx::Err(kx::PathErrorText("remove", path, errno));
        log(fmt::format("kx_index.Init: failed to remove index: {}: {}", path, err.text()));
        return err;
      }
    } else {
      EntryBufferLineOffset = Header.OffsetLine;
      EntryBufferByteOffset = Header.OffsetByte;
      EntryLength = CalcEntryLength(Header.Fields);
      IsReady = true;
      return {};
    }
  }

  if (!create && !verify) {
    return kx::Err(fmt::format("kx_index.Init: Index does not exist: {}", path));
  }

  EntryBufferLineOffset = 0;
  EntryBufferByteOffset = 0;
  Header = expected;
  // Refuse a header that cannot hold its largest positions before any file exists: a header is
  // never stored cut, and a later batch must not find its header suddenly too long.
  if (kx::Result<std::string> bytes = encode_header(widest(Header, false), path); !bytes.ok()) {
    log(fmt::format("kx_index.Init: failed to create file: {}: {}", path, bytes.error().text()));
    return bytes.error();
  }
  if (kx::Error err = HeaderCreate()) {
    log(fmt::format("kx_index.Init: failed to create file: {}: {}", path, err.text()));
    return err;
  }
  if (kx::Error err = HeaderWrite()) {
    // Spelled as the logs have always carried it, for those who search them.
    log(fmt::format("kx_idnex.Init: failed to write heaer: {}: {}", path, err.text()));
    return err;
  }
  // A fresh header counts nothing, whatever a header read before it (of another file) said.
  synced_line_.store(0, std::memory_order_relaxed);
  synced_byte_.store(0, std::memory_order_release);
  EntryLength = CalcEntryLength(Header.Fields);
  IsReady = true;
  return {};
}

TIndex::~TIndex() { Discard(); }

void TIndex::Discard() {
  if (!staged_) return;
  staged_ = false;
  if (unlink(FilePath.c_str()) != 0 && errno != ENOENT) {
    log(fmt::format("kx_index.Discard: failed to remove temporary index: {}",
                    kx::PathErrorText("remove", FilePath, errno)));
  }
}

kx::Error TIndex::InitWhole(const std::string& path, const std::string& data_path,
                            LogFunc callback, int64_t limit,
                            const std::vector<TIndexHeaderField>& fields) {
  Discard();
  CallbackLog = callback;
  const std::string tmp = staged_path(path);
  // A temporary file left by an interrupted run must not be continued as if it were this one.
  if (unlink(tmp.c_str()) != 0 && errno != ENOENT) {
    kx::Error err = kx::Err(kx::PathErrorText("remove", tmp, errno));
    log(fmt::format("kx_index.InitWhole: failed to remove temporary index: {}", err.text()));
    return err;
  }
  TIndexHeader named;
  named.FilePath = path;
  named.DataPath = data_path;
  named.Fields = fields;
  if (kx::Result<std::string> bytes = encode_header(widest(named, true), path); !bytes.ok()) {
    log(fmt::format("kx_index.InitWhole: failed to create file: {}: {}", path, bytes.error().text()));
    return bytes.error();
  }
  if (kx::Error err = Init(tmp, data_path, "", std::move(callback), limit, true, false, fields)) {
    if (unlink(tmp.c_str()) != 0 && errno != ENOENT) {
      log(fmt::format("kx_index.InitWhole: failed to remove temporary index: {}",
                      kx::PathErrorText("remove", tmp, errno)));
    }
    return err;
  }
  staged_ = true;
  Header.FilePath = path;
  if (kx::Error err = HeaderWrite()) {
    Discard();
    IsReady = false;
    return err;
  }
  return {};
}

kx::Error TIndex::Complete(TIndexComplete covers) {
  if (!staged_) {
    return kx::Err(fmt::format("kx_index.Complete:{}: not an index started whole", Header.FilePath));
  }
  auto fail = [this](const std::string& text) {
    log(text);
    Discard();
    IsReady = false;
    return kx::Err(text);
  };
  if (kx::Error err = EntryBufferWrite(true)) return fail(err.text());
  kx::Result<int> opened = kx_file::FileOpen(FilePath, O_RDWR | O_NOFOLLOW, 0);
  if (!opened.ok()) {
    return fail(fmt::format("kx_index.Complete:{}: {}", Header.FilePath, opened.error().text()));
  }
  Fd fd(*opened);
  struct stat st;
  if (fstat(fd.get(), &st) != 0) {
    return fail(fmt::format("kx_index.Complete:{}: {}", Header.FilePath,
                            kx::PathErrorText("stat", FilePath, errno)));
  }
  const uint64_t body = st.st_size > static_cast<off_t>(kHeaderSize)
                            ? static_cast<uint64_t>(st.st_size) - kHeaderSize
                            : 0;
  if (st.st_size < static_cast<off_t>(kHeaderSize) || EntryLength <= 0 ||
      body % static_cast<uint64_t>(EntryLength) != 0) {
    return fail(fmt::format("kx_index.Complete:{}: {} bytes are no header and whole entries of {}",
                            Header.FilePath, st.st_size, EntryLength));
  }
  covers.Entries = body / static_cast<uint64_t>(EntryLength);
  Header.Complete = covers;
  if (kx::Error err = HeaderWrite()) return fail(err.text());
  if (fsync(fd.get()) != 0) {
    return fail(fmt::format("kx_index.Complete:{}: {}", Header.FilePath,
                            kx::PathErrorText("sync", FilePath, errno)));
  }
  if (rename(FilePath.c_str(), Header.FilePath.c_str()) != 0) {
    return fail(fmt::format("kx_index.Complete:{}: rename {} {}: {}", Header.FilePath, FilePath,
                            Header.FilePath, kx::ErrnoText(errno)));
  }
  staged_ = false;
  FilePath = Header.FilePath;
  // The rename itself reaches the disk with its directory; a crash before that leaves the old
  // index or none, both of which a later run tells apart from a complete one.
  kx::Result<int> dir = kx_file::DirOpen(dir_of(FilePath));
  if (dir.ok()) {
    Fd closing(*dir);
    (void)fsync(closing.get());
  }
  return {};
}

kx::Error IndexCheckComplete(const std::string& path, const std::string& data_path,
                             const std::vector<TIndexHeaderField>& fields,
                             const struct stat& data) {
  TIndex probe;
  probe.FilePath = path;
  if (kx::Error err = probe.HeaderRead()) {
    return kx::Err(fmt::format("index {} cannot be read: {}", path, err.text()));
  }
  TIndexHeader expected;
  expected.FilePath = path;
  expected.DataPath = data_path;
  expected.Fields = fields;
  if (!probe.Header.IsEqual(expected)) {
    return kx::Err(fmt::format("index {} is one of another data file or layout", path));
  }
  if (!probe.Header.Complete) {
    return kx::Err(fmt::format("index {} is not complete (left by an interrupted run)", path));
  }
  const TIndexComplete& c = *probe.Header.Complete;
  if (c.DataSize != static_cast<uint64_t>(data.st_size) || c.DataModTime != mod_time_nanos(data)) {
    return kx::Err(fmt::format("index {} is of an earlier {}", path, data_path));
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return kx::Err(kx::PathErrorText("stat", path, errno));
  const int64_t length = CalcEntryLength(fields);
  uint64_t want = 0;
  if (length <= 0 ||
      __builtin_mul_overflow(c.Entries, static_cast<uint64_t>(length), &want) ||
      __builtin_add_overflow(want, kHeaderSize, &want) || want != static_cast<uint64_t>(st.st_size)) {
    return kx::Err(fmt::format("index {} holds {} bytes, not the {} entries its header counts", path,
                               st.st_size, c.Entries));
  }
  return {};
}

kx::Error TIndex::HeaderCreate() {
  kx::Result<int> fd = kx_file::FileOpen(FilePath, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, kIndexMode);
  if (!fd.ok()) {
    log(fmt::format("kx_index.HeaderCreate:{}: failed to create index file: {}", FilePath,
                    fd.error().text()));
    return fd.error();
  }
  close(*fd);
  return {};
}

kx::Result<std::string> TIndex::HeaderToBytes() const { return encode_header(Header, FilePath); }

void TIndex::set_written(const TIndexHeader& h) {
  // The byte position is published last: a task that sees it sees a line at least as new.
  written_line_.store(h.OffsetLine, std::memory_order_relaxed);
  written_byte_.store(h.OffsetByte, std::memory_order_release);
}

namespace {

// The byte position is loaded first, as it is published last.
TIndex::TPositions load_positions(const std::atomic<uint64_t>& line, const std::atomic<uint64_t>& byte) {
  TIndex::TPositions p;
  p.Byte = byte.load(std::memory_order_acquire);
  p.Line = line.load(std::memory_order_relaxed);
  return p;
}

}  // namespace

TIndex::TPositions TIndex::SyncedPositions() const { return load_positions(synced_line_, synced_byte_); }

kx::Error TIndex::Sync() {
  std::lock_guard<std::mutex> guard(mu_);
  const TPositions written = WrittenPositions();
  const TPositions synced = SyncedPositions();
  if (written.Line == synced.Line && written.Byte == synced.Byte) return {};
  kx::Result<int> opened = kx_file::FileOpen(FilePath, O_RDONLY, 0);
  if (!opened.ok()) return opened.error();
  Fd fd(*opened);
  if (fdatasync(fd.get()) != 0) {
    kx::Error err = kx::Err(kx::PathErrorText("sync", FilePath, errno));
    log(fmt::format("kx_index.Sync:{}: {}", FilePath, err.text()));
    return err;
  }
  synced_line_.store(written.Line, std::memory_order_relaxed);
  synced_byte_.store(written.Byte, std::memory_order_release);
  return {};
}

TIndex::TPositions TIndex::WrittenPositions() const { return load_positions(written_line_, written_byte_); }

kx::Error TIndex::HeaderWrite() {
  kx::Result<std::string> bytes = HeaderToBytes();
  if (!bytes.ok()) {
    log(fmt::format("kx_index.HeaderWrite:{}: failed to encode header: {}", FilePath,
                    bytes.error().text()));
    return bytes.error();
  }
  kx::Result<int> opened = kx_file::FileOpen(FilePath, O_RDWR | O_NOFOLLOW, 0);
  if (!opened.ok()) {
    log(fmt::format("kx_index.HeaderWrite:{}: failed to open index file: {}", FilePath,
                    opened.error().text()));
    return opened.error();
  }
  Fd fd(*opened);
  std::string block(kHeaderSize, '\0');
  block.replace(0, bytes->size(), *bytes);
  int werr = 0;
  size_t n = write_all(fd.get(), block, 0, werr);
  if (werr != 0) {
    kx::Error err = kx::Err(kx::PathErrorText("write", FilePath, werr));
    log(fmt::format("kx_index.HeaderWrite:{}: failed to write header: {}", FilePath, err.text()));
    return err;
  }
  if (n < kHeaderSize) {
    std::string text = fmt::format("kx_index.HeaderWrite:{}: header size mismatch: {} - {}",
                                   FilePath, n, kHeaderSize);
    log(text);
    return kx::Err(text);
  }
  set_written(Header);
  return {};
}

kx::Error TIndex::HeaderRead() {
  // A FIFO put at the path must not hold the reader; only a regular file is read, and never
  // through a link.
  struct stat st;
  kx::Result<int> opened = kx_file::FileOpen(FilePath, O_RDONLY | O_NOFOLLOW, 0);
  Fd fd(opened.ok() ? *opened : -1);
  kx::Error open_err = opened.ok() ? kx::Error() : opened.error();
  if (!open_err && fstat(fd.get(), &st) != 0) open_err = kx::Err(kx::PathErrorText("stat", FilePath, errno));
  if (open_err) {
    log(fmt::format("kx_index.HeaderRead:{}: failed to open index: {}", FilePath, open_err.text()));
    return open_err;
  }
  unsigned char len[4];
  int rerr = 0;
  size_t got = read_full(fd.get(), reinterpret_cast<char*>(len), sizeof len, 0, rerr);
  if (rerr != 0 || got < sizeof len) {
    kx::Error err = kx::Err(read_detail(FilePath, rerr, got, sizeof len));
    log(fmt::format("kx_index.HeaderRead:{}: failed to read header length: {}", FilePath,
                    err.text()));
    return err;
  }
  const uint32_t want =
      (uint32_t{len[0]} << 24) | (uint32_t{len[1]} << 16) | (uint32_t{len[2]} << 8) | len[3];
  // A damaged prefix must not size the read: no header of ours is longer than its region.
  if (want > kHeaderJSONMax) {
    kx::Error err = kx::Err(fmt::format("header length {} exceeds {}", want, kHeaderJSONMax));
    log(fmt::format("kx_index.HeaderRead:{}: failed to read header: {}", FilePath, err.text()));
    return err;
  }
  std::string json(want, '\0');
  got = read_full(fd.get(), json.data(), want, 4, rerr);
  if (rerr != 0 || got < want) {
    kx::Error err = kx::Err(read_detail(FilePath, rerr, got, want));
    log(fmt::format("kx_index.HeaderRead:{}: failed to read header: {}", FilePath, err.text()));
    return err;
  }
  if (kx::Error err = kx::json::Unmarshal(json, Header)) {
    log(fmt::format("kx_index.HeaderRead:{}: failed to process header: {}", FilePath, err.text()));
    return err;
  }
  // Entries of a file cut inside its header region would be appended where the next header
  // rewrite overwrites them.
  if (st.st_size < static_cast<off_t>(kHeaderSize)) {
    kx::Error err = kx::Err(
        fmt::format("unexpected EOF: header region holds {} of {} bytes", st.st_size, kHeaderSize));
    log(fmt::format("kx_index.HeaderRead:{}: failed to read header: {}", FilePath, err.text()));
    return err;
  }
  set_written(Header);
  synced_line_.store(Header.OffsetLine, std::memory_order_relaxed);
  synced_byte_.store(Header.OffsetByte, std::memory_order_release);
  return {};
}

void TIndex::EntryBufferQueue(uint64_t offset_line, uint64_t offset_byte, std::string_view entry) {
  std::lock_guard<std::mutex> lock(mu_);
  EntryBufferLineOffset = offset_line;
  EntryBufferByteOffset = offset_byte;
  EntryBuffer.append(entry);
  // limit × length, saturated; a layout without width makes every entry a batch of its own.
  uint64_t threshold = 0;
  if (EntryBufferLimit > 0 && EntryLength > 0 &&
      __builtin_mul_overflow(static_cast<uint64_t>(EntryBufferLimit),
                             static_cast<uint64_t>(EntryLength), &threshold)) {
    threshold = std::numeric_limits<uint64_t>::max();
  }
  if (EntryBuffer.size() >= threshold) (void)entry_buffer_write();
}

kx::Error TIndex::EntryBufferWrite(bool lock) {
  if (!lock) return entry_buffer_write();
  std::lock_guard<std::mutex> guard(mu_);
  return entry_buffer_write();
}

kx::Error TIndex::entry_buffer_write() {
  if (!IsReady)
    return kx::Err(fmt::format("kx_index.EntryBufferWrite:{}:not ready", Header.FilePath));
  if (EntryBuffer.empty()) return {};
  // A failure is said when its cause differs from the last one's (the byte counts of a short
  // write aside), or when a write succeeded since.
  auto failed = [this](const std::string& cause, const std::string& text) {
    if (cause != write_failure_) log(text);
    write_failure_ = cause;
    return kx::Err(text);
  };
  kx::Result<int> opened = kx_file::FileOpen(FilePath, O_WRONLY | O_APPEND | O_NOFOLLOW, 0);
  if (!opened.ok()) {
    return failed("open " + opened.error().text(),
                  fmt::format("kx_index.EntryBufferWrite:{}: failed to open index: {}", FilePath,
                              opened.error().text()));
  }
  Fd fd(*opened);
  struct stat st;
  const bool sized = fstat(fd.get(), &st) == 0;
  int werr = 0;
  size_t n = write_all(fd.get(), EntryBuffer, -1, werr);
  if (werr != 0 || n < EntryBuffer.size()) {
    // The batch stays buffered and is written again later; a part of it left in the file would
    // shift every later entry off its slot, so the file goes back to where the batch began.
    if (n > 0 && sized) (void)!ftruncate(fd.get(), st.st_size);
    std::string detail = werr != 0 ? kx::PathErrorText("write", FilePath, werr)
                                   : fmt::format("{} of {} bytes", n, EntryBuffer.size());
    return failed("write " + std::to_string(werr),
                  fmt::format("kx_index.EntryBufferWrite:{}: failed to write index or write "
                              "mismatch: {}", FilePath, detail));
  }
  write_failure_.clear();
  EntryBuffer.clear();
  // A header never counts lines that may still be lost: the owner flushes them first.
  if (BeforeHeader) {
    if (kx::Error err = BeforeHeader()) {
      log(fmt::format("kx_index.EntryBufferWrite:{}: header not written: {}", FilePath, err.text()));
      return {};  // the entries are in the file; the next header counts them
    }
  }
  Header.OffsetLine = EntryBufferLineOffset;
  Header.OffsetByte = EntryBufferByteOffset;
  (void)HeaderWrite();  // logs its own failure; the entries are in the file all the same
  return {};
}

}  // namespace kx_index
