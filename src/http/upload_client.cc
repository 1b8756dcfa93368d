// One-shot upload client over the agent's HTTP client.
#include "http/upload_client.h"

#include "http_client/client.h"

namespace agent::http {

int PostUpdate(const std::string& body, int64_t port, std::ostream& out,
               const PostOptions& postOptions) {
  if (body.size() < 32) {
    out << "invalid input " << body << "\n";
    return 1;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/update";
  std::string answer;
  http_client::RequestOptions options;
  options.useProxy = false;  // the agent is on this host: never use a proxy
  options.maxBody = kMaxUpdateAnswer;
  options.env = postOptions.env;
  const auto got = http_client::Post(
      url, postOptions.deadline, "application/json", body,
      [&](const char* data, size_t size) {
        answer.append(data, size);
        return true;
      },
      options);
  if (!got.ok()) {
    out << "error: Post \"" << url << "\": " << got.error() << "\n";
    return 1;
  }
  if (got.value() == 200) {
    out << "success\n";
    return 0;
  }
  out << "error: " << answer << "\n";
  return 1;
}

}  // namespace agent::http
