// The resident set of one process split by what each mapping holds: the program's own code and
// data, each shared library's, the heap, malloc arenas, thread stacks, other anonymous memory.
// A parser over smaps text beside the classification; main.cc reads a live process.
#pragma once

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace smaps {

// One mapping of smaps: its header and the kB figures the breakdown uses.
struct Mapping {
  uint64_t start = 0;
  uint64_t end = 0;
  std::string perms;  // "r-xp", "rw-p", "---p", ...
  std::string path;   // "" for anonymous memory; "[heap]", "[stack]", a file path otherwise
  uint64_t rss_kb = 0;
  uint64_t pss_kb = 0;
  uint64_t clean_kb = 0;  // Shared_Clean + Private_Clean
  uint64_t dirty_kb = 0;  // Shared_Dirty + Private_Dirty
  uint64_t swap_kb = 0;
};

// Longest smaps line taken whole; a longer one (a file name past any real path) is cut there.
inline constexpr size_t kMaxLineBytes = 8192;

// Mappings in the order of the text. Lines that are neither a mapping header nor a known figure
// are skipped, and figures before the first header are ignored.
std::vector<Mapping> ParseSmaps(std::istream& in);

// Where a thread's stack pointer was when it was read, for naming the stacks.
struct ThreadStack {
  int tid = 0;
  std::string name;
  uint64_t sp = 0;
};

enum class Kind {
  kOwnCode,
  kOwnReadOnly,
  kOwnData,
  kLibCode,
  kLibReadOnly,
  kLibData,
  kHeap,
  kArena,
  kMainStack,
  kThreadStack,
  kAnon,
  kFile,
  kKernel,
};
const char* KindName(Kind kind);

// The mappings of one kind and name summed.
struct Item {
  Kind kind = Kind::kAnon;
  std::string name;
  int mappings = 0;
  uint64_t rss_kb = 0;
  uint64_t pss_kb = 0;
  uint64_t clean_kb = 0;
  uint64_t dirty_kb = 0;
  uint64_t swap_kb = 0;
};

// Malloc arenas of threads other than the main one are reserved as aligned blocks of this size.
inline constexpr uint64_t kArenaBytes = 64ull << 20;

// Sums the mappings by kind and name. <exe> is the program's path (its mappings are "own");
// a file whose name holds ".so" is a library, any other file a file. An anonymous mapping that
// holds a thread's stack pointer is that thread's stack; without one, a writable anonymous mapping
// right above an inaccessible one (the guard page) is a stack too, and a writable one that starts
// on an arena boundary and ends, with the inaccessible reserve after it, one arena further is an
// arena. Items come largest Rss first.
std::vector<Item> Classify(const std::vector<Mapping>& maps, const std::string& exe,
                           const std::vector<ThreadStack>& stacks);

// The summary by kind, then every item with resident memory, as aligned text.
void Render(const std::vector<Item>& items, std::ostream& out);

}  // namespace smaps
