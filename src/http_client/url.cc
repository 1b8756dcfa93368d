// URL splitting, redirect targets and the proxy choice: plain rules over text, no I/O.
#include "http_client/url.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace agent::http_client {
namespace {

// The cast to unsigned char matters: tolower is undefined for negative values, which a plain char
// may hold for bytes above 0x7f.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Spaces and control characters would end the request line or start a header of their own.
bool hasUnsafeByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b <= 0x20 || b == 0x7f;
  });
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A decimal port 1-65535.
std::optional<int> parsePort(std::string_view s) {
  // The limit of five digits keeps stoi within int, so it cannot throw: "00080" gives 80, while
  // "000080" is refused.
  if (!allDigits(s) || s.size() > 5) return std::nullopt;
  const int port = std::stoi(std::string(s));
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

bool isHostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

struct HostAndPort {
  std::string host;
  std::string port;  // as written, empty when none
};

// Splits "host[:port]" or "[v6][:port]"; the error is a short reason.
base::Result<HostAndPort> splitAuthority(std::string_view a) {
  HostAndPort out;
  // Ends up empty or starting with the ":" before the port, whichever branch runs; the substr(1)
  // at the end relies on that.
  std::string_view rest;
  if (!a.empty() && a.front() == '[') {
    const size_t close = a.find(']');
    if (close == std::string_view::npos) return base::Status::Error("unclosed \"[\" in the host");
    // For "[::1]:80" close is 4, so the host is the 3 characters "::1" and rest becomes ":80".
    out.host = std::string(a.substr(1, close - 1));
    if (out.host.empty() ||
        out.host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) {
      return base::Status::Error("bad IPv6 address");
    }
    rest = a.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return base::Status::Error("bad text after \"]\"");
  } else {
    // The first colon splits, so an IPv6 address without brackets fails: "::1" leaves an empty
    // host. "a:b:c" leaves the port "b:c", which parsePort refuses later.
    const size_t colon = a.find(':');
    out.host = std::string(a.substr(0, colon));
    if (colon != std::string_view::npos) rest = a.substr(colon);
    if (!std::all_of(out.host.begin(), out.host.end(), isHostChar)) {
      return base::Status::Error("bad host name");
    }
  }
  if (out.host.empty()) return base::Status::Error("no host");
  // The port is not checked here. "host:" gives an empty one, which the callers treat like no port
  // at all.
  if (!rest.empty()) out.port = std::string(rest.substr(1));
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Decodes in a single pass, so "%2540" becomes "%40" and not "@". A "%" without two hex digits
// after it is kept as it stands.
std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The first of the two variables that is set (the lower-case one first), empty when neither.
std::string firstSet(const EnvLookup& env, const std::string& lowerName,
                     const std::string& upperName, std::string* from) {
  for (const std::string& name : {lowerName, upperName}) {
    // An empty name means the variable has no upper-case twin, as SelectProxy passes for
    // http_proxy.
    if (name.empty()) continue;
    // A variable that is set but empty also ends the search, and from then names it.
    if (auto v = env(name)) {
      *from = name;
      return *v;
    }
  }
  return "";
}

// Expects host without brackets, as Url holds it, which is why brackets are taken off the entries
// too.
bool noProxyCovers(std::string_view list, const std::string& host) {
  const std::string h = lower(host);
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string_view entry = trim(list.substr(0, comma));
    // Moves on to the next entry before this one is judged, so the continue below cannot loop
    // forever.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry == "*") return true;
    if (!entry.empty() && entry.front() == '[') {
      // "[::1]:443" is cut to "::1", dropping the port with the bracket.
      entry = entry.substr(1, entry.find(']') - 1);
    } else if (const size_t colon = entry.find(':');
               colon != std::string_view::npos && entry.find(':', colon + 1) == entry.npos) {
      entry = entry.substr(0, colon);  // "host:port": one colon, so not an IPv6 literal
    }
    if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
    if (entry.empty()) continue;
    const std::string e = lower(entry);
    // The character before the suffix must be a dot: with entry "a.com", "x.a.com" has one at
    // index 7 - 5 - 1 = 1 and is covered, while "xa.com" has "x" at index 0 and is not. The size
    // comparison comes first to keep that index from wrapping below zero.
    if (h == e || (h.size() > e.size() && h.ends_with(e) && h[h.size() - e.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

base::Result<Proxy> parseProxy(std::string_view value, const std::string& var) {
  auto bad = [&](const std::string& why) { return base::Status::Error(var + ": " + why); };
  if (hasUnsafeByte(value)) return bad("spaces or control characters in the proxy address");
  if (const size_t sep = value.find("://"); sep != std::string_view::npos) {
    const std::string scheme = lower(value.substr(0, sep));
    if (scheme != "http") return bad("unsupported proxy scheme \"" + scheme + "\"");
    value.remove_prefix(sep + 3);
  }
  // Cuts any path before the "@" is looked for, so a "/" in the user or password has to be written
  // as %2F.
  value = value.substr(0, value.find('/'));
  Proxy p;
  // The last "@" separates, so a password may hold one unescaped: "u:p@ss@h:1" gives password
  // "p@ss" and host "h".
  if (const size_t at = value.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = value.substr(0, at);
    const size_t colon = userinfo.find(':');
    // Split at the first colon before decoding, so a user name can contain a colon written as %3A.
    p.user = percentDecode(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) p.password = percentDecode(userinfo.substr(colon + 1));
    value.remove_prefix(at + 1);
  }
  auto hp = splitAuthority(value);
  if (!hp.ok()) return bad("proxy address: " + hp.error());
  p.host = hp->host;
  p.port = 1080;
  if (!hp->port.empty()) {
    auto port = parsePort(hp->port);
    if (!port) return bad("bad proxy port");
    p.port = *port;
  }
  return p;
}

// Whether s starts with a scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
bool hasScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s.front()))) return false;
  // Any other character before the first colon, such as "/" or "?", means no scheme, so the
  // relative path "a/b:c" is not taken for an absolute URL.
  for (char c : s.substr(1)) {
    if (c == ':') return true;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return false;
}

}  // namespace

base::Result<Url> SplitUrl(std::string_view url) {
  if (hasUnsafeByte(url)) return base::Status::Error("spaces or control characters in the URL");
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    return base::Status::Error("no scheme (http:// or https://)");
  }
  Url out;
  out.scheme = lower(url.substr(0, colon));
  if (out.scheme != "http" && out.scheme != "https") {
    return base::Status::Error("unsupported scheme \"" + out.scheme + "\" (http and https only)");
  }
  url.remove_prefix(colon + 1);
  if (!url.starts_with("//")) return base::Status::Error("no \"//\" after the scheme");
  url.remove_prefix(2);
  url = url.substr(0, url.find('#'));
  const size_t end = url.find_first_of("/?");
  const std::string_view authority = url.substr(0, end);
  // Only the authority is searched, so an "@" in the path or query is accepted.
  if (authority.find('@') != std::string_view::npos) {
    return base::Status::Error("user names and passwords in URLs are not supported");
  }
  auto hp = splitAuthority(authority);
  if (!hp.ok()) return hp.status();
  out.host = hp->host;
  out.port = out.scheme == "https" ? 443 : 80;
  if (!hp->port.empty()) {
    auto port = parsePort(hp->port);
    if (!port) return base::Status::Error("bad port \"" + hp->port + "\"");
    out.port = *port;
  }
  out.target = end == std::string_view::npos ? "/" : std::string(url.substr(end));
  if (out.target.front() == '?') out.target.insert(0, "/");
  return out;
}

std::string HostPort(const std::string& host, int port) {
  // A colon is enough to tell, because splitAuthority lets one into a host only from the bracketed
  // form. "::1" and 443 give "[::1]:443".
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

EnvLookup ProcessEnv() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    // Copied, since the text getenv points to may change when the environment does.
    return std::string(v);
  };
}

