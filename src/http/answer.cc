// Answers and bounded body reads shared by every route.
#include "http/answer.h"

#include "message/json_writer.h"

namespace agent::http {

void AnswerJson(httplib::Response& res, int status, std::string json) {
  res.status = status;
  res.set_content(std::move(json), kJsonType);
}

void AnswerText(httplib::Response& res, int status, std::string text) {
  res.status = status;
  res.set_content(std::move(text), kTextType);
}

std::string JsonString(std::string_view s) {
  std::string out;
  message::AppendJsonString(out, s);
  return out;
}

base::Result<std::string> ReadBody(const httplib::Request& req,
                                   const httplib::ContentReader& reader, size_t max) {
  static const std::string kTooLarge = "http: request body too large";
  if (req.has_header("Content-Length") &&
      req.get_header_value<uint64_t>("Content-Length") > static_cast<uint64_t>(max)) {
    // The server drops a body whose announced length is over its payload bound.
    reader([](const char*, size_t) { return true; });
    return base::Result<std::string>::Error(kTooLarge);
  }
  std::string body;
  if (req.has_header("Content-Length")) {
    body.reserve(static_cast<size_t>(req.get_header_value<uint64_t>("Content-Length")));
  }
  bool over = false;
  const bool ok = reader([&](const char* data, size_t n) {
    if (body.size() + n > max) {
      over = true;
      return false;
    }
    body.append(data, n);
    return true;
  });
  if (over) return base::Result<std::string>::Error(kTooLarge);
  if (!ok) return base::Result<std::string>::Error("unexpected EOF");
  return body;
}

}  // namespace agent::http
