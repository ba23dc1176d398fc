// One process-wide pool of native threads that spreads a call's work over
// index ranges.
//
// parallel_for(n, chunk, threads, body) calls body(begin, end) once for each
// chunk [c * chunk, min(n, (c + 1) * chunk)) of [0, n), on at most `threads`
// threads: the caller and up to threads - 1 pool workers. The chunks are
// fixed by n and chunk alone; only which thread runs a chunk varies, so a
// result that depends on each chunk's range never depends on scheduling.
//
// Threads: none exists until a call wants a helper (threads >= 2 and at least
// two chunks); a call with threads = 1, or a single chunk, runs wholly on the
// caller. Workers, once started, wait for later calls and serve every caller;
// the pool grows to the most helpers any call asked for (capped at
// kMaxThreads - 1) and never shrinks. Workers block every signal, so signals
// reach the caller's threads. A child process after fork() starts with no
// workers and grows its own.
//
// The caller claims chunks like any worker, so a call finishes even when all
// workers serve other calls, and a body may itself call parallel_for.
//
// Failures: a body returns a Status; the first error (or exception) stops the
// call: no chunk starts after it, chunks already running finish, and the call
// returns that error or rethrows that exception on the caller's thread (so
// std::bad_alloc in a worker reaches the caller as if it had run the chunk).
// This is also how a caller stops a long call between chunks: a body that
// checks a stop flag first and returns an error ends the loop.
//
// parallel_for(n, chunk, threads, body, on_wait) also calls on_wait() on the
// caller's thread about every kWaitPoll while the caller, out of chunks,
// waits for the workers' last ones: a caller whose stop request can only be
// read on its own thread (a signal) reads it there and tells the running
// bodies through a flag of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <type_traits>

#include "error.h"

namespace zudarav {

// The CPUs this process may run on (its affinity mask), at least 1.
size_t usable_cores();

namespace thread_pool_detail {

constexpr size_t kMaxThreads = 256;

using ChunkFn = Status (*)(void* body, size_t begin, size_t end);
using WaitFn = void (*)(void* on_wait);
Status run(size_t n, size_t chunk, size_t threads, ChunkFn fn, void* body, WaitFn wait_fn,
           void* on_wait);

template <class Fn>
void* erased(Fn& fn) {
  return const_cast<void*>(static_cast<const void*>(&fn));
}

template <class Body>
ChunkFn chunk_fn() {
  return [](void* stored, size_t begin, size_t end) -> Status {
    return (*static_cast<Body*>(stored))(begin, end);
  };
}

}  // namespace thread_pool_detail

inline constexpr std::chrono::milliseconds kWaitPoll{10};

// body(begin, end) -> Status for every chunk of [0, n); see above. chunk 0
// counts as 1, threads 0 as 1.
template <class Body>
Status parallel_for(size_t n, size_t chunk, size_t threads, Body&& body) {
  using namespace thread_pool_detail;
  return run(n, chunk, threads, chunk_fn<std::remove_reference_t<Body>>(), erased(body), nullptr,
             nullptr);
}

// As above, calling on_wait() while the caller waits for the workers; see above.
template <class Body, class OnWait>
Status parallel_for(size_t n, size_t chunk, size_t threads, Body&& body, OnWait&& on_wait) {
  using namespace thread_pool_detail;
  const WaitFn wait_fn = [](void* stored) { (*static_cast<std::remove_reference_t<OnWait>*>(stored))(); };
  return run(n, chunk, threads, chunk_fn<std::remove_reference_t<Body>>(), erased(body), wait_fn,
             erased(on_wait));
}

}  // namespace zudarav
