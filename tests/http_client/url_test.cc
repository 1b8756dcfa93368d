// The HTTP client's plain rules: URLs split or refused, where a Location leads, and which proxy
// an environment names (or hides) for a URL.
#include "http_client/url.h"

#include <gtest/gtest.h>

#include <map>

namespace agent::http_client {
namespace {

std::string describe(const base::Result<Url>& u) {
  if (!u.ok()) return "error: " + u.error();
  return u->scheme + " " + u->host + " " + std::to_string(u->port) + " " + u->target;
}

TEST(SplitUrl, GoodUrlsAndRefusedOnes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://example.com", "http example.com 80 /"},
      {"HTTPS://Example.com/a/b?x=1#frag", "https Example.com 443 /a/b?x=1"},
      {"http://127.0.0.1:8080/run.sh", "http 127.0.0.1 8080 /run.sh"},
      {"http://h:/x", "http h 80 /x"},
      {"http://h?q=1", "http h 80 /?q=1"},
      {"http://[::1]:9000/p", "http ::1 9000 /p"},
      {"https://[fe80::1]", "https fe80::1 443 /"},
      {"ftp://h/x", "error: unsupported scheme \"ftp\" (http and https only)"},
      {"file:///etc/hostname", "error: unsupported scheme \"file\" (http and https only)"},
      {"example.com/x", "error: no scheme (http:// or https://)"},
      {"http:/h/x", "error: no \"//\" after the scheme"},
      {"http://", "error: no host"},
      {"http://:80/", "error: no host"},
      {"http://h:0/", "error: bad port \"0\""},
      {"http://h:65536/", "error: bad port \"65536\""},
      {"http://h:8x/", "error: bad port \"8x\""},
      {"http://[::1/", "error: unclosed \"[\" in the host"},
      {"http://[::1]x/", "error: bad text after \"]\""},
      {"http://[nothex]/", "error: bad IPv6 address"},
      {"http://h%2e/", "error: bad host name"},
      {"http://user:pw@h/", "error: user names and passwords in URLs are not supported"},
      {"http://h/a b", "error: spaces or control characters in the URL"},
      {"http://h/a\r\nX-Injected: 1", "error: spaces or control characters in the URL"},
      {"http://h/\x7f", "error: spaces or control characters in the URL"},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(describe(SplitUrl(url)), want) << url;
}

TEST(ResolveLocation, RelativeAndAbsoluteTargets) {
  const Url base = SplitUrl("http://h:8080/dir/page?x=1").value();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/other", "http h 8080 /other"},
      {"next?y=2", "http h 8080 /dir/next?y=2"},
      {"?y=2", "http h 8080 /dir/page?y=2"},
      {"  /trimmed#frag ", "http h 8080 /trimmed"},
      {"", "http h 8080 /dir/page?x=1"},
      {"//g:81/z", "http g 81 /z"},
      {"https://g/z#f", "https g 443 /z"},
      {"ftp://g/x", "error: unsupported scheme \"ftp\" (http and https only)"},
      {"mailto:a@b", "error: unsupported scheme \"mailto\" (http and https only)"},
      {"/a b", "error: spaces or control characters"},
  };
  for (const auto& [location, want] : cases) {
    EXPECT_EQ(describe(ResolveLocation(base, location)), want) << location;
  }
}

TEST(HostPort, BracketsOnlyForIpv6) {
  EXPECT_EQ(HostPort("127.0.0.1", 80), "127.0.0.1:80");
  EXPECT_EQ(HostPort("::1", 8080), "[::1]:8080");
}

std::string describe(const base::Result<std::optional<Proxy>>& p) {
  if (!p.ok()) return "error: " + p.error();
  if (!p->has_value()) return "direct";
  const Proxy& x = **p;
  std::string out = HostPort(x.host, x.port);
  if (!x.user.empty()) out += " as " + x.user + "/" + x.password;
  return out;
}

TEST(SelectProxy, EnvironmentTable) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    std::string what;
    Env env;
    std::string url;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"nothing set", {}, "http://h/", "direct"},
      {"http_proxy for http", {{"http_proxy", "127.0.0.1:3128"}}, "http://h/", "127.0.0.1:3128"},
      {"upper-case HTTP_PROXY is never read", {{"HTTP_PROXY", "p:1"}}, "http://h/", "direct"},
      {"http_proxy is not for https", {{"http_proxy", "p:1"}}, "https://h/", "direct"},
      {"https_proxy", {{"https_proxy", "p:2"}}, "https://h/", "p:2"},
      {"HTTPS_PROXY", {{"HTTPS_PROXY", "p:3"}}, "https://h/", "p:3"},
      {"lower case first", {{"https_proxy", "a:1"}, {"HTTPS_PROXY", "b:1"}}, "https://h/", "a:1"},
      {"all_proxy as the fallback", {{"all_proxy", "p:4"}}, "http://h/", "p:4"},
      {"ALL_PROXY as the fallback", {{"ALL_PROXY", "p:5"}}, "https://h/", "p:5"},
      {"an empty https_proxy hides HTTPS_PROXY, then all_proxy",
       {{"https_proxy", ""}, {"HTTPS_PROXY", "b:1"}, {"all_proxy", "c:1"}},
       "https://h/",
       "c:1"},
      {"scheme, credentials (decoded), path",
       {{"http_proxy", "HTTP://agent:p%40ss@proxy.local:8080/ignored"}},
       "http://h/",
       "proxy.local:8080 as agent/p@ss"},
      {"port 1080 when none",
       {{"http_proxy", "http://proxy.local"}},
       "http://h/",
       "proxy.local:1080"},
      {"IPv6 proxy", {{"http_proxy", "[::1]:3128"}}, "http://h/", "[::1]:3128"},
      {"other proxy schemes are refused",
       {{"https_proxy", "socks5://u:secret@p:1080"}},
       "https://h/",
       "error: https_proxy: unsupported proxy scheme \"socks5\""},
      {"no host",
       {{"http_proxy", "http://u:secret@:99"}},
       "http://h/",
       "error: http_proxy: proxy address: no host"},
      {"bad port", {{"ALL_PROXY", "p:99999"}}, "http://h/", "error: ALL_PROXY: bad proxy port"},
      {"no_proxy *", {{"http_proxy", "p:1"}, {"no_proxy", "*"}}, "http://h/", "direct"},
      {"no_proxy exact host",
       {{"http_proxy", "p:1"}, {"no_proxy", "example.com"}},
       "http://example.com/",
       "direct"},
      {"no_proxy domain suffix",
       {{"http_proxy", "p:1"}, {"no_proxy", "example.com"}},
       "http://www.example.com/",
       "direct"},
      {"no_proxy is no substring match",
       {{"http_proxy", "p:1"}, {"no_proxy", "example.com"}},
       "http://badexample.com/",
       "p:1"},
      {"no_proxy leading dot, any case",
       {{"https_proxy", "p:1"}, {"no_proxy", ".Example.COM"}},
       "https://WWW.example.com/",
       "direct"},
      {"no_proxy list with spaces and ports",
       {{"http_proxy", "p:1"}, {"no_proxy", "other.org , example.com:8080"}},
       "http://example.com:9090/",
       "direct"},
      {"no_proxy IPv6 in brackets",
       {{"http_proxy", "p:1"}, {"no_proxy", "[::1]:80"}},
       "http://[::1]/",
       "direct"},
      {"NO_PROXY when no_proxy is unset",
       {{"http_proxy", "p:1"}, {"NO_PROXY", "h"}},
       "http://h/",
       "direct"},
      {"no_proxy set hides NO_PROXY",
       {{"http_proxy", "p:1"}, {"no_proxy", "x"}, {"NO_PROXY", "h"}},
       "http://h/",
       "p:1"},
  };
  for (const auto& tc : cases) {
    const EnvLookup env = [&](const std::string& name) -> std::optional<std::string> {
      auto it = tc.env.find(name);
      if (it == tc.env.end()) return std::nullopt;
      return it->second;
    };
    const auto got = SelectProxy(SplitUrl(tc.url).value(), env);
    EXPECT_EQ(describe(got), tc.want) << tc.what;
    EXPECT_EQ(got.error().find("secret"), std::string::npos) << tc.what;  // never the value
  }
}

}  // namespace
}  // namespace agent::http_client
