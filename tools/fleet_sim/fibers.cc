// Fibers on ucontext: each with a stack of its own (a guard page below it), reused once ended.
#include "fibers.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace agent::fleet_sim {
namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "fleet-sim: %s\n", what);
  std::abort();
}

}  // namespace

Fibers::~Fibers() {
  if (keep_) return;
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // No stack is unwound here: a fiber still suspended never runs the destructors of its locals.
  // f->stack points just past the guard page, so the mapping starts one page lower.
  for (Fiber* f : all_) {
    ::munmap(static_cast<char*>(f->stack) - page, stackBytes_ + page);
    delete f;
  }
}

Fibers::Fiber* Fibers::make() {
  if (!spare_.empty()) {
    Fiber* f = spare_.back();
    spare_.pop_back();
    return f;
  }
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  void* mem = ::mmap(nullptr, stackBytes_ + page, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mem == MAP_FAILED) die("cannot map a fiber stack");
  ::mprotect(mem, page, PROT_NONE);  // an overflow faults instead of writing over a neighbour
  auto* f = new Fiber;
  f->stack = static_cast<char*>(mem) + page;
  all_.push_back(f);
  return f;
}

// makecontext passes int arguments, so the pointer comes in two 32-bit halves: 0x7f0012345678
// arrives as 0x7f00 and 0x12345678. The fiber itself is found through current_, which RunDue sets
// before switching.
void Fibers::entry(unsigned hi, unsigned lo) {
  auto* self = reinterpret_cast<Fibers*>((static_cast<uintptr_t>(hi) << 32) | lo);
  Fiber* f = self->current_;
  try {
    f->fn();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fleet-sim: a fiber ended with an exception: %s\n", e.what());
    std::abort();
  }
  // Destroys the captures while still on the fiber's own stack; a reused Fiber then holds nothing
  // from its last job.
  f->fn = nullptr;
  f->done = true;
  // Back to the scheduler through uc_link.
}

void Fibers::Spawn(std::function<void()> fn) {
  Fiber* f = make();
  f->fn = std::move(fn);
  f->done = false;
  if (::getcontext(&f->ctx) != 0) die("getcontext failed");
  f->ctx.uc_stack.ss_sp = f->stack;
  f->ctx.uc_stack.ss_size = stackBytes_;
  // Each switch in RunDue saves its place in scheduler_, so when entry returns, control continues
  // right after that swapcontext.
  f->ctx.uc_link = &scheduler_;
  const auto self = reinterpret_cast<uintptr_t>(this);
  makecontext(&f->ctx, reinterpret_cast<void (*)()>(&Fibers::entry), 2,
              static_cast<unsigned>(self >> 32), static_cast<unsigned>(self & 0xffffffffu));
  ready_.push_back(f);
  ++live_;
  if (live_ > mostLive_) mostLive_ = live_;
}

void Fibers::SleepUntil(base::Clock::SteadyPoint t) {
  Fiber* f = current_;
  if (f == nullptr) die("a sleep outside a fiber (the driver never waits)");
  // Must be queued before the switch, or RunDue could not find the fiber again. The counter keeps
  // keys distinct: two sleeps until the same t both stay in the map.
  sleeping_.emplace(std::make_pair(t, sleeps_++), f);
  if (::swapcontext(&f->ctx, &scheduler_) != 0) die("swapcontext failed");
}

size_t Fibers::RunDue(base::Clock::SteadyPoint now) {
  size_t runs = 0;
  for (;;) {
    // Checked again after each resumption: with now at 10, a fiber that wakes at 8 and sleeps
    // until 9 runs again in this call.
    while (!sleeping_.empty() && sleeping_.begin()->first.first <= now) {
      ready_.push_back(sleeping_.begin()->second);
      sleeping_.erase(sleeping_.begin());
    }
    if (ready_.empty()) return runs;
    Fiber* f = ready_.front();
    ready_.pop_front();
    current_ = f;
    if (::swapcontext(&scheduler_, &f->ctx) != 0) die("swapcontext failed");
    current_ = nullptr;
    ++runs;
    // Only now is the fiber off its stack, so the stack can go to another spawn.
    if (f->done) {
      --live_;
      spare_.push_back(f);
    }
  }
}

std::optional<base::Clock::SteadyPoint> Fibers::NextWake() const {
  // A ready fiber has no wake-up time; min() sorts before any other, and Shard::Second raises it
  // to the current time.
  if (!ready_.empty()) return base::Clock::SteadyPoint::min();
  if (sleeping_.empty()) return std::nullopt;
  return sleeping_.begin()->first.first;
}

FiberClock::FiberClock(Fibers& fibers, TimePoint wallStart)
    : fibers_(fibers),
      wallStart_(wallStart),
      steadyStart_(std::chrono::hours(1000)),
      steady_(steadyStart_) {}

bool FiberClock::SleepFor(Duration d, std::stop_token stop) {
  if (stop.stop_requested()) return false;
  if (d <= Duration::zero()) return true;
  // A stop requested meanwhile does not shorten the sleep; it only changes the result.
  fibers_.SleepUntil(steady_ + d);
  return !stop.stop_requested();
}

}  // namespace agent::fleet_sim
