#include "thread_pool.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace zudarav {

size_t usable_cores() {
  // The fixed cpu_set_t covers 1024 CPUs; larger machines need a larger set.
  for (size_t cpus = CPU_SETSIZE; cpus <= (size_t{1} << 16); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const size_t bytes = CPU_ALLOC_SIZE(cpus);
    const bool known = sched_getaffinity(0, bytes, set) == 0;
    const size_t count = known ? static_cast<size_t>(CPU_COUNT_S(bytes, set)) : 0;
    CPU_FREE(set);
    if (known) return std::max<size_t>(count, 1);
    if (errno != EINVAL) break;
  }
  return std::max<unsigned>(std::thread::hardware_concurrency(), 1);
}

namespace thread_pool_detail {
namespace {

// How long a thread spins on what it waits for before it sleeps. Waking a
// sleeping thread costs tens of microseconds, and on a virtual machine,
// whose host parks idle CPUs, often more than a millisecond of work; batches
// run parallel_for calls back to back, each a few chunks of a fraction of a
// millisecond, so a short spin keeps the helpers awake between them and the
// caller awake for their last chunks.
constexpr std::chrono::microseconds kSpin{200};

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Whether ready() became true within kSpin.
template <class Ready>
bool spin_until(Ready&& ready) {
  const auto deadline = std::chrono::steady_clock::now() + kSpin;
  do {
    if (ready()) return true;
    cpu_relax();
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

// One parallel_for call, on its caller's stack. The caller removes it from
// the open list and waits for every helper inside to leave before returning.
struct Job {
  Job(ChunkFn fn, void* body, size_t n, size_t chunk, size_t chunks, size_t seats)
      : fn(fn), body(body), n(n), chunk(chunk), chunks(chunks), seats(seats) {}

  ChunkFn fn;
  void* body;
  size_t n, chunk, chunks;
  size_t seats;  // helpers that may still join; guarded by the pool mutex
  // Helpers working on it: changed under the pool mutex, read by a spinning
  // caller without it.
  std::atomic<size_t> inside{0};
  std::atomic<size_t> next{0};
  std::atomic<bool> stopped{false};
  std::mutex failure_mutex;
  std::optional<LumraError> error;  // the first failure, guarded by failure_mutex
  std::exception_ptr exception;

  void fail(std::optional<LumraError> failure, std::exception_ptr thrown) {
    std::lock_guard lock(failure_mutex);
    if (!stopped.exchange(true)) {
      error = std::move(failure);
      exception = std::move(thrown);
    }
  }

  // Claims and runs chunks until none remain or the job stops.
  void work() {
    while (!stopped.load(std::memory_order_relaxed)) {
      const size_t c = next.fetch_add(1, std::memory_order_relaxed);
      if (c >= chunks) return;
      const size_t begin = c * chunk;
      const size_t end = std::min(n, begin + chunk);
      try {
        Status status = fn(body, begin, end);
        if (!status) fail(status.error(), nullptr);
      } catch (...) {
        fail(std::nullopt, std::current_exception());
      }
    }
  }
};

// Everything the workers share. A forked child gets a fresh one (its
// workers did not survive the fork); the parent's stays with the parent.
struct State {
  std::mutex mutex;
  std::condition_variable wake;  // a job has seats
  std::condition_variable left;  // a helper left a job
  std::vector<Job*> open;        // jobs with seats, oldest first
  // open.size(): changed under the mutex, read by spinning workers without it.
  std::atomic<size_t> open_count{0};
  size_t workers = 0;

  void opened() { open_count.store(open.size(), std::memory_order_release); }
};

void serve(State* state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    if (state->open.empty()) {
      lock.unlock();
      spin_until([&] { return state->open_count.load(std::memory_order_acquire) > 0; });
      lock.lock();
    }
    state->wake.wait(lock, [&] { return !state->open.empty(); });
    Job& job = *state->open.front();
    if (--job.seats == 0) {
      state->open.erase(state->open.begin());
      state->opened();
    }
    ++job.inside;
    lock.unlock();
    job.work();
    lock.lock();
    if (--job.inside == 0) state->left.notify_all();
  }
}

class Pool {
 public:
  static Pool& instance() {
    // Never destroyed: workers wait on its state until the process ends.
    static Pool* pool = new Pool;
    return *pool;
  }

  Status run(Job& job, WaitFn wait_fn, void* on_wait) {
    State& state = *state_;
    {
      std::lock_guard lock(state.mutex);
      grow(state, job.seats);
      state.open.push_back(&job);
      state.opened();
    }
    state.wake.notify_all();
    job.work();
    {
      std::lock_guard lock(state.mutex);
      std::erase(state.open, &job);
      state.opened();
    }
    // No helper joins from here on, and one that leaves touches the job no
    // more once its count drops (the acquire load sees all it did).
    spin_until([&] { return job.inside.load(std::memory_order_acquire) == 0; });
    {
      std::unique_lock lock(state.mutex);
      const auto done = [&] { return job.inside == 0; };
      if (wait_fn == nullptr) {
        state.left.wait(lock, done);
      } else {
        while (!state.left.wait_for(lock, kWaitPoll, done)) {
          lock.unlock();
          wait_fn(on_wait);
          lock.lock();
        }
      }
    }
    if (job.exception) std::rethrow_exception(job.exception);
    if (job.error) return *job.error;
    return {};
  }

 private:
  Pool() : state_(new State) {
    pthread_atfork([] { instance().state_->mutex.lock(); },
                   [] { instance().state_->mutex.unlock(); },
                   [] {
                     // The forking thread held the old state's lock; that
                     // state is left behind with the workers that served it.
                     instance().state_ = new State;
                   });
  }

  // Starts workers until there are `helpers`. A thread the system refuses,
  // or has no memory to start, is not an error: the caller and the workers
  // there are do the work.
  static void grow(State& state, size_t helpers) {
    if (state.workers >= helpers) return;
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);  // new threads inherit the mask
    try {
      for (; state.workers < helpers; ++state.workers) std::thread(serve, &state).detach();
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }

  State* state_;
};

}  // namespace

Status run(size_t n, size_t chunk, size_t threads, ChunkFn fn, void* body, WaitFn wait_fn,
           void* on_wait) {
  if (n == 0) return {};
  chunk = std::max<size_t>(chunk, 1);
  const size_t chunks = (n - 1) / chunk + 1;
  const size_t helpers =
      std::min({std::max<size_t>(threads, 1) - 1, chunks - 1, kMaxThreads - 1});
  if (helpers == 0) {
    for (size_t begin = 0; begin < n; begin += std::min(chunk, n - begin)) {
      Status status = fn(body, begin, begin + std::min(chunk, n - begin));
      if (!status) return status;
    }
    return {};
  }
  Job job(fn, body, n, chunk, chunks, helpers);
  return Pool::instance().run(job, wait_fn, on_wait);
}

}  // namespace thread_pool_detail
}  // namespace zudarav
