// One-shot upload client over the agent's HTTP client.
#include "http/upload_client.h"

#include "sys/http_client.h"

namespace agent::http {

int PostUpdate(const std::string& body, int64_t port, std::ostream& out) {
  if (body.size() < 32) {
    out << "invalid input " << body << "\n";
    return 1;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/update";
  std::string answer;
  sys::RequestOptions options;
  options.useProxy = false;  // the agent is on this host: never use a proxy
  const auto got = sys::Post(
      url, sys::kNoTimeout, "application/json", body,
      [&](const char* data, size_t size) {
        answer.append(data, size);
        return true;
      },
      options);
  if (!got.ok()) {
    out << "error: Post \"" << url << "\": " << got.error() << "\n";
    return 1;
  }
  const int status = got.value();
  if (status == 200) {
    out << "success\n";
    return 0;
  }
  out << "error: " << answer << "\n";
  return 1;
}

}  // namespace agent::http
