// A test's HTTP client over the agent's own: GET and POST to one host and port, each on a
// connection of its own, never through a proxy; answers with status, body and header fields.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "http_client/client.h"

namespace agent::testsupport {

struct Answer {
  int status = 0;
  std::string body;
  http_client::Headers headers;

  // The first field called name, any case; "" when there is none.
  std::string get_header_value(const std::string& name) const;
};

// Not thread-safe: one per thread.
class HttpTestClient {
 public:
  // Bounds that only keep a broken test from hanging or filling memory.
  static constexpr std::chrono::milliseconds kTimeout = std::chrono::seconds(10);
  static constexpr size_t kMaxBody = size_t{64} << 20;

  HttpTestClient(std::string host, int port) : host_(std::move(host)), port_(port) {}

  // nullopt when no answer came; error() says why.
  std::optional<Answer> Get(const std::string& path, const http_client::Headers& headers = {});
  std::optional<Answer> Post(const std::string& path, const std::string& body,
                             const std::string& contentType);
  // Why the last request brought no answer ("" after one that did).
  const std::string& error() const { return error_; }

 private:
  std::optional<Answer> finish(const base::Result<int>& status, Answer& answer);
  http_client::RequestOptions options(Answer& answer, const http_client::Headers& headers) const;
  std::string url(const std::string& path) const;

  std::string host_;
  int port_;
  std::string error_;
};

}  // namespace agent::testsupport
