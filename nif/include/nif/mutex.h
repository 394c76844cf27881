// An ErlNifMutex owned by an object. It meets the standard Lockable requirements, so
// std::lock_guard, std::unique_lock and std::condition_variable_any work with it; the VM's lock
// checker sees it under its name.
#pragma once

#include <erl_nif.h>

namespace nif {

class Mutex {
 public:
  // The name shows in the VM's lock checker; it is copied by the VM.
  explicit Mutex(const char* name) : mutex_(enif_mutex_create(const_cast<char*>(name))) {}
  ~Mutex() {
    if (mutex_ != nullptr)
      enif_mutex_destroy(mutex_);
  }
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // False when the VM could not create the mutex; such a mutex must not be locked.
  [[nodiscard]] bool valid() const { return mutex_ != nullptr; }

  void lock() { enif_mutex_lock(mutex_); }
  void unlock() { enif_mutex_unlock(mutex_); }
  [[nodiscard]] bool try_lock() { return enif_mutex_trylock(mutex_) == 0; }

 private:
  ErlNifMutex* mutex_;
};

// Holds a raw ErlNifMutex for a scope, for plain records that keep one by pointer; a null mutex
// (one never created) is not locked.
class ScopedLock {
 public:
  explicit ScopedLock(ErlNifMutex* mutex) : mutex_(mutex) {
    if (mutex_ != nullptr)
      enif_mutex_lock(mutex_);
  }
  ~ScopedLock() {
    if (mutex_ != nullptr)
      enif_mutex_unlock(mutex_);
  }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  ErlNifMutex* mutex_;
};

}  // namespace nif
