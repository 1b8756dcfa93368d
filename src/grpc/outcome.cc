// gRPC status codes sorted into ok, try-again and refused.
#include "grpc/outcome.h"

namespace agent::grpc {

SendOutcome Classify(const ::grpc::Status& s) {
  switch (s.error_code()) {
    case ::grpc::StatusCode::OK:
      return SendOutcome::kOk;
    case ::grpc::StatusCode::INVALID_ARGUMENT:
    case ::grpc::StatusCode::NOT_FOUND:
    case ::grpc::StatusCode::ALREADY_EXISTS:
    case ::grpc::StatusCode::PERMISSION_DENIED:
    case ::grpc::StatusCode::FAILED_PRECONDITION:
    case ::grpc::StatusCode::OUT_OF_RANGE:
    case ::grpc::StatusCode::UNIMPLEMENTED:
    case ::grpc::StatusCode::UNAUTHENTICATED:
      return SendOutcome::kPermanent;
    default:
      // UNAVAILABLE, DEADLINE_EXCEEDED, RESOURCE_EXHAUSTED, ABORTED, CANCELLED, INTERNAL,
      // UNKNOWN, DATA_LOSS: the next attempt may go through.
      return SendOutcome::kTransient;
  }
}

const char* OutcomeName(SendOutcome o) {
  switch (o) {
    case SendOutcome::kOk:
      return "ok";
    case SendOutcome::kTransient:
      return "transient";
    case SendOutcome::kPermanent:
      return "permanent";
  }
  return "?";
}

}  // namespace agent::grpc
