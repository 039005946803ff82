// SharedSetting<T>: a setting that one thread may replace while others use
// it, such as a path a Python host assigns (with the interpreter lock
// released elsewhere) while the master worker starts a check.
//
// A plain std::string written and read at the same time is a data race: the
// reader can copy the length of one value and the bytes of another, or bytes
// already freed. Here every read returns one whole value, copied under the
// setting's own lock, so a user reads it once per use and works on its copy;
// a write replaces the value whole. The lock is held only for the copy.
#pragma once

#include <mutex>
#include <string>
#include <utility>

namespace kx71 {

template <typename T>
class SharedSetting {
 public:
  SharedSetting() = default;
  SharedSetting(T value) : value_(std::move(value)) {}  // NOLINT: initialised like the plain value
  SharedSetting(const SharedSetting&) = delete;
  SharedSetting& operator=(const SharedSetting&) = delete;

  // Replaces the value; thread-safe.
  SharedSetting& operator=(T value) {
    store(std::move(value));
    return *this;
  }
  void store(T value) {
    {
      std::lock_guard lock(mutex_);
      std::swap(value_, value);
    }
    // The old value is destroyed here, outside the lock.
  }

  // A copy of the current value; thread-safe.
  T load() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  // The same copy, so that a setting reads where a value is expected (a
  // `const T&` parameter gets a snapshot that lives for the call).
  operator T() const { return load(); }  // NOLINT: reads like the plain value

  // Text settings join text like the plain string would.
  friend T operator+(const T& left, const SharedSetting& right) { return left + right.load(); }
  friend T operator+(const SharedSetting& left, const T& right) { return left.load() + right; }

 private:
  mutable std::mutex mutex_;  // guards value_
  T value_{};
};

}  // namespace kx71
