// Errors as values: every fallible operation returns Result<T>.
//
// An Error is a chain of English messages, outermost first. The outermost
// message is what a user sees (the command layer shows it alone); the full
// chain, joined with ": ", is what logs and the assistant's "{} failed"
// replies show. Each layer that knows what it was doing adds a context line
// above the cause ("opening /x/kiv.db" over SQLite's message).
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv_core {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // Adds `outer` above the chain and returns the error, for chaining.
  Error context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }
  Error context(std::string outer) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(outer));
  }

  // The outermost message; empty only for a default-made Error.
  const std::string& top() const {
    static const std::string empty;
    return chain_.empty() ? empty : chain_.front();
  }
  // Every message, outermost first, joined with ": ".
  std::string full() const;
  const std::vector<std::string>& chain() const { return chain_; }

 private:
  std::vector<std::string> chain_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// fail("empty title") builds the error side of any Result.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}

// Adds a context line to the error of a result, leaving a value alone.
template <class T>
Result<T> with_context(Result<T> r, std::string outer) {
  if (!r) return std::unexpected<Error>(std::move(r.error()).context(std::move(outer)));
  return r;
}

}  // namespace kiv_core

// KIV_TRY(expr): evaluates a Result; on error returns it from the enclosing
// function (whose return type must be a Result), else yields the value.
// The counterpart of Rust's `?`, built on GCC's statement expressions.
#define KIV_TRY(...)                                                     \
  ({                                                                     \
    auto kiv_try_result_ = (__VA_ARGS__);                                \
    if (!kiv_try_result_.has_value())                                    \
      return ::std::unexpected<::kiv_core::Error>(                       \
          ::std::move(kiv_try_result_.error()));                         \
    ::std::move(kiv_try_result_).value();                                \
  })

// KIV_TRY_CTX(expr, context): as KIV_TRY, adding a context line on error.
#define KIV_TRY_CTX(expr, ctx)                                           \
  ({                                                                     \
    auto kiv_try_result_ = (expr);                                       \
    if (!kiv_try_result_.has_value())                                    \
      return ::std::unexpected<::kiv_core::Error>(                       \
          ::std::move(kiv_try_result_.error()).context(ctx));            \
    ::std::move(kiv_try_result_).value();                                \
  })
