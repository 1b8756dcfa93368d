// Records of the kernel's log device (/dev/kmsg): "priority,sequence,microseconds,flags;message",
// one record per line, followed by continuation lines (" KEY=value") that carry the record's
// dictionary. Pure functions over text; the record source feeds them the device's lines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace agent::klog {

// The facility of the kernel's own records. Text that user space writes into the device gets
// facility 1 (user) or above: the kernel never lets it claim 0.
inline constexpr int kKernelFacility = 0;

struct KmsgRecord {
  int facility = 0;       // priority / 8
  int level = 0;          // priority % 8
  uint64_t sequence = 0;  // the record's number; the kernel counts them without gaps
  int64_t micros = 0;     // microseconds since boot
  std::string_view text;  // the message as written, escapes and all; points into the line
};

enum class KmsgLine {
  kRecord,        // out holds the record
  kContinuation,  // a dictionary line (starts with a blank); not a record
  kGarbled,       // neither: no ';', a prefix field missing or not a number
};

// Parses one line of the device's output, without its "\n". The prefix holds at least the
// priority, the sequence number and the microseconds, separated by ","; fields after them (the
// flags, and any the kernel adds later) are ignored. The message is everything after the first
// ";" (";" and "," included). out is written only for kRecord.
KmsgLine ParseKmsgLine(std::string_view line, KmsgRecord& out);

// The message of text with every "\xHH" escape (the device's form of an unprintable byte, "\"
// itself included) replaced by its byte; other text as it is. Text without an escape is
// returned as it is; otherwise the message is written into scratch and the result points there.
std::string_view KmsgMessage(std::string_view text, std::string& scratch);

}  // namespace agent::klog
