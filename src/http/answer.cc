// Answers shared by every route.
#include "http/answer.h"

#include "message/json_writer.h"

namespace agent::http {

// Fills a caller's Response in place, replacing status, content type and body but leaving its
// headers alone; JsonString returns a value that is a complete JSON text by itself.
void AnswerJson(Response& res, int status, std::string json) {
  res.status = status;
  res.contentType = kJsonType;
  res.body = std::move(json);
}

void AnswerText(Response& res, int status, std::string text) {
  res.status = status;
  res.contentType = kTextType;
  res.body = std::move(text);
}

std::string JsonString(std::string_view s) {
  std::string out;
  message::AppendJsonString(out, s);
  return out;
}

}  // namespace agent::http
