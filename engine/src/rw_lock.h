// A reader/writer lock that lets a waiting writer in ahead of new readers.
//
// std::shared_mutex on glibc prefers readers, so a steady stream of searches
// can keep an insertion waiting indefinitely. Usable with std::shared_lock
// and std::unique_lock. Not recursive: a thread must not take it twice.
#pragma once

#include <pthread.h>

#include <mutex>          // std::unique_lock, for writers
#include <shared_mutex>   // std::shared_lock, for readers

namespace zudarav {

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

  void lock() { pthread_rwlock_wrlock(&lock_); }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

}  // namespace zudarav
