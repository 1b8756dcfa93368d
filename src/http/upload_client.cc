// One-shot upload client over libcurl.
#include "http/upload_client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace agent::http {
namespace {

size_t appendBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

}  // namespace

int PostUpdate(const std::string& body, int64_t port, std::ostream& out) {
  if (body.size() < 32) {
    out << "invalid input " << body << "\n";
    return 1;
  }
  static std::once_flag curlInit;
  std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    out << "error: cannot create an HTTP client\n";
    return 1;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/update";
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, "Content-Type: application/json"), curl_slist_free_all);
  std::string answer;
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, "");  // the agent is on this host: never use a proxy
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);

  if (CURLcode rc = curl_easy_perform(c); rc != CURLE_OK) {
    out << "error: Post \"" << url << "\": " << (errbuf[0] ? errbuf : curl_easy_strerror(rc))
        << "\n";
    return 1;
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status == 200) {
    out << "success\n";
    return 0;
  }
  out << "error: " << answer << "\n";
  return 1;
}

}  // namespace agent::http
