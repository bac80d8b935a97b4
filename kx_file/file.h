#pragma once
// The toolset's file layer: existence and emptiness tests, whole-file reads as bytes or lines,
// and whole-file writes. A whole-file write of a regular file goes to a temporary file in the
// same directory that is then renamed over the target (keeping its mode, owner, POSIX ACL and
// other extended attributes), so a failed write never leaves a truncated file; a link stays a
// link. Written in place instead, as they cannot be replaced: kernel settings (/proc/sys, /sys),
// devices and pipes, files with several names, and files whose owner, extended attributes or
// directory this process may not recreate. Only an in-place write that fails puts the last
// backup back. Every descriptor is opened close-on-exec. The functions keep no state but the
// backup settings and may run from several tasks at once; two tasks writing one file are not
// coordinated.
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kx/error.h"

namespace kx_file {

// An open descriptor, closed when the holder goes.
class TFd {
 public:
  explicit TFd(int fd = -1) : fd_(fd) {}
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  ~TFd();
  int get() const { return fd_; }
  // Hands the descriptor over to the caller.
  int release();
  // Closes now and reports the close error (a full or failing disk may only show here).
  int close();

 private:
  int fd_;
};

// False only when the path does not exist; any other outcome of the status query is true. A
// query that fails for another reason (no permission, a link loop, an I/O error) tells nothing,
// and taking it for "missing" would let a caller write defaults over a file it cannot see; a
// caller that must tell the cases apart, or say why, asks FileExistsChecked.
bool FileExists(const std::string& path);
// True when the status query finds the path, false when the path does not exist; any other
// failure of the query ("stat <path>: <reason>", a path below a regular file among them) is
// returned as the error.
kx::Result<bool> FileExistsChecked(const std::string& path);
// True when the path leads to a regular file (links followed).
bool FileIsRegular(const std::string& path);
// True when the path leads to a regular file that opens for reading and whose size is 0.
bool FileIsEmpty(const std::string& path);
// The most bytes a whole-file read takes when its caller names no bound: far above any settings
// file, template or host file read here, and small enough that a huge or endless file planted at
// a path cannot exhaust memory. A caller whose files may be larger (the firewall lists) names its
// own bound.
inline constexpr size_t kDefaultReadMax = size_t{64} << 20;

// Every read below takes a regular file only ("open <path>: not a regular file" otherwise, links
// followed), never waits on a FIFO or device found at the path, and refuses a file of more than
// `max` bytes ("read <path>: larger than <max> bytes"; 0: kDefaultReadMax) without reading it all.
kx::Result<std::string> FileReadBytes(const std::string& path, size_t max = kDefaultReadMax);
kx::Result<std::string> FileReadString(const std::string& path, size_t max = kDefaultReadMax);
// FileReadBytes where `st` receives the file's status when given.
kx::Result<std::string> FileReadRegular(const std::string& path, struct stat* st = nullptr,
                                        size_t max = kDefaultReadMax);
// FileReadRegular that never follows a link at the path ("open <path>: too many levels of
// symbolic links"), for a file the program keeps in its own directory.
kx::Result<std::string> FileReadNoFollow(const std::string& path, size_t max = kDefaultReadMax);
// Opens a file for reading only when it is a regular file, in the same way as FileReadRegular,
// for a caller that reads it in parts (and so holds no more of it at once than it chooses); `st`
// receives its status when given. The caller closes the descriptor.
kx::Result<int> FileOpenRegular(const std::string& path, struct stat* st = nullptr);
// Reads a regular file as FileReadRegular does (bounded by `max`, 0: kDefaultReadMax) into a file
// of its own in memory, which is then sealed: no one, this process included, can change, grow or
// shrink it. It is for a library that maps a file given by its path (hand it /proc/self/fd/<n>):
// a map of the file at the path dies of SIGBUS when someone cuts that file while it is used, a map
// of the sealed copy never does. A file that changed while it was read is refused ("read <path>:
// changed while read"): its copy would be of no version of it. `st` receives the status of the
// file as it was opened. Close-on-exec; the caller closes the descriptor.
kx::Result<int> FileReadSealed(const std::string& path, struct stat* st = nullptr,
                               size_t max = kDefaultReadMax);
// Opens `path` with the open(2) `flags` (the access mode and O_CREAT, O_APPEND, O_TRUNC, O_EXCL,
// O_NOFOLLOW as the caller needs) and `mode` for a file it creates, for a caller that reads or
// writes a file in parts: a log, an index, a staged file. A file it creates gets `mode` exactly,
// whatever the file-creation mask; an existing file keeps its own. Only a regular file is opened; a FIFO,
// device or directory at the path is refused ("open <path>: not a regular file") without waiting
// on it or writing to it. Close-on-exec; the caller closes the descriptor.
kx::Result<int> FileOpen(const std::string& path, int flags, mode_t mode);
// Opens a directory (O_RDONLY | O_DIRECTORY, close-on-exec, plus `flags` such as O_NOFOLLOW) for a
// caller that locks or syncs it or opens entries relative to it; the caller closes it.
kx::Result<int> DirOpen(const std::string& dir, int flags = 0);
// Takes the exclusive lock (flock) of the open file or directory `fd`, named `path` in errors, for
// as long as the descriptor stays open: a lock that several runs of a program take keeps them
// apart, and it goes with its process however that ends. Another holder is waited for, at most
// `wait` (zero: one try); on_wait, when given, is called once when the lock is not free at once.
// True when taken, false when the holder kept it for the whole wait; any other failure is the
// error ("lock <path>: <reason>"). The lock is advisory: it keeps apart only those who take it.
// A program that ends on a signal it watches through a descriptor (a signalfd) gives it as
// `cancel_fd`: the wait then ends as soon as that descriptor is readable, and false comes back as
// well (nothing is read from it), so that the caller's own check of its signal says why.
kx::Result<bool> FileLock(int fd, const std::string& path, std::chrono::milliseconds wait,
                          const std::function<void()>& on_wait = {}, int cancel_fd = -1);
// Lines of at most 65,536 bytes with their line end; on a longer line the lines before it come
// back together with the scanner's error. A file of more than `max` bytes is refused as above,
// with no lines.
kx::Result<std::vector<std::string>> FileReadStrings(const std::string& path,
                                                     size_t max = kDefaultReadMax);

// The mode of a file that the text writers below create: settings, lists and host facts that are
// no secret, never writable by group or others whatever the file-creation mask.
inline constexpr mode_t kTextFileMode = 0644;

// Whole-file writes of texts, concatenated as they are (callers end lines themselves); a file
// they create gets kTextFileMode.
kx::Error _file_write_strings(const std::vector<std::string>& texts, const std::string& path,
                              bool allow_empty, bool join_newline, bool backup);
kx::Error FileWriteString(const std::string& text, const std::string& path, bool allow_empty);
kx::Error FileWriteStringNoBackup(const std::string& text, const std::string& path,
                                  bool allow_empty);
kx::Error FileWriteStrings(const std::vector<std::string>& texts, const std::string& path);
// Whole-file write of bytes; `mode` is the mode of a new file (exactly, whatever the
// file-creation mask), an existing file keeps its own.
kx::Error FileWriteBytes(const std::string& path, std::string_view data, mode_t mode);
// Places a new regular file with `data` and exactly `mode` at the path, for
// a file that is written and then handed to a helper by its path: it is written beside the path
// and renamed over whatever entry is there, so a link, FIFO or device planted at the path is
// replaced, never written through or waited on. A directory at the path is an error ("open
// <path>: is a directory"). No backup is made; a failed write leaves the old entry as it was.
kx::Error FileWriteNew(const std::string& path, std::string_view data, mode_t mode);

// mkdir -p, one level at a time, where every directory it makes gets exactly `mode`, whatever the
// file-creation mask; an error when a level cannot be made or the result is not a directory.
kx::Error MkdirAll(const std::string& dir, mode_t mode);

// A directory that group or others may write lets them put links, FIFOs and files of their own
// where a program of root's opens its files, and replace what it wrote. DirCheck tells: "<dir>
// is writable by group or others" as the error; a directory that is missing passes (its maker
// gives it a mode), and a status query that fails otherwise is its error.
kx::Error DirCheck(const std::string& dir);
// DirCheck that mends rather than refuses: the write bits of group and others are taken off the
// directory (links followed, as a product tree may be moved behind one). The text says what was
// done ("<dir> was writable by group or others (mode 0777), made 0755"), empty when nothing was;
// the error says why a directory that needs it could not be mended.
kx::Result<std::string> DirMend(const std::string& dir);

// Brings an existing file to at most `mode`: the bits `mode` lacks are taken off it, none added
// (a file made narrower by hand stays so). Opened as FileOpen does with O_NOFOLLOW, so a link,
// FIFO or device at the path is refused and never changed. True when the mode changed; false
// when it was narrow enough or no file is there.
kx::Result<bool> FileNarrowMode(const std::string& path, mode_t mode);
// Makes way for a file this process keeps at `path` in its own directory: whatever stands there
// and is not a regular file of this process's user with one name (a link, dangling or not, a FIFO,
// device or socket, a file of another user, a file with several names) is removed, unfollowed. A
// directory there is the error ("open <path>: is a directory"). The text names what was removed
// ("a symbolic link", "a FIFO", "a file of uid 1000", ...), empty when nothing was.
kx::Result<std::string> FileClearForeign(const std::string& path);

// Backups: off unless a root and keep count are set (no program of the system sets them). The
// backups of /a/b lie in <root>/a/b/, named b.YYYYMMDDhhmmss (local time); with no root set,
// reverting looks in /var/vsr/rbc/a/b/.
void SetBackup(const std::string& root, int keep);
// The new backup's path; empty with backups off.
kx::Result<std::string> FileBackupCreate(const std::string& path);
// Keeps only the newest keep-count entries of a backup directory.
void _file_backup_cleanup(const std::string& dir);
// The backups of a file, oldest first.
kx::Result<std::vector<std::string>> FileBackupsGet(const std::string& path);
// Puts the newest backup that can be copied back over the file.
kx::Error FileRevert(const std::string& path);
kx::Error _file_copy(const std::string& from, const std::string& to);

}  // namespace kx_file
