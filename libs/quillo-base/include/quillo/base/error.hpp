#pragma once
// Error values with a chain of causes, and Result<T> (g++ 12 has no std::expected).

#include <cassert>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quillo {

// An error: a top-level message and the causes beneath it, outermost first, and the code of the
// failure it wraps (an errno value, or 0 when none). Printed as the messages joined by ": ".
// Callers branch on the code (`is(ENOENT)`), never on the text.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message, int code = 0) : code_(code) {
    chain_.push_back(std::move(message));
  }

  // Wraps this error under a new outer message; the old messages become causes.
  Error context(std::string outer) const& {
    Error e;
    e.code_ = code_;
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
  const std::vector<std::string>& chain() const { return chain_; }

  // The errno of the innermost system failure, kept through every context(); 0 when none.
  int code() const { return code_; }
  bool is(int code) const { return code_ != 0 && code_ == code; }
  // Gives an error a code after the fact (for failures reported by a library, not errno).
  Error with_code(int code) && {
    code_ = code;
    return std::move(*this);
  }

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
