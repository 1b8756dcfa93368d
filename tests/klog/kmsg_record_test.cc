// Kernel record lines: priorities and facilities, continuation lines, escaped bytes, messages
// holding ';' and ',', prefix fields the kernel may add, truncated and garbled records.
#include "klog/kmsg_record.h"

#include <gtest/gtest.h>

#include <string>

namespace agent::klog {
namespace {

TEST(ParseKmsgLine, RecordsContinuationsAndGarbledLines) {
  struct Case {
    const char* line;
    KmsgLine kind;
    int facility = 0, level = 0;
    uint64_t sequence = 0;
    int64_t micros = 0;
    const char* message = "";
  };
  const Case cases[] = {
      {"6,339,5140900,-;NET: Registered protocol family 10", KmsgLine::kRecord, 0, 6, 339, 5140900,
       "NET: Registered protocol family 10"},
      // A user-space record (facility 1, level 5) and a daemon's (facility 3).
      {"13,340,5141000,-;hello from user space", KmsgLine::kRecord, 1, 5, 340, 5141000,
       "hello from user space"},
      {"30,341,5141001,c;systemd[1]: started", KmsgLine::kRecord, 3, 6, 341, 5141001,
       "systemd[1]: started"},
      // ';' and ',' in the message belong to it; fields after the flags are ignored.
      {"3,7,99,-,caller=T12;a;b,c", KmsgLine::kRecord, 0, 3, 7, 99, "a;b,c"},
      {"0,1,0;no flags field", KmsgLine::kRecord, 0, 0, 1, 0, "no flags field"},
      // Escaped bytes are decoded; a "\x" without two hex digits stays.
      {"4,8,100,-;line\\x0afeed \\x5c back \\xZZ \\x4", KmsgLine::kRecord, 0, 4, 8, 100,
       "line\nfeed \\ back \\xZZ \\x4"},
      {"4,9,100,-;", KmsgLine::kRecord, 0, 4, 9, 100, ""},
      // The dictionary that follows a record.
      {" SUBSYSTEM=net", KmsgLine::kContinuation},
      {" DEVICE=+net:eth0", KmsgLine::kContinuation},
      // Truncated or garbled.
      {"", KmsgLine::kGarbled},
      {"6,339,5140900,-", KmsgLine::kGarbled},  // cut before ';'
      {"6,339;x", KmsgLine::kGarbled},          // no microseconds
      {"6;x", KmsgLine::kGarbled},
      {"six,339,5140900,-;x", KmsgLine::kGarbled},
      {"6,-339,5140900,-;x", KmsgLine::kGarbled},
      {"6,339,-5,-;x", KmsgLine::kGarbled},
      {"6,339,51409a0,-;x", KmsgLine::kGarbled},
      {"6,,5140900,-;x", KmsgLine::kGarbled},
      {"99999999999,1,1,-;x", KmsgLine::kGarbled},
      {"6,18446744073709551616,1,-;x", KmsgLine::kGarbled},  // beyond 64 bits
      {"\x01\xff garbage", KmsgLine::kGarbled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    KmsgRecord r;
    r.text = "untouched";
    ASSERT_EQ(ParseKmsgLine(c.line, r), c.kind);
    if (c.kind != KmsgLine::kRecord) {
      EXPECT_EQ(r.text, "untouched");
      continue;
    }
    EXPECT_EQ(r.facility, c.facility);
    EXPECT_EQ(r.level, c.level);
    EXPECT_EQ(r.sequence, c.sequence);
    EXPECT_EQ(r.micros, c.micros);
    std::string scratch;
    EXPECT_EQ(KmsgMessage(r.text, scratch), c.message);
  }
}

TEST(KmsgMessage, TextWithoutEscapesIsNotCopiedAndTheScratchIsReused) {
  std::string scratch = "left over";
  const std::string_view plain = "no escapes here";
  EXPECT_EQ(KmsgMessage(plain, scratch).data(), plain.data());
  EXPECT_EQ(KmsgMessage("a long first\x09message", scratch), "a long first\tmessage");
  EXPECT_EQ(KmsgMessage("short\x21", scratch), "short!");
}

}  // namespace
}  // namespace agent::klog
