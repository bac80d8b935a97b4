#pragma once
// Writes a compact binary index beside a line-oriented data file. An index file is a 1024-byte
// header region (a 4-byte big-endian length, then the header as compact JSON, then zero bytes)
// followed by fixed-length entries, one per indexed data line. Entries are kept in memory and
// appended in batches; the header is rewritten in place after every batch, so that its two
// positions always tell how far the data file has been indexed. An index of a whole data file is
// written to a temporary file instead and renamed into place once complete, its header stamped
// with the data file it covers, so that a later run can tell it from a part or a stale one.
//
// Thread safety: Init and the Header* operations take no lock; the owner calls Init before
// sharing the writer. After that EntryBufferQueue and EntryBufferWrite may run from several tasks:
// one lock guards the entry buffer, the positions and every write of the file. Two TIndex records
// must not write the same file.
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kx/error.h"
#include "kx/json.h"

namespace kx_index {

// The header region is always written whole; the length prefix and the JSON must fit into it.
inline constexpr size_t kHeaderSize = 1024;
inline constexpr size_t kHeaderJSONMax = kHeaderSize - 4;
// An index describes alerts (addresses, agents, rules), which their own files let only root and
// OSSEC's group read: its file is root's alone, whatever the file-creation mask.
inline constexpr mode_t kIndexMode = 0600;

struct TIndexHeaderField {
  std::string Name;
  int64_t KeyLength = 0;  // bytes
};
KX_JSON(TIndexHeaderField, KX_FIELD(Name, "Name"), KX_FIELD(KeyLength, "KeyLength"))

// What an index written whole covers: the data file as it was read to its end, and what the
// index holds of it. Only an index completed by TIndex::Complete carries it; a header without it
// belongs to an index still growing or to one that an interrupted run left behind.
struct TIndexComplete {
  uint64_t DataSize = 0;    // bytes of the data file as stored (of the compressed file for a .gz)
  int64_t DataModTime = 0;  // its modification time, in nanoseconds since 1970
  uint64_t Lines = 0;       // data lines read
  uint64_t Entries = 0;     // entries in the index
};
KX_JSON(TIndexComplete, KX_FIELD(DataSize, "DataSize"), KX_FIELD(DataModTime, "DataModTime"),
        KX_FIELD(Lines, "Lines"), KX_FIELD(Entries, "Entries"))

struct TIndexHeader {
  std::string FilePath;
  std::string DataPath;
  std::string DataType;  // always written empty
  std::vector<TIndexHeaderField> Fields;
  uint64_t OffsetLine = 0;  // line position passed with the newest entry in the file
  uint64_t OffsetByte = 0;  // byte position passed with that entry
  // Written last, and left out while absent, so that the headers of growing indexes stay as
  // they were and readers that know only the members above read every header alike.
  std::optional<TIndexComplete> Complete;

  // Paths, data type and the JSON form of the layout; the positions are not compared.
  bool IsEqual(const TIndexHeader& other) const;
};
KX_JSON(TIndexHeader, KX_FIELD(FilePath, "FilePath"), KX_FIELD(DataPath, "DataPath"),
        KX_FIELD(DataType, "DataType"), KX_FIELD(Fields, "Fields"),
        KX_FIELD(OffsetLine, "OffsetLine"), KX_FIELD(OffsetByte, "OffsetByte"),
        KX_FIELD(Complete, "Complete", kx::json::kOmitEmpty))

// Sum of the field widths; a damaged layout saturates instead of overflowing.
int64_t CalcEntryLength(const std::vector<TIndexHeaderField>& fields);

class TIndex {
 public:
  using LogFunc = std::function<void(int level, const std::string& text)>;

  TIndex() = default;
  TIndex(const TIndex&) = delete;
  TIndex& operator=(const TIndex&) = delete;
  // Removes the temporary file of an index started with InitWhole and never completed.
  ~TIndex();

