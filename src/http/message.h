// One request as the routes see it, and the answer they fill in. The server has read the whole
// head and body (or knows why it could not) before a handler runs.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/peer.h"

namespace agent::http {

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string path;    // the target without its query
  std::string query;   // the text after "?", undecoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Why the body could not be read whole ("http: request body too large", "unexpected EOF");
  // empty when it was. The routes answer their "Error data" refusal then.
  std::string bodyError;
  Conn conn;

  // The first value of the query parameter key, percent- and plus-decoded; "" when absent.
  std::string Param(std::string_view key) const;
  // Whether the query names key at all (with or without a value).
  bool HasParam(std::string_view key) const;
  // Every query parameter in order, decoded.
  std::vector<std::pair<std::string, std::string>> Params() const;
  // The first header of that name (any letter case); "" when absent.
  std::string Header(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::string contentType;  // none when empty
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // more header fields, in order
};

using Handler = std::function<void(const Request&, Response&)>;

}  // namespace agent::http
