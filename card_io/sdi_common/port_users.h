// Native calls that use a port's engine enter and leave; destroy0 asks for the release. The
// engine and card are released by whoever comes last, destroy0 itself when no call runs, else
// the last call to leave, so a call never has them freed under it.
#pragma once

#include <mutex>

class PortUsers {
 public:
  PortUsers() = default;
  PortUsers(const PortUsers&) = delete;
  PortUsers& operator=(const PortUsers&) = delete;

  // False once a release was asked for: the port is gone for new calls.
  bool enter() {
    std::lock_guard<std::mutex> lock(mu_);
    if (released_)
      return false;
    ++users_;
    return true;
  }
  // True when the caller must now do the release that was asked for while it ran.
  bool leave() {
    std::lock_guard<std::mutex> lock(mu_);
    return --users_ == 0 && released_;
  }
  // True when the caller must release now; false when it was asked before or a running call will.
  bool release() {
    std::lock_guard<std::mutex> lock(mu_);
    if (released_)
      return false;
    released_ = true;
    return users_ == 0;
  }

 private:
  std::mutex mu_;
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
