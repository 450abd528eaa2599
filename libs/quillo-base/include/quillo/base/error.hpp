#pragma once
// Error values with a chain of causes, and Result<T> (g++ 12 has no std::expected).

#include <cassert>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quillo {

// The family an error's code belongs to: the system's errno values, or the numbers a library gives
// its own failures (it defines a space of its own, `inline constexpr ErrorSpace kX{"x"}`). Spaces
// are told apart by address, so equal numbers of two spaces never match.
struct ErrorSpace {
  const char* name;
};
inline constexpr ErrorSpace kSystemErrors{"system"};

// An error: a top-level message and the causes beneath it, outermost first, and the code of the
// failure it wraps (an errno value, a code of a library's own space, or none). Printed as the
// messages joined by ": ". Callers branch on the code (`is(ENOENT)`), never on the text.
class Error {
 public:
  Error() = default;
  // `errnum`: the errno of the failure, 0 when there is none.
  explicit Error(std::string message, int errnum = 0)
      : code_(errnum), space_(errnum != 0 ? &kSystemErrors : nullptr) {
    chain_.push_back(std::move(message));
  }
  // A failure a library numbers in its own space.
  Error(std::string message, const ErrorSpace& space, int code) : code_(code), space_(&space) {
    chain_.push_back(std::move(message));
  }

  // Wraps this error under a new outer message; the old messages become causes.
  Error context(std::string outer) const& {
    Error e;
    e.code_ = code_;
    e.space_ = space_;
    e.chain_.reserve(chain_.size() + 1);
    e.chain_.push_back(std::move(outer));
    e.chain_.insert(e.chain_.end(), chain_.begin(), chain_.end());
    return e;
  }
  Error context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }

  // The top-level message only.
  const std::string& message() const {
    static const std::string empty;
    return chain_.empty() ? empty : chain_.front();
  }

  // The errno of the innermost system failure, kept through every context(); 0 when none (also
  // when the code is of another space).
  int code() const { return space_ == &kSystemErrors ? code_ : 0; }
  bool is(int errnum) const { return errnum != 0 && space_ == &kSystemErrors && code_ == errnum; }
  // Whether the code is `code` of `space`.
  bool is(const ErrorSpace& space, int code) const { return space_ == &space && code_ == code; }

  std::string to_string() const {
    std::string out;
    for (size_t i = 0; i < chain_.size(); ++i) {
      if (i) out += ": ";
      out += chain_[i];
    }
    return out;
  }

 private:
  std::vector<std::string> chain_;
  int code_ = 0;
  const ErrorSpace* space_ = nullptr;  // null when there is no code
};

// Error from the calling thread's errno (or a given one), with the system's own text.
Error os_error(int errnum);
Error os_error(const std::string& what, int errnum);
// The system's description of an error number, e.g. "Permission denied (os error 13)".
std::string os_error_text(int errnum);

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const& { assert(!ok()); return std::get<1>(v_); }
  Error&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  // On failure, wraps the error under `outer`.
  Result context(std::string outer) && {
    if (ok()) return std::move(*this);
    return std::get<1>(std::move(v_)).context(std::move(outer));
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { assert(failed_); return error_; }
  Error&& error() && { assert(failed_); return std::move(error_); }
  Result context(std::string outer) && {
    if (ok()) return *this;
    return std::move(error_).context(std::move(outer));
  }

 private:
  Error error_;
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace quillo

// Propagates a failed Result from the enclosing function.
#define QUILLO_TRY(expr)                                   \
  do {                                                     \
    auto&& quillo_try_result_ = (expr);                    \
    if (!quillo_try_result_.ok())                          \
      return std::move(quillo_try_result_).error();        \
  } while (0)
