// Fuzz target: the host's own configuration files the agent reads. The first byte picks the
// input ('0' an sshd_config, '1' the open-file figures); the rest is its text. The open-file
// input holds three parts separated by "%%" lines: /proc/sys/fs/file-nr, /proc/sys/fs/file-max
// and /etc/security/limits.conf, written below a fixture root.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/local_ip.h"
#include "funcs/open_files.h"
#include "host_scratch.h"
#include "sys/open_files.h"

namespace {

using agent::fuzz::Dispatch;
using agent::fuzz::Scratch;
using agent::fuzz::SplitParts;

void sshdConfig(std::string_view text) {
  Scratch& s = Scratch::Get();
  s.Write("/etc/ssh/sshd_config", text);
  const auto [addr, found] = agent::config::getSSHAddr(s.root().Etc("ssh/sshd_config"));
  if (found != agent::config::checkAddr(addr)) std::abort();
  if (!found && !addr.empty()) std::abort();
}

void openFiles(std::string_view input) {
  const auto parts = SplitParts(input, 3);
  for (int mode = 0; mode < 3; ++mode) {
    auto words = agent::sys::OpenFileWords(parts[2], mode);
    if (words.ok() && mode == 1 && words->size() != 4) std::abort();
  }
  Scratch& s = Scratch::Get();
  s.Write("/proc/sys/fs/file-nr", parts[0]);
  s.Write("/proc/sys/fs/file-max", parts[1]);
  s.Write("/etc/security/limits.conf", parts[2]);
  const auto items = agent::funcs::OpenFileNum(s.root());
  (void)items;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Scratch::Get().Tick();
  Dispatch(data, size, {sshdConfig, openFiles});
  return 0;
}
