// Session ids of upstream requests: random version-4 UUIDs in lower-case text form.
#pragma once

#include <string>

namespace agent::grpc {

// A fresh 36-character lower-case version-4 UUID. Thread-safe.
std::string NewSessionId();

}  // namespace agent::grpc
