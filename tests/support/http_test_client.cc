// The test client: a thin layer that keeps the answer's fields and body together.
#include "support/http_test_client.h"

#include <strings.h>

namespace agent::testsupport {
namespace {

// Collects what the agent's client delivers into one Answer per request. Get and Post create it,
// hand over a sink that appends body pieces and options that point at its header list, and finish
// adds the status or records the error. The sink and the options refer to that local Answer, so it
// must outlive the request call.
http_client::BodySink collect(Answer& answer) {
  return [&answer](const char* data, size_t size) {
    answer.body.append(data, size);
    return true;
  };
}

}  // namespace

std::string Answer::get_header_value(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (::strcasecmp(n.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

std::string HttpTestClient::url(const std::string& path) const {
  return "http://" + http_client::HostPort(host_, port_) + path;
}

http_client::RequestOptions HttpTestClient::options(Answer& answer,
                                                    const http_client::Headers& headers) const {
  http_client::RequestOptions o;
  o.useProxy = false;
  o.maxBody = kMaxBody;
  o.headers = headers;
  o.answerHeaders = &answer.headers;
  return o;
}

std::optional<Answer> HttpTestClient::finish(const base::Result<int>& status, Answer& answer) {
  // On failure any body or fields received so far are dropped with the Answer, and only the error
  // text remains.
  if (!status.ok()) {
    error_ = status.error();
    return std::nullopt;
  }
  // Clears the text of an earlier failure, so error() speaks of the latest request.
  error_.clear();
  answer.status = status.value();
  return answer;
}

std::optional<Answer> HttpTestClient::Get(const std::string& path,
                                          const http_client::Headers& headers) {
  Answer answer;
  // Returning true from the sink accepts each piece; the size limit comes from maxBody in the
  // options.
  const http_client::BodySink sink = collect(answer);
  return finish(http_client::Get(url(path), kTimeout, sink, options(answer, headers)), answer);
}

std::optional<Answer> HttpTestClient::Post(const std::string& path, const std::string& body,
                                           const std::string& contentType) {
  Answer answer;
  const http_client::BodySink sink = collect(answer);
  return finish(
      http_client::Post(url(path), kTimeout, contentType, body, sink, options(answer, {})), answer);
}

}  // namespace agent::testsupport
