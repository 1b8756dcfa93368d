// A small blocking HTTP/1.1 client for the API tests: one request at a time on one connection,
// kept between requests when asked, with the answer's status, headers and body.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/http_test_client.h"

namespace agent::http::testing {

using Fields = std::vector<std::pair<std::string, std::string>>;
using testsupport::Answer;

// q with every byte but unreserved ones as %XX, for a query parameter.
std::string PercentEncode(std::string_view q);

class ApiClient {
 public:
  ApiClient(std::string host, int port);
  ~ApiClient();
  ApiClient(ApiClient&&) noexcept;

  // nullopt when no answer came (refused, closed, timed out).
  std::optional<Answer> Get(const std::string& target, const Fields& headers = {});
  std::optional<Answer> Post(const std::string& target, const std::string& body,
                             const std::string& contentType, const Fields& headers = {});
  // Keeps the connection open between requests (reopened when the server closed it).
  void set_keep_alive(bool on) { keepAlive_ = on; }
  void set_timeout(std::chrono::milliseconds t) { timeout_ = t; }

 private:
  struct Conn;
  std::optional<Answer> send(const std::string& method, const std::string& target,
                             const std::string& body, const Fields& headers);

  std::string host_;
  int port_;
  bool keepAlive_ = false;
  std::chrono::milliseconds timeout_{30'000};
  std::unique_ptr<Conn> conn_;
};

}  // namespace agent::http::testing
