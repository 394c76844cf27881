// Native calls that use a port's engine enter and leave; destroy0 asks for the release. The
// engine and card are released by whoever comes last, destroy0 itself when no call runs, else
// the last call to leave, so a call never has them freed under it.
#pragma once

#include <mutex>

#include "nif/mutex.h"

class PortUsers {
 public:
  PortUsers() : mu_("sdi_port_users") {}
  PortUsers(const PortUsers&) = delete;
  PortUsers& operator=(const PortUsers&) = delete;

  // False when the VM could not make the lock; such a port must not be used.
  [[nodiscard]] bool valid() const { return mu_.valid(); }

  // False once a release was asked for: the port is gone for new calls.
  [[nodiscard]] bool enter() {
    std::lock_guard<nif::Mutex> lock(mu_);
    if (released_)
      return false;
    ++users_;
    return true;
  }
  // True when the caller must now do the release that was asked for while it ran.
  [[nodiscard]] bool leave() {
    std::lock_guard<nif::Mutex> lock(mu_);
    return --users_ == 0 && released_;
  }
  // True when the caller must release now; false when it was asked before or a running call will.
  [[nodiscard]] bool release() {
    std::lock_guard<nif::Mutex> lock(mu_);
    if (released_)
      return false;
    released_ = true;
    return users_ == 0;
  }

 private:
  nif::Mutex mu_;
  int users_ = 0;
  bool released_ = false;
};

// One native call's use of a port, for a resource body `R` with a `users` member and the
// module's release function.
template <class R, void (*Release)(R*)>
class PortCall {
 public:
  explicit PortCall(R* res) : res_(res), entered_(res != nullptr && res->users.enter()) {}
  PortCall(const PortCall&) = delete;
  PortCall& operator=(const PortCall&) = delete;
  ~PortCall() {
    if (entered_ && res_->users.leave())
      Release(res_);
  }
  explicit operator bool() const { return entered_; }

 private:
  R* res_;
  bool entered_;
};
