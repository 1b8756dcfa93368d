// Three attempts with random pauses, deciding on the send outcome.
#include "cache/deliver.h"

namespace agent::cache {

grpc::SendOutcome Deliver(Path path, const std::vector<define::MetricValue>& batch,
                          const DeliveryEnv& env, std::stop_token stop,
                          const std::function<void(int, grpc::SendOutcome)>& onFailure) {
  auto& retries =
      path == Path::kGray ? env.counters->TransferGrayRetryNum : env.counters->TransferRetryNum;
  grpc::SendOutcome outcome = grpc::SendOutcome::kTransient;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      // Counted before the pause, so a stop during the pause leaves a retry counted that was never
      // sent.
      retries.fetch_add(1);
      if (!env.clock->SleepFor(env.Pause(i == 1 ? 5 : 30), stop)) {
        return grpc::SendOutcome::kTransient;
      }
    }
    outcome = env.sender->Send(path, batch, i);
    if (outcome == grpc::SendOutcome::kOk) return outcome;
    // Runs before the kPermanent check, so a refused batch is reported too; an empty onFailure is
    // skipped.
    if (onFailure) onFailure(i, outcome);
    if (outcome == grpc::SendOutcome::kPermanent) return outcome;
  }
  // Reached only after three failed attempts, none of them kPermanent.
  return outcome;
}

}  // namespace agent::cache
