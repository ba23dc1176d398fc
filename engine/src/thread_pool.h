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
#pragma once

#include <cstddef>
#include <type_traits>

#include "error.h"

namespace zudarav {

// The CPUs this process may run on (its affinity mask), at least 1.
size_t usable_cores();

namespace thread_pool_detail {

constexpr size_t kMaxThreads = 256;

using ChunkFn = Status (*)(void* body, size_t begin, size_t end);
Status run(size_t n, size_t chunk, size_t threads, ChunkFn fn, void* body);

}  // namespace thread_pool_detail

// body(begin, end) -> Status for every chunk of [0, n); see above. chunk 0
// counts as 1, threads 0 as 1.
template <class Body>
Status parallel_for(size_t n, size_t chunk, size_t threads, Body&& body) {
  using Stored = std::remove_reference_t<Body>;
  const thread_pool_detail::ChunkFn call = [](void* stored, size_t begin, size_t end) -> Status {
    return (*static_cast<Stored*>(stored))(begin, end);
  };
  return thread_pool_detail::run(n, chunk, threads, call,
                                 const_cast<void*>(static_cast<const void*>(&body)));
}

}  // namespace zudarav
