// Process-wide delivery counters of the upstream calls; read by the statistics page.
// Every counter is a signed 64-bit atomic, never reset.
#pragma once

#include <atomic>
#include <cstdint>

namespace agent::grpc {

inline std::atomic<int64_t> TransferSuccessNum{0};
inline std::atomic<int64_t> TransferCurrentLatency{0};
inline std::atomic<int64_t> TransferMaxLatency{0};
inline std::atomic<int64_t> ThirdPartSuccessNum{0};
inline std::atomic<int64_t> ThirdPartCurrentLatency{0};
inline std::atomic<int64_t> ThirdPartMaxLatency{0};
inline std::atomic<int64_t> ThirdPartInvalidPoints{0};
inline std::atomic<int64_t> ThirdPartGraySuccessNum{0};
inline std::atomic<int64_t> ThirdPartGrayCurrentLatency{0};
inline std::atomic<int64_t> ThirdPartGrayMaxLatency{0};
inline std::atomic<int64_t> ThirdPartGrayInvalidPoints{0};
inline std::atomic<int64_t> TransferCreateGrpcConnections{0};
inline std::atomic<int64_t> HbsCreateGrpcConnections{0};

// Raises max to v when v is larger.
inline void RaiseMax(std::atomic<int64_t>& max, int64_t v) {
  int64_t cur = max.load();
  while (v > cur && !max.compare_exchange_weak(cur, v)) {
  }
}

}  // namespace agent::grpc
