// How the platform layer reports a failure: a value or the system error code.
#pragma once

#include <cstdlib>
#include <utility>
#include <variant>

namespace qh::os {

// A system error code: GetLastError() or WSAGetLastError() on Windows, errno on POSIX.
struct Error {
  int code;
};

// The value a platform call produced, or the code of its failure. A code is taken into the result
// where the failing call returned (see last_error()), so no later call, a destructor's
// CloseHandle or close among them, can overwrite it first.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, error) {}

  explicit operator bool() const { return state_.index() == 0; }

  // The value; only for a result that holds one.
  T& operator*() & { return *value(); }
  const T& operator*() const& { return *value(); }
  T&& operator*() && { return std::move(*value()); }
  T* operator->() { return value(); }
  const T* operator->() const { return value(); }

  // The failure; only for a failed result.
  Error error() const { return *checked(std::get_if<1>(&state_)); }

 private:
  // Reading the wrong side is a programming error: it ends the process rather than going on
  // with a value that is not there.
  T* value() { return checked(std::get_if<0>(&state_)); }
  const T* value() const { return checked(std::get_if<0>(&state_)); }
  template <class P>
  static P* checked(P* p) {
    if (p == nullptr) std::abort();
    return p;
  }

  std::variant<T, Error> state_;
};

// Success without a value, or the code of the failure.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : failed_(true), error_(error) {}

  explicit operator bool() const { return !failed_; }

  // The failure; only for a failed result.
  Error error() const {
    if (!failed_) std::abort();
    return error_;
  }

 private:
  bool failed_ = false;
  Error error_{0};
};

}  // namespace qh::os
