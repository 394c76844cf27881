// A bounded byte queue on a ring buffer: the card's FIFOs. The ring is allocated on first use,
// so a rig of many ports costs little until they carry data.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace dtkit {

class ByteFifo {
 public:
  void resize(size_t capacity) {
    capacity_ = capacity;
    buf_.clear();
    buf_.shrink_to_fit();
    head_ = size_ = 0;
  }
  size_t capacity() const { return capacity_; }
  size_t size() const { return size_; }
  size_t free() const { return capacity_ - size_; }
  void clear() { head_ = size_ = 0; }

  // Appends up to `n` bytes; answers how many fitted.
  size_t push(const char* data, size_t n) {
    n = std::min(n, free());
    if (n == 0)
      return 0;
    if (buf_.size() != capacity_)
      buf_.resize(capacity_);
    size_t tail = (head_ + size_) % cap_or_one();
    size_t first = std::min(n, buf_.size() - tail);
    std::memcpy(buf_.data() + tail, data, first);
    std::memcpy(buf_.data(), data + first, n - first);
    size_ += n;
    return n;
  }

  // Removes up to `n` bytes into `out` (null: discards them); answers how many.
  size_t pop(char* out, size_t n) {
    n = std::min(n, size_);
    if (n == 0)
      return 0;
    size_t first = std::min(n, buf_.size() - head_);
    if (out != nullptr) {
      std::memcpy(out, buf_.data() + head_, first);
      std::memcpy(out + first, buf_.data(), n - first);
    }
    head_ = (head_ + n) % cap_or_one();
    size_ -= n;
    return n;
  }

  // Moves up to `n` bytes to the end of `out`.
  size_t pop_append(std::string& out, size_t n) {
    n = std::min(n, size_);
    size_t at = out.size();
    out.resize(at + n);
    return pop(out.data() + at, n);
  }

 private:
  size_t cap_or_one() const { return buf_.empty() ? 1 : buf_.size(); }

  std::vector<char> buf_;
  size_t capacity_ = 0;
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace dtkit
