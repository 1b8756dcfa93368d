// The kernel-log position file "kernel.record": the Unix time of the last kernel line handled, as
// decimal text without a line end, so that a restart does not report older lines again.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>

#include "base/status.h"

namespace agent::klog {

inline constexpr char kKernelRecordName[] = "kernel.record";
// The most of the file a read looks at: the number is at its start, and whatever follows a
// blank is never needed.
inline constexpr size_t kMaxRecordBytes = 4096;

// The position file of a log directory: logDir + "/kernel.record", in "log" (the logger's
// directory) when logDir is empty, never in "/".
std::string KernelRecordPath(const std::string& logDir);
inline constexpr int kReadRecord = 0;
inline constexpr int kWriteRecord = 1;

// Mode kReadRecord: the number before the first blank of the file at path (of its first
// kMaxRecordBytes; a link in the file's place is not followed). A file that cannot
// be read, or is empty, gives 0 (with the read error; none when empty) after an ERROR line; a
// text that is no number gives 0 and the error after an ERROR line. Mode kWriteRecord: writes
// value through writeDateToFile and returns it. Any other mode fails with "bad option".
base::Result<int64_t> readOrWriteData(int64_t value, int mode, const std::string& path);

// Replaces the file at path with text: written to path + ".tmp" (mode 0644, never through a
// link) and renamed over path, so that a reader or a crash never sees a torn or mixed number. A
// failure is logged at ERROR ("[sys][WriteDataToFile]...") and returned; nothing is left half
// written.
base::Status writeDateToFile(const std::string& path, const std::string& text);

// The position as the watcher keeps it: Set for every kernel line handled (cheap),
// Flush to write the latest value when it changed since the last write. Calling Flush at most
// once a second while WaitPending says there is something to write, and at exit, keeps the file
// current without a write per line and without waking while the log is quiet. Thread-safe.
class KernelRecord {
 public:
  // Reads path (mode kReadRecord) and writes there from now on. 0 when it cannot be read.
  int64_t Load(const std::string& path);
  // Called by one task only (the watcher).
  void Set(int64_t last) {
    value_.store(last, std::memory_order_relaxed);
    const uint64_t before = sets_.load(std::memory_order_relaxed);
    sets_.store(before + 1, std::memory_order_release);
    // Only a record with nothing pending can have a flusher waiting in WaitPending: a line of a
    // busy log costs no lock.
    if (before != written_.load()) return;
    std::lock_guard lock(waitMu_);
    pendingCv_.notify_all();
  }
  // Blocks until a value was set that is not written yet (at once when one is), or until stop
  // is requested; false on stop.
  bool WaitPending(std::stop_token stop);
  // Writes the latest value if one was set since the last successful write (nothing before
  // Load). A failure logs "[sys][CollectKernelLog] Save log time failed,error: ..." and is
  // tried again by the next Flush.
  void Flush();

 private:
  std::atomic<int64_t> value_{0};
  std::atomic<uint64_t> sets_{0};
  std::mutex mu_;  // guards path_, and serialises the writes
  std::string path_;
  std::atomic<uint64_t> written_{0};  // sets_ at the last write
  std::mutex waitMu_;
  std::condition_variable_any pendingCv_;
};

}  // namespace agent::klog
