// The resend spool: batches that could not be delivered are appended to files named by their
// creation time, one JSON sample per line; a resender per directory reads them back newest first
// and delivers them in chunks. Format, naming and crash rules: SPOOL.md beside this file.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/loop.h"
#include "base/periodic.h"
#include "base/status.h"
#include "base/ttl_cache.h"
#include "cache/delivery_env.h"
#include "cache/sender.h"
#include "define/metric_value.h"

namespace agent::cache {

// Write state of one spool file name.
enum FileOperate : bool { UnLock = false, Lock = true };

struct FileStateLock {
  FileOperate IsWriting = UnLock;
  std::string FileName;
};

// Records per resend request.
inline constexpr size_t kResendChunk = 1000;
// Upper bound in seconds of the pause between resent chunks and files (5 / 0.15).
inline constexpr int64_t kResendPause = 33;

// The spool files of both directories: the writer side, the write state of each file name, and
// the listing and deletion that the resenders share.
class Spool {
 public:
  explicit Spool(DeliveryEnv env = {});

  // --- writer side; called by the batcher only, one call at a time ---

  // Appends batch to the current spool file of dir. A batch for which no file can be chosen, or
  // for a directory that its group or others may write to, is dropped with one ERROR line giving
  // the number of samples lost.
  void startToStore(const std::string& dir, const std::vector<define::MetricValue>& batch);
  // Appends one line per record to path (created when missing), marking the file as being
  // written meanwhile. Errors are logged, naming the record that failed.
  void StoreThroughBuff(const std::string& path, const std::vector<define::MetricValue>& records);
  // Creation time of the newest spool file this process created (either directory); 0 before.
  int64_t storeTimeStamp() const { return storeTimeStamp_.load(); }
  // Batches handed to startToStore so far (either directory).
  uint64_t Stores() const { return stores_.load(); }

  // --- write state shared by writer and resenders; thread-safe ---
  void ModifyFileState(const std::string& name, FileOperate op);
  FileOperate GetFileState(const std::string& name);

  // --- shared by the resenders; thread-safe ---

  // Eligible file names of dir at time t, ascending; deletes files past retention as it goes.
  // *entries (when given) is the number of directory entries seen, eligible or not.
  std::vector<int64_t> getFileNameArr(int64_t t, const std::string& dir, size_t* entries = nullptr);
  // Deletes a resent file whose first `delivered` bytes were delivered, unless its name is
  // marked as being written or it has grown since (then it stays, to be resent whole later). A
  // file already gone counts as deleted. The error says why the file is still there.
  base::Status RemoveDelivered(const std::string& path, off_t delivered);

  const DeliveryEnv& env() const { return env_; }

 private:
  // Marks a name as being written for as long as it lives; Set moves the mark to another name.
  class WriteMark {
   public:
    explicit WriteMark(Spool& s) : s_(s) {}
    ~WriteMark() { Set(""); }
    WriteMark(const WriteMark&) = delete;
    WriteMark& operator=(const WriteMark&) = delete;
    void Set(const std::string& name);

   private:
    Spool& s_;
    std::string name_;
  };

  // The name of the file of dir to append to, marked through mark before it is settled on;
  // empty when none could be chosen.
  std::string getDataFileName(const std::string& dir, WriteMark& mark);
  // Appends the records' lines to path; the caller holds the file's mark.
  void append(const std::string& path, const std::vector<define::MetricValue>& records);

  DeliveryEnv env_;
  std::atomic<int64_t> storeTimeStamp_{0};
  std::atomic<uint64_t> stores_{0};
  base::TtlCache<std::string, FileStateLock> fileStateMap_;  // FileStateMap
};

// The resender of one spool directory: a round one second after the previous one ended, sending
// the eligible files newest first.
class Resender {
 public:
  // dir's records go to the transfer service of path. spool must outlive the resender.
  Resender(Spool& spool, std::string dir, Path path);
  // Stops the rounds; a round under way is asked to end and waited for.
  ~Resender();
  Resender(const Resender&) = delete;
  Resender& operator=(const Resender&) = delete;

  // Starts the rounds: timers on loop, each round on pool, the first one second from now and
  // each next one a second after the previous one ended. While the directory was empty at the
  // last look and nothing was spooled since, a round is skipped on the loop without a look (one
  // look a minute at most is skipped so: files put there by hand are found within a minute).
  void FillPointTimer(base::Loop& loop, base::Executor& pool);
  // One round over the directory (what the task runs every second). True when the directory
  // had no entry at all.
  bool resendRound(std::stop_token stop = {});
  // Resends one file; true when every record was delivered and the file deleted.
  bool ReadThroughBuff(const std::string& path, std::stop_token stop = {});
  // Up to three attempts for one chunk. True when delivered.
  bool sendData(const std::vector<define::MetricValue>& chunk, std::stop_token stop = {});
  // Keeps retrying the chunk of file path until it is delivered (true), or until newer data
  // became eligible in this directory or path was deleted by the retention rule (false).
  bool persistentSend(const std::vector<define::MetricValue>& chunk, int64_t bound,
                      const std::string& path, std::stop_token stop = {});
  // True when the newest eligible file of this directory differs from LatestFileName (the
  // listing also applies the retention rule).
  bool checkLatestFileChange();
  // The newest eligible file name seen by this resender's latest round.
  int64_t LatestFileName() const { return latestFileName_.load(); }
  const std::string& dir() const { return dir_; }

 private:
  // A random pause of up to boundSeconds - 1, and at least as long as the resend rate bound
  // asks after `delivered` records.
  bool pause(int64_t boundSeconds, std::stop_token stop, size_t delivered = 0);

  Spool& spool_;
  const DeliveryEnv& env_;
  const std::string dir_;
  const Path path_;
  std::atomic<int64_t> latestFileName_{0};
  // What the rounds know of the directory: empty at the last look, the spool's store count and
  // the monotonic time then. On the loop, or in the round the loop waits for.
  struct LastLook {
    bool empty = false;
    uint64_t stores = 0;
    base::Clock::SteadyPoint at{};
  } last_;
  std::unique_ptr<base::Periodic> rounds_;
};

}  // namespace agent::cache
