// The smaps parser and the breakdown of mappings by what they hold.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <sstream>
#include <string>

#include "breakdown.h"

namespace smaps {
namespace {

// One mapping in smaps form, with the figures the parser reads and some it skips.
std::string mapping(uint64_t start, uint64_t end, const char* perms, const std::string& path,
                    uint64_t clean_kb, uint64_t dirty_kb) {
  char head[128], figures[1024];
  // Addresses are padded to twelve digits, so 0x1000 is written as 000000001000. The inode is 0
  // for a mapping without a path and 12345 for one with any path, bracketed names such as [heap]
  // included.
  std::snprintf(head, sizeof head, "%012" PRIx64 "-%012" PRIx64 " %s 00000000 fe:00 %d", start, end,
                perms, path.empty() ? 0 : 12345);
  // The clean amount goes out as Shared_Clean and the dirty one as Private_Dirty, with Rss as
  // their sum and Pss as half of it. With 0 clean and 12 dirty that gives Rss 12 and Pss 6.
  // Pss_Dirty repeats the dirty amount, so a parser that added it to Private_Dirty would report 24
  // instead of 12.
  std::snprintf(figures, sizeof figures,
                "Size:               %8" PRIu64
                " kB\n"
                "Rss:                %8" PRIu64
                " kB\n"
                "Pss:                %8" PRIu64
                " kB\n"
                "Pss_Dirty:          %8" PRIu64
                " kB\n"
                "Shared_Clean:       %8" PRIu64
                " kB\n"
                "Shared_Dirty:              0 kB\n"
                "Private_Clean:             0 kB\n"
                "Private_Dirty:      %8" PRIu64
                " kB\n"
                "Swap:                      0 kB\n"
                "THPeligible:    0\n"
                "VmFlags: rd wr mr mw me ac \n",
                (end - start) / 1024, clean_kb + dirty_kb, (clean_kb + dirty_kb) / 2, dirty_kb,
                clean_kb, dirty_kb);
  // The path is joined on outside the fixed buffers, so that even one of 20000 characters reaches
  // the parser whole.
  return std::string(head) + (path.empty() ? "" : "      " + path) + "\n" + figures;
}

TEST(ParseSmaps, HeadersAndFigures) {
  // The text begins with a figure that has no mapping to belong to and ends with a line that is
  // neither header nor figure. Neither may add a mapping or change one, which leaves two.
  std::string text = "Rss: 99 kB\n" +  // before any mapping: ignored
                     mapping(0x1000, 0x3000, "r-xp", "/opt/my dir/prog (deleted)", 8, 0) +
                     mapping(0x7f0000000000, 0x7f0000004000, "rw-p", "", 0, 12) + "garbage\n";
  std::istringstream in(text);
  auto maps = ParseSmaps(in);
  ASSERT_EQ(maps.size(), 2u);
  EXPECT_EQ(maps[0].start, 0x1000u);
  EXPECT_EQ(maps[0].end, 0x3000u);
  EXPECT_EQ(maps[0].perms, "r-xp");
  // The path runs to the end of the header line, so its inner space and the " (deleted)" suffix
  // stay part of it.
  EXPECT_EQ(maps[0].path, "/opt/my dir/prog (deleted)");
  EXPECT_EQ(maps[0].rss_kb, 8u);
  EXPECT_EQ(maps[0].clean_kb, 8u);
  EXPECT_EQ(maps[0].dirty_kb, 0u);
  EXPECT_EQ(maps[1].path, "");
  EXPECT_EQ(maps[1].start, 0x7f0000000000u);
  EXPECT_EQ(maps[1].rss_kb, 12u);
  EXPECT_EQ(maps[1].pss_kb, 6u);
  EXPECT_EQ(maps[1].dirty_kb, 12u);
}

TEST(ParseSmaps, OverlongLineIsCut) {
  std::string text = mapping(0x1000, 0x2000, "r--p", "/" + std::string(20000, 'x'), 4, 0);
  std::istringstream in(text);
  auto maps = ParseSmaps(in);
  ASSERT_EQ(maps.size(), 1u);
  // The path shares its line with the addresses and the permissions, so after the cut it has to be
  // shorter than the limit itself.
  EXPECT_LT(maps[0].path.size(), kMaxLineBytes);
  // The cut-off rest of the header must not swallow the lines after it: the Rss line still counts
  // for this mapping.
  EXPECT_EQ(maps[0].rss_kb, 4u);
}

// A process laid out as a real one is: the program with its zero-filled data, a library, heap,
// two malloc arenas back to back, thread stacks below their guard pages, the main stack.
TEST(Classify, EachMappingByWhatItHolds) {
  // Offsets are given in multiples of the parser's own arena size, so that the second arena starts
  // exactly where the first one's reserve ends, and the first guard page where the second arena
  // ends.
  const uint64_t arena = kArenaBytes;
  const uint64_t a0 = 0x7f0000000000;  // arena boundary
  std::string text =
      mapping(0x555500000000, 0x555500010000, "r--p", "/usr/sbin/agent", 40, 0) +
      mapping(0x555500010000, 0x555500100000, "r-xp", "/usr/sbin/agent", 900, 0) +
      mapping(0x555500100000, 0x555500110000, "r--p", "/usr/sbin/agent", 8, 24) +
      mapping(0x555500110000, 0x555500112000, "rw-p", "/usr/sbin/agent", 0, 8) +
      mapping(0x555500112000, 0x555500120000, "rw-p", "", 0, 16) +  // the program's bss
      mapping(0x555501000000, 0x555501400000, "rw-p", "[heap]", 0, 300) +
      // Arena one, partly used, with its reserve; arena two right above it, fully used.
      mapping(a0, a0 + 0x200000, "rw-p", "", 0, 500) +
      mapping(a0 + 0x200000, a0 + arena, "---p", "", 0, 0) +
      mapping(a0 + arena, a0 + 2 * arena, "rw-p", "", 0, 100) +
      // Two thread stacks under guard pages: one named by its stack pointer, one not.
      mapping(a0 + 2 * arena, a0 + 2 * arena + 0x1000, "---p", "", 0, 0) +
      mapping(a0 + 2 * arena + 0x1000, a0 + 2 * arena + 0x801000, "rw-p", "", 0, 20) +
      mapping(a0 + 2 * arena + 0x801000, a0 + 2 * arena + 0x802000, "---p", "", 0, 0) +
      mapping(a0 + 2 * arena + 0x802000, a0 + 2 * arena + 0x1002000, "rw-p", "", 0, 12) +
      mapping(0x7f1000000000, 0x7f1000010000, "rw-p", "", 0, 64) +  // plain anonymous
      mapping(0x7f2000000000, 0x7f2000100000, "r-xp", "/usr/lib/x86_64-linux-gnu/libc.so.6", 1200,
              0) +
      mapping(0x7f2000100000, 0x7f2000104000, "r--p", "/usr/lib/x86_64-linux-gnu/libc.so.6", 0,
              16) +
      mapping(0x7f2000104000, 0x7f2000106000, "rw-p", "/usr/lib/x86_64-linux-gnu/libc.so.6", 0, 8) +
      mapping(0x7f2000106000, 0x7f2000110000, "rw-p", "", 0, 12) +  // libc's bss
      mapping(0x7f3000000000, 0x7f3000020000, "r--p", "/usr/lib/locale/C.utf8/LC_CTYPE", 128, 0) +
      mapping(0x7ffc00000000, 0x7ffc00021000, "rw-p", "[stack]", 0, 20) +
      mapping(0x7ffc00100000, 0x7ffc00102000, "r-xp", "[vdso]", 8, 0);
  std::istringstream in(text);
  // Each entry holds a thread id, a name and a stack pointer. The worker's pointer, 0x800000 above
  // the second arena's end, falls in the mapping from 0x1000 to 0x801000, which therefore takes
  // the name "worker (7)". The stack from 0x802000 has no entry here and can be told only by the
  // guard page right below it. The agent's pointer lies inside [stack], which keeps its own kind
  // and name.
  std::vector<ThreadStack> stacks = {{7, "worker", a0 + 2 * arena + 0x800000},
                                     {1, "agent", 0x7ffc00020000}};
  // The program's path separates its own mappings from those of libraries; the items then carry
  // just the last part of it, "agent".
  auto items = Classify(ParseSmaps(in), "/usr/sbin/agent", stacks);

  struct Want {
    Kind kind;
    std::string name;
    uint64_t rss_kb, dirty_kb;
    int mappings;
  };
  // Mappings of one kind and name are summed. The program's read-only 72 kB are 40 clean from the
  // first mapping plus 8 clean and 24 dirty from the third. Its data are 8 kB from the file and 16
  // from the nameless mapping right above, and libc's 20 kB come from 8 and 12 in the same way.
  // The first arena's reserve is not counted with the arenas: with the two guards and the plain
  // mapping it makes the four anonymous ones.
  const Want want[] = {
      {Kind::kLibCode, "libc.so.6", 1200, 0, 1},
      {Kind::kOwnCode, "agent", 900, 0, 1},
      {Kind::kArena, "arenas", 600, 600, 2},
      {Kind::kHeap, "[heap]", 300, 300, 1},
      {Kind::kFile, "/usr/lib/locale/C.utf8/LC_CTYPE", 128, 0, 1},
      {Kind::kAnon, "anonymous", 64, 64, 4},  // the guards and the reserve hold nothing
      {Kind::kOwnReadOnly, "agent", 72, 24, 2},
      {Kind::kOwnData, "agent", 24, 24, 2},
      {Kind::kThreadStack, "worker (7)", 20, 20, 1},
      {Kind::kMainStack, "[stack]", 20, 20, 1},
      {Kind::kLibData, "libc.so.6", 20, 20, 2},
      {Kind::kLibReadOnly, "libc.so.6", 16, 16, 1},
      {Kind::kThreadStack, "stack by its guard page", 12, 12, 1},
      {Kind::kKernel, "[vdso]", 8, 0, 1},
  };
  // Each wanted pair of kind and name is different, so an equal count together with a hit for each
  // row also rules out extra items.
  ASSERT_EQ(items.size(), std::size(want));
  for (const Want& w : want) {
    SCOPED_TRACE(std::string(KindName(w.kind)) + " " + w.name);
    // The rows above are not in the order of the result, and "libc.so.6" occurs under three kinds,
    // so an item is looked up by kind and name together.
    auto it = std::find_if(items.begin(), items.end(),
                           [&](const Item& i) { return i.kind == w.kind && i.name == w.name; });
    ASSERT_NE(it, items.end());
    EXPECT_EQ(it->rss_kb, w.rss_kb);
    EXPECT_EQ(it->dirty_kb, w.dirty_kb);
    EXPECT_EQ(it->clean_kb, w.rss_kb - w.dirty_kb);
    EXPECT_EQ(it->mappings, w.mappings);
  }
  // Items come largest first by resident size. Equal neighbours are allowed, as three of them have
  // 20 kB.
  for (size_t i = 1; i < items.size(); ++i) EXPECT_GE(items[i - 1].rss_kb, items[i].rss_kb);

  std::ostringstream out;
  Render(items, out);
  EXPECT_THAT(out.str(), ::testing::HasSubstr("malloc arenas"));
  EXPECT_THAT(out.str(), ::testing::HasSubstr("worker (7)"));
}

}  // namespace
}  // namespace smaps
