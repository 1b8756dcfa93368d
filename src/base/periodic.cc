// Periodic: the next grid point, one run in flight, and the pending tick, all on the loop.
#include "base/periodic.h"

#include <algorithm>

namespace agent::base {

struct Periodic::State : std::enable_shared_from_this<State> {
  Loop& loop;
  Executor* pool;
  Options options;
  AsyncJob job;
  std::atomic<uint64_t> runs{0};

  // On the loop only.
  Clock::SteadyPoint next{};  // the next grid point not yet taken
  Loop::TimerId timer = 0;

  std::mutex mu;  // guards everything below
  std::condition_variable idle;
  bool stopped = false;
  bool running = false;
  std::stop_source stop;

  State(Loop& l, Executor* p, Options o, AsyncJob j)
      : loop(l), pool(p), options(o), job(std::move(j)) {
    options.period = std::max(options.period, kMinPeriod);
  }

  void arm(Clock::SteadyPoint t) {
    timer = loop.At(t, [self = shared_from_this()] { self->tick(); });
  }

  // A grid point (or, after-end, the wait) is reached: run unless stopped. The tick is taken
  // now; grid points that passed meanwhile (a loop that was busy, a process that was stopped)
  // are dropped.
  void tick() {
    timer = 0;
    if (!options.afterEnd) {
      const auto now = loop.clock().Steady();
      if (next <= now) next += ((now - next) / options.period + 1) * options.period;
    }
    start();
  }

  void start() {
    std::stop_token token;
    {
      std::lock_guard lock(mu);
      if (stopped) return;
      running = true;
      token = stop.get_token();
    }
    ++runs;
    // The run is over when the job says so, on whatever thread: the next one is planned on the
    // loop.
    auto finish = [self = shared_from_this()] {
      self->ended();
      self->loop.Post([self] { self->done(); });
    };
    if (pool == nullptr) {
      job(token, std::move(finish));
      return;
    }
    pool->Submit([self = shared_from_this(), token, finish = std::move(finish)]() mutable {
      self->job(token, std::move(finish));
    });
  }

  // Where the run happened, as soon as it is over: Wait need not wait for the loop.
  void ended() {
    std::lock_guard lock(mu);
    running = false;
    idle.notify_all();
  }

  // On the loop, after a run: when the next one comes.
  void done() {
    {
      std::lock_guard lock(mu);
      if (stopped) return;
    }
    const auto now = loop.clock().Steady();
    if (options.afterEnd) {
      const auto pause = options.pause ? std::max(options.pause(), kMinPeriod) : options.period;
      return arm(now + pause);
    }
    if (next > now) return arm(next);
    // The run outlasted its period: the one pending tick now, the missed ones dropped.
    next += ((now - next) / options.period + 1) * options.period;
    start();
  }
};

Periodic::Periodic(Loop& loop, Executor* pool, Options options, Job job)
    : Periodic(loop, pool, options, [job = std::move(job)](std::stop_token st, Done done) {
        job(st);
        done();
      }) {}

Periodic::Periodic(Loop& loop, Executor* pool, Options options, AsyncJob job)
    : state_(std::make_shared<State>(loop, pool, options, std::move(job))) {
  auto s = state_;
  loop.Post([s] {
    const auto now = s->loop.clock().Steady();
    if (s->options.afterEnd) {
      s->arm(now + s->options.first);
    } else {
      s->next = now + s->options.first + s->options.period;
      s->arm(now + s->options.first + s->options.period);
    }
  });
}

Periodic::~Periodic() {
  Stop();
  Wait();
}

void Periodic::Stop() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopped) return;
    state_->stopped = true;
    state_->stop.request_stop();
  }
  // The timer is cancelled on the loop, where it is set.
  auto s = state_;
  state_->loop.Post([s] {
    if (s->timer != 0) s->loop.Cancel(s->timer);
    s->timer = 0;
  });
}

void Periodic::Wait() {
  std::unique_lock lock(state_->mu);
  state_->idle.wait(lock, [&] { return !state_->running; });
}

uint64_t Periodic::Runs() const { return state_->runs.load(); }

bool Periodic::Running() const {
  std::lock_guard lock(state_->mu);
  return state_->running;
}

}  // namespace agent::base