  // Continues an existing file at `path` from its stored header (with `verify`, only when its
  // paths and layout are the ones given; a file that differs is removed and made anew), or makes
  // a new file whose header says 0 and 0 when `create` or `verify` is set. A damaged file is
  // refused and left as it is. `data_type` is not stored: every header carries an empty
  // DataType.
  kx::Error Init(const std::string& path, const std::string& data_path,
                 const std::string& data_type, LogFunc callback, int64_t limit, bool create,
                 bool verify, const std::vector<TIndexHeaderField>& fields);

  // Starts an index of a whole data file that takes the place of `path` only once it is
  // complete, so that no reader ever finds a part of it there: the entries go to a temporary file
  // beside it (".<name>.tmp", where one left by an interrupted run is removed first) whose header
  // names `path` from the start.
  kx::Error InitWhole(const std::string& path, const std::string& data_path, LogFunc callback,
                      int64_t limit, const std::vector<TIndexHeaderField>& fields);
  // Ends an index started with InitWhole: writes what is buffered, stamps the header with what it
  // covers (`covers` less its Entries, which are counted from the file), flushes the file to disk
  // and renames it over its path. On an error the temporary file goes and the path keeps what it
  // held.
  kx::Error Complete(TIndexComplete covers);
  // Removes the temporary file of an index started with InitWhole and not completed.
  void Discard();

  // Queues one entry; a full buffer is written at once (a failed write keeps the buffer and is
  // tried again with the next entry).
  void EntryBufferQueue(uint64_t offset_line, uint64_t offset_byte, std::string_view entry);
  // Appends the buffered entries, then rewrites the header. `lock` is false only for a caller
  // that already holds the index lock.
  kx::Error EntryBufferWrite(bool lock);
  // Flushes the index file to disk once its header moved since the last flush: from then on the
  // header on disk covers what SyncedPositions says.
  kx::Error Sync();

  kx::Error HeaderCreate();
  kx::Error HeaderRead();
  kx::Error HeaderWrite();
  kx::Result<std::string> HeaderToBytes() const;

  // The positions that the header in the file holds, as this record last read or wrote them:
  // everything up to them is indexed for good, and a later run resumes behind them. Any task may
  // ask, without the lock.
  struct TPositions {
    uint64_t Line = 0, Byte = 0;
  };
  TPositions WrittenPositions() const;
  // The positions of the header as last flushed to disk (by Sync), or as read by Init: what a
  // power cut cannot take back. Any task may ask, without the lock.
  TPositions SyncedPositions() const;
  // Called, under the index lock, after a batch of entries is appended and before the header
  // that counts them is written: the owner makes the lines they describe durable here. On an
  // error the header is not written, and the next batch's header counts the entries.
  std::function<kx::Error()> BeforeHeader;

  // The header as last read or written. Header.FilePath is what the file says; the writer itself
  // only ever opens FilePath, the path given to Init.
  TIndexHeader Header;
  std::string FilePath;
  int64_t EntryLength = 0;
  std::string EntryBuffer;
  uint64_t EntryBufferLineOffset = 0;
  uint64_t EntryBufferByteOffset = 0;
  int64_t EntryBufferLimit = 0;
  LogFunc CallbackLog;
  bool IsReady = false;

 private:
  void log(const std::string& text) const;
  kx::Error entry_buffer_write();
  void set_written(const TIndexHeader& h);

  bool staged_ = false;  // FilePath is the temporary file of InitWhole, not yet renamed
  // The cause of the last failed batch write, said once: the batch is tried again with every
  // entry queued behind it, and a full disk would otherwise fill the log line by line.
  std::string write_failure_;
  std::atomic<uint64_t> written_line_{0}, written_byte_{0};
  std::atomic<uint64_t> synced_line_{0}, synced_byte_{0};

  std::mutex mu_;
};

// Whether the file at `path` is a complete index of the data file whose status is `data`: a
// regular file whose header names `path`, `data_path` and `fields`, carries the stamp of a
// completed index that matches the data file's size and modification time, and whose length is
// that of the entries it counts. The error says what is wrong (also when the index is missing).
kx::Error IndexCheckComplete(const std::string& path, const std::string& data_path,
                             const std::vector<TIndexHeaderField>& fields,
                             const struct stat& data);

}  // namespace kx_index
