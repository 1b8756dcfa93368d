// The process's loop: the same timers and posted work as every Loop, run by an Asio io_context
// (the one the HTTP server's listeners use), with one steady timer armed for the earliest
// deadline. Runs on the real monotonic clock.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/loop.h"

namespace agent::base {

class AsioLoop final : public Loop {
 public:
  // Timers due within this much of each other run on one wake-up of the loop, the earlier ones
  // that much late at most: periodic tasks of whole seconds share their wake-ups.
  static constexpr Clock::Duration kSlack = std::chrono::milliseconds(10);

  explicit AsioLoop(boost::asio::io_context& io);
  AsioLoop(const AsioLoop&) = delete;
  AsioLoop& operator=(const AsioLoop&) = delete;

  Clock& clock() override { return SystemClock(); }
  TimerId At(Clock::SteadyPoint t, Fn fn) override;
  void Cancel(TimerId id) override { queue_.Cancel(id); }
  void Post(Fn fn) override;
  void WhenReadable(int fd, Fn fn) override;

  boost::asio::io_context& io() { return io_; }

 private:
  // On the loop: arms the timer for the earliest deadline (or none).
  void rearm();
  void onTimer(const boost::system::error_code& ec);

  boost::asio::io_context& io_;
  LoopQueue queue_;
  boost::asio::steady_timer timer_;  // touched on the loop only
  bool armed_ = false;
  Clock::SteadyPoint armedAt_{};
};

}  // namespace agent::base
