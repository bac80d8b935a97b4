#pragma once
// Opens a data file of alert lines, plain or gzip-compressed, as a line scanner. Lines split at
// LF, a CR right before the LF is dropped, and a line must fit into 65,536 bytes with its line
// end: a longer line ends the scan as if the file ended there, and Err tells why.
//
// A compressed file is inflated on a task of its own that feeds the scanner through a socket
// pair, so decompression overlaps whatever the caller does with each line. One TDataScanner is
// used by one task; separate scanners are independent.
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "kx/error.h"
#include "kx/scanner.h"

namespace hzn_index_common {

class TDataScanner {
 public:
  TDataScanner(const TDataScanner&) = delete;
  TDataScanner& operator=(const TDataScanner&) = delete;
  ~TDataScanner();

  // Advances to the next line; false at the end of the data, on an over-long line or on a read
  // or decompression error.
  bool Scan() { return scanner_->Scan(); }
  // The current line without its line end, valid until the next Scan.
  std::string_view Text() const { return scanner_->Text(); }
  // Empty after a normal end; else the scanner's error (kx::kErrTooLong, a read error) or the
  // gzip reader's ("unexpected EOF" for a cut file, "gzip: invalid checksum", ...).
  kx::Error Err() const;

  // Ends the gzip reader's task and closes the file. Safe to call more than once.
  void Close();

 private:
  friend kx::Result<std::unique_ptr<TDataScanner>> ScannerGen(const std::string& path);
  friend kx::Result<std::unique_ptr<TDataScanner>> GZScannerGen(const std::string& path);
  struct TGzipReader;
  TDataScanner();

  int file_ = -1;     // the data file
  int scan_fd_ = -1;  // what the scanner reads: the file itself, or the reader's socket end
  std::unique_ptr<TGzipReader> gz_;
  std::unique_ptr<kx::LineScanner> scanner_;
};

// Opens a plain data file read-only. The error is the open error ("open <path>: <reason>").
kx::Result<std::unique_ptr<TDataScanner>> ScannerGen(const std::string& path);
// Opens a gzip-compressed data file. Besides the open error, a file that does not begin with a
// gzip header fails here: "EOF" for an empty file, "unexpected EOF" for one cut inside its
// header, "gzip: invalid header" otherwise. Members written one after another read as one text.
kx::Result<std::unique_ptr<TDataScanner>> GZScannerGen(const std::string& path);

}  // namespace hzn_index_common
