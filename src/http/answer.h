// How the API answers: the two content types and the JSON and plain-text answers.
#pragma once

#include <string>
#include <string_view>

#include "http/limits.h"
#include "http/message.h"

namespace agent::http {

inline constexpr char kJsonType[] = "application/json; charset=utf-8";
inline constexpr char kTextType[] = "text/plain; charset=utf-8";

void AnswerJson(Response& res, int status, std::string json);
void AnswerText(Response& res, int status, std::string text);
// A JSON string value ("\"No this Map\"").
std::string JsonString(std::string_view s);

}  // namespace agent::http
