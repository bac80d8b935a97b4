#pragma once
// The native reader: follows one day's OSSEC JSON alert file while OSSEC appends to it. Once per
// poll interval it looks whether the file changed, reads the complete lines behind the position
// where it stopped, turns each into an Entry and hands it to its handler; after a pass that
// handled lines it hands over the final marker, on which the writers flush.
//
// A line without its line end yet (OSSEC still writing it) is held back until it is complete. A
// line longer than kLineMax with its line end is skipped and logged; NUL bytes in front of a line
// are dropped as padding. A missing file is waited for. The file is held open between passes:
// one replaced at the path is read to its end, then the new one from its start; one cut shorter
// than the position is read again from its start. Only a regular file is read, and it is opened
// without waiting, so a FIFO or device at the path is refused (and said once). A position from an
// earlier run holds only for the file that ends the line last indexed at that position.
//
// One task per reader. The reader's lock is held for a whole pass (the handler calls included)
// and by Stop and Close, so Stop waits for a running pass; a pass in progress also ends early,
// after its current batch of lines, when the daemon stops. A reader stopped alone (its day is
// closed) first reads its file to the end, for at most kDrainLimit: what OSSEC wrote since the
// last poll is still indexed and forwarded, and what is left unread even so is said. A pass with much to read decodes
// its lines ahead on a few helper tasks of its own, which end with the pass; the handler still
// sees every line in file order on the reader's task.
#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "cmd/hznindexd/common/interfaces.h"
#include "cmd/hznindexd/common/log.h"

namespace hznindexd_native {

// The longest line, line end included.
inline constexpr size_t kLineMax = 4 * 1024 * 1024;

// The complete lines of fd in front of byte `end`, newest first, each as read (without its line
// end and CR, NUL bytes in front of it dropped) with the position behind its line end; what
// follows the last line end before `end` is no line. `found` returns true to stop. Lines longer
// than kLineMax end the walk. Returns where the walk stopped, or none when it ran out.
std::optional<uint64_t> LinesBackward(int fd, uint64_t end,
                                      const std::function<bool(std::string_view line, uint64_t end)>& found);
// The most read from the alert file at a time.
inline constexpr size_t kReadChunk = 1024 * 1024;
// The longest a reader stopped alone goes on reading its file to the end.
inline constexpr auto kDrainLimit = std::chrono::seconds(2);
// A pass with at least this much to read decodes on helper tasks; a trickle does not pay for them.
inline constexpr uint64_t kParallelFrom = 256 * 1024;
// Helper tasks of such a pass, at most one fewer than the processors.
inline constexpr size_t kDecodeHelpersMax = 4;

class Decoder;

class Reader final : public hznindexd_common::Reader {
 public:
  Reader(std::string name, std::shared_ptr<hznindexd_common::Log> le, std::string path,
         std::chrono::milliseconds poll_interval);
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() override;

  void Close() override;
  std::string Name() const override { return name_; }
  void Offsets(uint64_t line, uint64_t byte, std::string last_line,
               hznindexd_common::IndexedLinesAfter indexed) override;
  kx::Error Start(std::shared_ptr<const hznindexd_common::Context> ctx,
                  hznindexd_common::FuncToHandler handler) override;
  void Stop(bool stopping) override;

 private:
  // A file is told apart by its device, inode and birth time: a removed file's inode number is
  // soon given to the next new file.
  struct FileId {
    uint64_t dev = 0, ino = 0;
    int64_t born_sec = 0;
    uint32_t born_nsec = 0;
    bool operator==(const FileId&) const = default;
  };
  struct FileFacts {
    FileId id;
    uint64_t size = 0;
    bool regular = false;
    bool operator==(const FileFacts&) const = default;
  };
  using Position = std::pair<uint64_t, uint64_t>;  // line, byte

  void read(std::shared_ptr<const hznindexd_common::Context> ctx,
            hznindexd_common::FuncToHandler handler);
  void pass(const hznindexd_common::Context& ctx, const hznindexd_common::FuncToHandler& handler);
  // Opens the file at the path when it is a regular file; a refusal is logged once.
  bool open_path();
  // Whether the open file ends with last_line_ at offset_byte_.
  bool holds_last_line(uint64_t size) const;
  // For a saved position that the open file does not end last_line_ at: where reading goes on
  // in this same file (last_line_ in front of the position, or a file that came back shorter and
  // still holds what was indexed), or none for another file.
  std::optional<uint64_t> find_saved_position(uint64_t size) const;
  void close_file();
  // Reads the lines behind offset_byte_ from fd, decoding on `helpers` tasks besides this one;
  // the line and byte counts of the pass come back.
  std::pair<uint64_t, uint64_t> read_lines(int fd, const hznindexd_common::Context& ctx,
                                           const hznindexd_common::FuncToHandler& handler,
                                           size_t helpers);
  bool ending(const hznindexd_common::Context& ctx) const {
    if (ctx.Done()) return true;
    if (!stop_requested_.load(std::memory_order_relaxed)) return false;
    return !drain_.load(std::memory_order_relaxed) ||
           std::chrono::steady_clock::now().time_since_epoch().count() >
               drain_until_.load(std::memory_order_relaxed);
  }
  // The last pass of a reader stopped alone, and what it leaves unread.
  void drain(const hznindexd_common::Context& ctx, const hznindexd_common::FuncToHandler& handler);
  void print(const std::string& message) const { le_->Print(message); }

  const std::string name_;
  const std::shared_ptr<hznindexd_common::Log> le_;
  const std::string path_;
  const std::chrono::milliseconds poll_interval_;

  std::mutex mu_;
  uint64_t offset_line_ = 0;  // lines passed so far
  uint64_t offset_byte_ = 0;  // where the next line starts
  std::optional<FileFacts> stat_last_;  // of the open file at its last pass
  // The file followed, held open from pass to pass: once another is put at the path, the rest
  // of this one is still read.
  int fd_ = -1;
  FileId fd_id_;
  bool opened_ = false;      // a file was opened since the start
  std::string last_line_;    // the line that ends at the saved position, until the first open
  hznindexd_common::IndexedLinesAfter indexed_;  // until the first open
  std::string open_refused_;  // why the path was last refused, said once
  bool drained_ = false;     // the last read reached the end of the file
  std::optional<Position> refused_;                   // the last refused position
  std::optional<Position> stalled_;  // the last line refused as not stored (logged once)
  bool held_ = false;                // this pass ended on a line refused as not stored
  bool retry_ = false;  // a refused line waits for the next pass, changed file or not
  // Two buffers: reading goes on in one while lines of the other are still being decoded.
  std::array<std::vector<char>, 2> bufs_;
  std::unique_ptr<Decoder> decoder_;  // its entries are reused pass after pass

  std::thread task_;
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> drain_{false};  // the stop asks for the file to be read to its end first
  // Until when, on the steady clock: a stop never waits long, whatever the file holds.
  std::atomic<std::chrono::steady_clock::rep> drain_until_{0};
};

}  // namespace hznindexd_native
