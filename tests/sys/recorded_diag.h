// Socket-diagnostics answers recorded as datagrams and played back through a DiagChannel, so a
// test feeds the dump reader exactly what the kernel would send.
#pragma once

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>

#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sys/sock_diag.h"
#include "sys/sock_table.h"

namespace agent::testing {

// Messages as the kernel sends them; seq 0 stands for the seq of the request being answered.
inline std::string DiagMsg(uint16_t type, const void* body, size_t len, uint32_t seq = 0) {
  nlmsghdr h{};
  h.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(len));
  h.nlmsg_type = type;
  h.nlmsg_flags = NLM_F_MULTI;
  h.nlmsg_seq = seq;
  std::string out(NLMSG_SPACE(len), '\0');
  std::memcpy(out.data(), &h, sizeof h);
  std::memcpy(out.data() + NLMSG_HDRLEN, body, len);
  return out;
}
// One socket of family in state whose own end is 127.0.0.1 or ::1 at localPort.
inline std::string DiagSocketMsg(uint8_t family, uint8_t state, uint16_t localPort,
                                 uint32_t seq = 0) {
  inet_diag_msg m{};
  m.idiag_family = family;
  m.idiag_state = state;
  m.id.idiag_sport = htons(localPort);
  if (family == AF_INET) {
    m.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
  } else {
    m.id.idiag_src[3] = htonl(1);
  }
  m.idiag_inode = 1000 + localPort;
  return DiagMsg(SOCK_DIAG_BY_FAMILY, &m, sizeof m, seq);
}
inline std::string DiagDoneMsg(uint32_t seq = 0) {
  const int zero = 0;
  return DiagMsg(NLMSG_DONE, &zero, sizeof zero, seq);
}
inline std::string DiagErrorMsg(int err, uint32_t seq = 0) {
  nlmsgerr e{};
  e.error = -err;
  return DiagMsg(NLMSG_ERROR, &e, sizeof e, seq);
}

// Plays back the datagrams recorded for each (family, protocol): a request queues its answer
// with the request's seq filled in; a receive with nothing queued fails as a time-out does.
class RecordedDiag final : public sys::DiagChannel {
 public:
  using Answers = std::map<std::pair<int, int>, std::vector<std::string>>;
  // Every request sent over any channel of one source.
  using Requests = std::vector<inet_diag_req_v2>;

  RecordedDiag(Answers answers, std::shared_ptr<Requests> log)
      : answers_(std::move(answers)), log_(std::move(log)) {}

  base::Status Send(std::string_view request) override {
    nlmsghdr h{};
    inet_diag_req_v2 r{};
    if (request.size() != NLMSG_SPACE(sizeof r)) return base::Status::Error("bad request size");
    std::memcpy(&h, request.data(), sizeof h);
    std::memcpy(&r, request.data() + NLMSG_HDRLEN, sizeof r);
    log_->push_back(r);
    for (std::string d : answers_[{r.sdiag_family, r.sdiag_protocol}]) {
      for (size_t at = 0; at + sizeof(nlmsghdr) <= d.size();) {
        auto* m = reinterpret_cast<nlmsghdr*>(d.data() + at);
        if (m->nlmsg_seq == 0) m->nlmsg_seq = h.nlmsg_seq;
        if (m->nlmsg_len < sizeof(nlmsghdr)) break;
        at += NLMSG_ALIGN(m->nlmsg_len);
      }
      queue_.push_back(std::move(d));
    }
    return base::Status::Ok();
  }

  base::Result<size_t> Receive(std::span<char> buf) override {
    if (queue_.empty()) {
      return base::Result<size_t>::Error("netlink receive: Resource temporarily unavailable");
    }
    const std::string d = std::move(queue_.front());
    queue_.pop_front();
    if (d.size() > buf.size()) return base::Result<size_t>::Error("too long");
    std::memcpy(buf.data(), d.data(), d.size());
    return d.size();
  }

 private:
  Answers answers_;
  std::shared_ptr<Requests> log_;
  std::deque<std::string> queue_;
};

// A source whose every channel plays answers back and whose /proc/net is under root; requests,
// when given, collects what was asked.
inline sys::SockSource RecordedSource(RecordedDiag::Answers answers, base::Root root = {},
                                      std::shared_ptr<RecordedDiag::Requests> requests = nullptr) {
  if (!requests) requests = std::make_shared<RecordedDiag::Requests>();
  return {[answers = std::move(answers),
           requests]() -> base::Result<std::unique_ptr<sys::DiagChannel>> {
            return std::unique_ptr<sys::DiagChannel>(new RecordedDiag(answers, requests));
          },
          std::move(root)};
}

// A source without netlink, as where it is refused: /proc/net under root is read.
inline sys::SockSource ProcOnlySource(base::Root root) {
  return {[]() -> base::Result<std::unique_ptr<sys::DiagChannel>> {
            return base::Result<std::unique_ptr<sys::DiagChannel>>::Error(
                "netlink socket: Permission denied");
          },
          std::move(root)};
}

}  // namespace agent::testing
