// AsioLoop: the queue's earliest deadline on one steady timer.
#include "base/asio_loop.h"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <memory>

namespace agent::base {

AsioLoop::AsioLoop(boost::asio::io_context& io) : io_(io), timer_(io) {}

Loop::TimerId AsioLoop::At(Clock::SteadyPoint t, Fn fn) {
  const TimerId id = queue_.Add(t, std::move(fn));
  // The timer belongs to the loop, so At only queues the deadline and leaves the rearming to a
  // posted handler.
  boost::asio::post(io_, [this] { rearm(); });
  return id;
}

void AsioLoop::Post(Fn fn) { boost::asio::post(io_, std::move(fn)); }

void AsioLoop::WhenReadable(int fd, Fn fn) {
  auto sd = std::make_shared<boost::asio::posix::stream_descriptor>(io_, fd);
  // One wait gives one call of fn. The handler holds sd, which keeps the descriptor object alive
  // until then; the error code is ignored, so fn also runs when the wait fails.
  sd->async_wait(boost::asio::posix::stream_descriptor::wait_read,
                 [sd, fn = std::move(fn)](const boost::system::error_code&) {
                   sd->release();  // the descriptor stays its owner's
                   fn();
                 });
}

void AsioLoop::rearm() {
  const auto next = queue_.NextWithin(kSlack);
  if (!next) {
    if (armed_) timer_.cancel();
    armed_ = false;
    return;
  }
  // Each At posts a rearm; an unchanged deadline keeps the pending wait.
  if (armed_ && armedAt_ == *next) return;
  timer_.expires_at(*next);  // a wait armed before ends as aborted
  timer_.async_wait([this](const boost::system::error_code& ec) { onTimer(ec); });
  armed_ = true;
  armedAt_ = *next;
}

void AsioLoop::onTimer(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::operation_aborted) return;  // a newer wait stands
  // This wait is spent: left set, armed_ could make rearm skip a deadline equal to armedAt_.
  armed_ = false;
  // Cancel changes the queue alone, so a wake-up may find nothing due.
  for (auto& fn : queue_.TakeDue(clock().Steady())) fn();
  rearm();
}

}  // namespace agent::base