base::Result<std::optional<Proxy>> SelectProxy(const Url& url, const EnvLookup& env) {
  // Each firstSet call that finds a variable overwrites this. When value is not empty, it
  // therefore names the variable the value came from, which is what parseProxy puts in its errors.
  std::string var;
  // Checked before any proxy value is parsed, so a malformed proxy variable is no error for a host
  // that no_proxy covers.
  if (noProxyCovers(firstSet(env, "no_proxy", "NO_PROXY", &var), url.host)) {
    return std::optional<Proxy>();
  }
  // Only the lower-case http_proxy: the upper-case one can be set by a CGI request's "Proxy:"
  // header.
  std::string value = url.scheme == "https" ? firstSet(env, "https_proxy", "HTTPS_PROXY", &var)
                                            : firstSet(env, "http_proxy", "", &var);
  // Reached for an empty value as well as an unset one. An empty https_proxy thus skips
  // HTTPS_PROXY, but all_proxy still applies.
  if (value.empty()) value = firstSet(env, "all_proxy", "ALL_PROXY", &var);
  if (value.empty()) return std::optional<Proxy>();
  auto proxy = parseProxy(value, var);
  if (!proxy.ok()) return proxy.status();
  return std::optional<Proxy>(proxy.value());
}

base::Result<Url> ResolveLocation(const Url& base, std::string_view location) {
  location = trim(location);
  location = location.substr(0, location.find('#'));
  if (hasScheme(location)) return SplitUrl(location);
  if (location.starts_with("//")) return SplitUrl(base.scheme + ":" + std::string(location));
  // The forms below never pass through SplitUrl, so its check for unsafe bytes has to be made
  // here.
  if (hasUnsafeByte(location)) return base::Status::Error("spaces or control characters");
  Url next = base;
  const std::string basePath = base.target.substr(0, base.target.find('?'));
  if (location.empty()) {
    // Also the case of a location that was only a fragment; base's query is kept.
    next.target = base.target;
  } else if (location.front() == '/') {
    next.target = std::string(location);
  } else if (location.front() == '?') {
    next.target = basePath + std::string(location);
  } else {
    // Keeps base's directory up to its last "/": from "/a/b?x=1", the location "c" leads to
    // "/a/c".
    next.target = basePath.substr(0, basePath.rfind('/') + 1) + std::string(location);
  }
  return next;
}

}  // namespace agent::http_client
