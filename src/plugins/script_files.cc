// Plugin directory, script lists and checksums.
#include "plugins/script_files.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

namespace agent::plugins {
namespace {

std::string errorText(const char* op, const std::string& path, int e) {
  return std::string(op) + " " + path + ": " +
         std::error_code(e, std::generic_category()).message();
}

}  // namespace

std::string PluginDir(std::string_view configured) {
  std::string dir(configured);
  // An empty setting must skip this: adding "/" to it would turn "no directory" into the root
  // directory.
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir;
}

std::vector<std::string> SplitList(std::string_view field) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t comma = field.find(',', start);
    // After the last comma, comma is npos and the huge count is clamped by substr to the rest of
    // the field. Empty parts are kept, so positions hold: "a,,b" gives "a", "" and "b", and an
    // empty field gives one empty part.
    parts.emplace_back(field.substr(start, comma - start));
    if (comma == std::string_view::npos) return parts;
    start = comma + 1;
  }
}

bool SafeScriptName(std::string_view name) {
  // ".." is refused anywhere in the name, so "a..b" fails too.
  return !name.empty() && name.find('/') == std::string_view::npos &&
         name.find("..") == std::string_view::npos;
}

base::Result<std::string> FileMd5(const std::string& path, int* openErrno) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  // Saved right after the open, before any other call can change errno.
  if (openErrno != nullptr) *openErrno = fd < 0 ? errno : 0;
  if (fd < 0) return base::Status::Error(errorText("open", path, errno));
  // FdMd5 leaves fd open, so it is closed here whether the digest worked or failed.
  auto sum = FdMd5(fd, path);
  ::close(fd);
  return sum;
}

base::Result<std::string> FdMd5(int fd, const std::string& path) {
  // The unique_ptr frees the context on every return, including the early error ones.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) {
    return base::Status::Error("md5 " + path + ": cannot start a digest");
  }
  char buf[64 * 1024];
  while (true) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    // A signal that interrupts the read is no failure: nothing was consumed, so the read is
    // repeated.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return base::Status::Error(errorText("read", path, errno));
    if (got == 0) break;
    EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(got));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    // High four bits first: byte 0xa3 becomes "a3".
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

}  // namespace agent::plugins
