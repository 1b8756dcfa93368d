// Session ids from libuuid's random generator.
#include "grpc/session.h"

#include <uuid/uuid.h>

namespace agent::grpc {

std::string NewSessionId() {
  uuid_t u;
  uuid_generate_random(u);
  char text[37];
  uuid_unparse_lower(u, text);
  return std::string(text, 36);
}

}  // namespace agent::grpc
