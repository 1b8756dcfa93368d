// The one place that turns a gRPC status into what the send queue and the spool decide on.
#pragma once

#include <grpcpp/support/status.h>

namespace agent::grpc {

enum class SendOutcome {
  kOk,         // delivered
  kTransient,  // may succeed later: no address, unreachable, time-out, overload, server fault
  kPermanent,  // the server refuses this request; sending it again gives the same answer
};

SendOutcome Classify(const ::grpc::Status& s);

const char* OutcomeName(SendOutcome o);

}  // namespace agent::grpc
