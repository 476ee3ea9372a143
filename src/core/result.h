// Result: a value or an error text, returned by every operation that can fail.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace tolvane {

// An error is its human-readable text; callers test and pass it on at once. A floor that
// knows more about its failures derives its own error type from this one (db's DbError).
struct Error {
  std::string message;
};

inline Error makeError(std::string message) { return Error{std::move(message)}; }

// E is Error or a type derived from it; its message is the error's text.
template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok() && "value() of a failed Result");
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok() && "value() of a failed Result");
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok() && "value() of a failed Result");
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const {
    assert(!ok() && "error() of a successful Result");
    return std::get<1>(v_);
  }
  const std::string& errorText() const { return error().message; }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::move(error)), ok_(false) {}  // NOLINT

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const E& error() const {
    assert(!ok_ && "error() of a successful Result");
    return error_;
  }
  const std::string& errorText() const { return error().message; }

 private:
  E error_;
  bool ok_ = true;
};

}  // namespace tolvane
