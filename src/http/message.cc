// Query parameters and header lookup of a request.
#include "http/message.h"

#include <optional>

namespace agent::http {
namespace {

// Returns 0 to 15, or -1 for any other character. decode tests for the negative value before it
// combines two digits, so -1 never enters the arithmetic.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent- and plus-decoding of one query component; a "%" without two hex digits stays.
std::string decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      // The first digit is the high half: "%2F" gives 2 * 16 + 15 = 47, which is "/". The index
      // then skips both digits, so a decoded "%" never starts another escape: "%2541" becomes
      // "%41", not "A".
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Folds ASCII letters only and ignores the process locale; bytes outside A to Z must match
// exactly.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Calls f(key, value) for each "key=value" pair of query, decoded, until f returns false.
template <typename F>
void eachParam(std::string_view query, F f) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // The rest is cut off before the pair is examined, so the continue below still advances and
    // the loop ends.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    // Splitting comes before decoding, so "%26" and "%3D" stay data. Only the first "=" separates:
    // "a=b=c" gives "a" and "b=c", and a pair without "=" gives an empty value.
    if (!f(decode(pair.substr(0, eq)),
           eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1)))) {
      return;
    }
  }
}

// The first value of key; nullopt when key is absent.
std::optional<std::string> findParam(std::string_view query, std::string_view key) {
  std::optional<std::string> found;
  eachParam(query, [&](std::string k, std::string v) {
    if (k != key) return true;
    found = std::move(v);
    return false;
  });
  return found;
}

}  // namespace

std::string Request::Param(std::string_view key) const {
  return findParam(query, key).value_or("");
}

// Tells "?key=" from a query without key; Param returns "" for both.
bool Request::HasParam(std::string_view key) const { return findParam(query, key).has_value(); }

std::vector<std::pair<std::string, std::string>> Request::Params() const {
  std::vector<std::pair<std::string, std::string>> out;
  eachParam(query, [&](std::string k, std::string v) {
    out.emplace_back(std::move(k), std::move(v));
    return true;
  });
  return out;
}

std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return "";
}

}  // namespace agent::http
