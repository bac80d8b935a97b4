#pragma once
// Opens a data file of alert lines, plain or gzip-compressed, as a line scanner. Lines split at
// LF, a CR right before the LF is dropped, and a line must fit into 65,536 bytes with its line
// end: a longer line is skipped and costs only itself; a batch notes where such a line lay and
// how many bytes it held, so that the line and byte counts of a caller stay those of the file.
// Only a regular file is opened, without waiting on a FIFO or device found at the path.
//
// Lines come one at a time (Scan, Text) or in runs of whole lines read in one go (ScanBatch), for
// a caller that hands runs of lines to other tasks. A compressed file is inflated and split into
// runs on a task of its own, a few runs ahead, so decompression overlaps whatever the caller does
// with the lines. One TDataScanner is used by one task; separate scanners are independent.
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kx/error.h"
#include "kx/scanner.h"

namespace hzn_index_common {

// A line longer than the limit, skipped.
struct TLongLine {
  size_t Before = 0;   // it lay right before Lines[Before] (Lines.size(): after the last line)
  uint64_t Bytes = 0;  // its bytes as read, its line end included
};

// A run of whole lines in one buffer. The views stay valid while the batch lives, also when the
// batch is moved; the next ScanBatch with the batch replaces them.
struct TLineBatch {
  std::vector<std::string_view> Lines;  // each without its line end
  std::vector<TLongLine> Long;          // the over-long lines among them, in file order

  std::unique_ptr<char[]> Buf;  // the bytes as read, filled by the scanner
};

class TDataScanner {
 public:
  TDataScanner(const TDataScanner&) = delete;
  TDataScanner& operator=(const TDataScanner&) = delete;
  ~TDataScanner();

  // Advances to the next line, passing over-long ones; false at the end of the data or on a read
  // or decompression error.
  bool Scan();
  // The current line without its line end, valid until the next Scan.
  std::string_view Text() const { return text_; }

  // Fills `batch` with the next run of at least one line or over-long line; what it held before
  // is taken back for reuse. False, with the batch empty, at the end of the data or after an
  // error. Not to be mixed with Scan.
  bool ScanBatch(TLineBatch& batch);

  // Empty after a normal end; else the read error ("read: <reason>") or the gzip reader's
  // ("unexpected EOF" for a cut file, "gzip: invalid checksum", "flate: corrupt input", ...). A
  // caller that stops at a false Scan or ScanBatch asks here whether the data ended or broke.
  kx::Error Err() const;
  // For a compressed file that ended normally: the bytes after its last whole member that begin
  // no member (trailing garbage, zero padding), passed over as gzip -d passes them over; 0 when
  // there were none. A caller says them, as gzip warns of them.
  uint64_t Trailing() const;

  // The file's status when it was opened.
  const struct stat& Stat() const;

  // Ends the gzip reader's task and closes the file. Safe to call more than once.
  void Close();

  struct TSource;

 private:
  friend kx::Result<std::unique_ptr<TDataScanner>> ScannerGen(const std::string& path);
  friend kx::Result<std::unique_ptr<TDataScanner>> GZScannerGen(const std::string& path);
  TDataScanner();

  std::unique_ptr<TSource> source_;
  TLineBatch current_;  // Scan's run of lines
  size_t next_ = 0;     // Scan's next line in current_
  std::string_view text_;
};

// Opens a plain data file read-only. The error is the open error ("open <path>: <reason>", also
// "open <path>: not a regular file").
kx::Result<std::unique_ptr<TDataScanner>> ScannerGen(const std::string& path);
// Opens a gzip-compressed data file. Besides the open error, a file that does not begin with a
// gzip header fails here: "EOF" for an empty file, "unexpected EOF" for one cut inside its
// header, "gzip: invalid header" otherwise. Members written one after another read as one text;
// bytes after a whole member that do not begin with the gzip magic end it (Trailing), while a
// member that begins and breaks off is "unexpected EOF" as any cut member is.
kx::Result<std::unique_ptr<TDataScanner>> GZScannerGen(const std::string& path);

}  // namespace hzn_index_common
