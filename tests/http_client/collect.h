// What the client tests share: a sink that collects a body, and an environment from a map.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "http_client/client.h"

namespace agent::http_client {

// Collects a body and how many pieces it came in.
struct Collected {
  std::string body;
  int pieces = 0;
  BodySink Sink() {
    return [this](const char* data, size_t size) {
      body.append(data, size);
      ++pieces;
      return true;
    };
  }
};

// An environment of the given variables alone.
inline EnvLookup EnvOf(const std::map<std::string, std::string>& vars) {
  return [&vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace agent::http_client
