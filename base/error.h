#pragma once
// Error values are short lower-case words that callers compare or pass on. Both types are
// [[nodiscard]]: a caller that drops one says why with base::ignore (below).
#include <string>
#include <utility>

namespace base {

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)), set_(true) {}
  explicit operator bool() const { return set_; }
  const std::string& message() const { return message_; }
  bool operator==(const Error& o) const { return set_ == o.set_ && message_ == o.message_; }
  bool is(const char* word) const { return set_ && message_ == word; }

 private:
  std::string message_;
  bool set_ = false;
};

inline Error fail(std::string message) { return Error(std::move(message)); }

// The "%v" text of an error: its message, or "<nil>" when there is none.
inline std::string text(const Error& e) { return e ? e.message() : "<nil>"; }

// A value or an error. The value is default-constructed when an error is set.
template <class T>
struct [[nodiscard]] Result {
  T value{};
  Error err;

  Result() = default;
  Result(T v) : value(std::move(v)) {}  // NOLINT: implicit by design
  Result(Error e) : err(std::move(e)) {}  // NOLINT
  Result(T v, Error e) : value(std::move(v)), err(std::move(e)) {}
  bool ok() const { return !err; }
  explicit operator bool() const { return ok(); }
  T& operator*() { return value; }
  const T& operator*() const { return value; }
  T* operator->() { return &value; }
  const T* operator->() const { return &value; }
};

// Drops an error or result on purpose; `why` names the reason at the call site: "teardown" (the
// object is going away, or another failure is already being returned), "rollback" (undoing a step
// after a failure), "lost" (a packet that the protocol above recovers), "best-effort" (the caller
// has nothing better to do and goes on).
template <class E>
inline void ignore(const E&, const char* /*why*/) {}

}  // namespace base
