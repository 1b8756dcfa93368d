// White and black lists of regular expressions (RE2 syntax, matched anywhere in the text), as
// the collectors' configuration gives them for devices, mount points and file-system types.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace agent::sys {

// The patterns of one list, compiled once for a collector pass. A pattern that does not compile
// never matches; it is logged (ERROR, naming the list and the pattern) once, when the list is
// built. Not thread-safe to build; Check is const.
class RegexpList {
 public:
  RegexpList(const std::vector<std::string>& patterns, std::string_view what);
  ~RegexpList();
  RegexpList(RegexpList&&) noexcept;
  RegexpList& operator=(RegexpList&&) noexcept;
  // Whether any pattern matches somewhere in text, trying them in list order.
  bool Any(std::string_view text) const;
  bool empty() const { return compiled_.empty(); }

  // The list for one collector pass, kept compiled between passes of the calling thread while
  // the patterns stay the same (each list named by what); the patterns that do not compile are
  // logged again on every pass. The reference is valid until the next call with the same what
  // on this thread.
  static const RegexpList& ForPass(const std::vector<std::string>& patterns, std::string_view what);

 private:
  void logInvalid() const;

  std::string what_;
  std::vector<std::string> patterns_;
  std::vector<std::unique_ptr<re2::RE2>> compiled_;  // null for a pattern that did not compile
};

// White mode: true as soon as one pattern matches (false for an empty list). Black mode: false
// as soon as one pattern matches (true for an empty list).
bool CheckRegexpList(std::string_view text, const RegexpList& patterns, bool white);

}  // namespace agent::sys
