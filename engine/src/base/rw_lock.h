// A reader/writer lock that lets a waiting writer in ahead of new readers.
//
// std::shared_mutex on glibc prefers readers, so a steady stream of searches
// can keep an insertion waiting indefinitely. Usable with std::shared_lock
// and std::unique_lock. Not recursive: a thread that holds it for writing
// and asks for it again (code a long write calls back into, reaching the
// same index) gets LockReentered thrown rather than waiting forever.
#pragma once

#include <pthread.h>

#include <cerrno>
#include <mutex>          // std::unique_lock, for writers
#include <shared_mutex>   // std::shared_lock, for readers
#include <stdexcept>

namespace zudarav {

class LockReentered : public std::logic_error {
 public:
  LockReentered() : std::logic_error("lock already held for writing by this thread") {}
};

class RwLock {
 public:
  RwLock() {
    pthread_rwlockattr_t attributes;
    pthread_rwlockattr_init(&attributes);
    pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attributes);
    pthread_rwlockattr_destroy(&attributes);
  }
  ~RwLock() { pthread_rwlock_destroy(&lock_); }
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  // The system reports a lock its writer asks for again as EDEADLK.
  void lock() {
    if (pthread_rwlock_wrlock(&lock_) == EDEADLK) throw LockReentered();
  }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() {
    if (pthread_rwlock_rdlock(&lock_) == EDEADLK) throw LockReentered();
  }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

}  // namespace zudarav
