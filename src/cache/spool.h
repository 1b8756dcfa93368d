// The resend spool: batches that could not be delivered are appended to files named by their
// creation time, one JSON sample per line; a resender per directory reads them back newest first
// and delivers them in chunks. Format, naming and crash rules: SPOOL.md beside this file.
#pragma once

#include <atomic>
#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "cache/delivery_env.h"
#include "cache/ttl_cache.h"
#include "define/metric_value.h"
#include "define/tasks.h"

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

class Spool {
 public:
  explicit Spool(DeliveryEnv env = {});

  // --- writer side; called by the batcher only, one call at a time ---

  // Appends batch to the current spool file of dir. A batch for which no file can be chosen is
  // dropped with one ERROR line giving the number of samples lost.
  void startToStore(const std::string& dir, const std::vector<define::MetricValue>& batch);
  // The name of the file of dir to append to; empty when none could be chosen.
  std::string getDataFileName(const std::string& dir);
  // Appends one line per record to path (created when missing). Errors are logged.
  void StoreThroughBuff(const std::string& path, const std::vector<define::MetricValue>& records);
  // Creation time of the newest spool file this process created (either directory); 0 before.
  int64_t storeTimeStamp() const { return storeTimeStamp_.load(); }

  // --- write state shared by writer and resenders; thread-safe ---
  void ModifyFileState(const std::string& name, FileOperate op);
  FileOperate GetFileState(const std::string& name);

  // --- resender side ---

  // Starts the resender task of dir in tasks: a round one second after the previous one ended.
  // gray selects the gray transfer service for this directory's records.
  void FillPointTimmer(const std::string& dir, bool gray, define::TaskGroup& tasks);
  // One resender round over dir (what the task runs every second).
  void resendRound(const std::string& dir, bool gray, std::stop_token stop = {});
  // Eligible file names of dir at time t, ascending; deletes files past retention as it goes.
  std::vector<int64_t> getFileNameArr(int64_t t, const std::string& dir);
  // Resends one file; true when every record was delivered and the file deleted.
  bool ReadThroughBuff(const std::string& path, const std::string& tag, std::stop_token stop = {});
  // Up to three attempts for one chunk; tag "gray" selects the gray service. True when delivered.
  bool sendData(const std::vector<define::MetricValue>& chunk, const std::string& tag,
                std::stop_token stop = {});
  // Keeps retrying chunk until it is delivered (true) or newer data became eligible (false).
  bool persistentSend(const std::vector<define::MetricValue>& chunk, const std::string& tag,
                      int64_t bound, std::stop_token stop = {});
  // True when the newest eligible file of resend.datadir differs from LatestFileName.
  bool checkLatestFileChange();
  int64_t LatestFileName() const { return latestFileName_.load(); }

 private:
  bool pause(int64_t boundSeconds, std::stop_token stop);

  DeliveryEnv env_;
  std::atomic<int64_t> storeTimeStamp_{0};
  std::atomic<int64_t> latestFileName_{0};
  TtlCache<std::string, FileStateLock> fileStateMap_;  // FileStateMap
};

}  // namespace agent::cache
