// Masking, escaping and cutting bodies for log lines.
#include "log/excerpt.h"

#include <algorithm>
#include <cstdio>

namespace agent::log {
namespace {

constexpr std::string_view kKey = "token";
constexpr std::string_view kMask = "******";

bool isIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Whether body holds kKey at at, in any letter case.
bool keyAt(std::string_view body, size_t at) {
  if (body.size() - at < kKey.size()) return false;
  for (size_t k = 0; k < kKey.size(); ++k) {
    char c = body[at + k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kKey[k]) return false;
  }
  return true;
}

// The quote at at: `"`, or `\"` inside a string of text that is itself quoted. Empty for none.
std::string_view quoteAt(std::string_view body, size_t at) {
  if (body.substr(at, 1) == "\"") return body.substr(at, 1);
  if (body.substr(at, 2) == "\\\"") return body.substr(at, 2);
  return {};
}

// When a token key starts at at ("token" in quotes, or bare and not inside a longer name),
// followed by blanks, ":" and blanks: where its value starts. 0 otherwise.
size_t tokenValueAt(std::string_view body, size_t at) {
  size_t i = at;
  if (const std::string_view q = quoteAt(body, i); !q.empty()) {
    i += q.size();
    if (!keyAt(body, i) || body.substr(i + kKey.size(), q.size()) != q) return 0;
    i += kKey.size() + q.size();
  } else {
    if (!keyAt(body, i) || (i > 0 && isIdentChar(body[i - 1]))) return 0;
    i += kKey.size();
    if (i < body.size() && isIdentChar(body[i])) return 0;
  }
  while (i < body.size() && isBlank(body[i])) ++i;
  if (i >= body.size() || body[i] != ':') return 0;
  ++i;
  while (i < body.size() && isBlank(body[i])) ++i;
  return i;
}

// Where the value starting at at ends: after its closing quote (the same quote as it opened with;
// backslash escapes honoured inside `"`), or at the first separator of a bare value.
size_t valueEnd(std::string_view body, size_t at) {
  const std::string_view q = quoteAt(body, at);
  size_t i = at + q.size();
  if (q == "\"") {
    for (; i < body.size(); ++i) {
      if (body[i] == '\\') {
        ++i;
      } else if (body[i] == '"') {
        return i + 1;
      }
    }
    return body.size();
  }
  if (!q.empty()) {
    const size_t close = body.find(q, i);
    return close == std::string_view::npos ? body.size() : close + q.size();
  }
  while (i < body.size() && !isBlank(body[i]) && body[i] != ',' && body[i] != '}' &&
         body[i] != ']' && body[i] != '\\') {
    ++i;
  }
  return i;
}

void appendEscaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (u < 0x20 || u == 0x7f) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", u);
      out += hex;
    } else {
      out += c;
    }
  }
}

// body[0, cut) as Masked shows it; a token value that starts before cut is masked whole. Returns
// where it stopped (cut, or past such a value).
size_t render(std::string& out, std::string_view body, size_t cut) {
  size_t from = 0;  // start of the bytes not yet written
  size_t i = 0;
  while (i < cut) {
    const size_t value = tokenValueAt(body, i);
    if (value == 0) {
      ++i;
      continue;
    }
    appendEscaped(out, body.substr(from, value - from));
    const size_t end = valueEnd(body, value);
    const std::string_view q = quoteAt(body, value);
    out += q;
    if (end > value) out += kMask;
    out += q;
    i = from = end;
  }
  if (from < i) appendEscaped(out, body.substr(from, std::min(i, body.size()) - from));
  return i;
}

}  // namespace

std::string Excerpt(std::string_view body, size_t limit) {
  size_t cut = std::min(limit, body.size());
  // Cut before a character rather than inside it (a UTF-8 character has at most 3 bytes after
  // its first).
  for (int k = 0; k < 3 && cut > 0 && cut < body.size() && isContinuation(body[cut]); ++k) --cut;
  std::string out;
  out.reserve(cut + 32);
  const size_t stopped = render(out, body, cut);
  if (stopped < body.size()) out += "... (" + std::to_string(body.size()) + " bytes)";
  return out;
}

std::string Masked(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  (void)render(out, body, body.size());
  return out;
}

}  // namespace agent::log
