// Error values and Result<T>: the way every package reports failure.
//
// An Error carries the full text of a failure and, optionally, the cause it wraps. Each call to
// the constructor makes a new identity; wrapping keeps the cause reachable so that Is() can test
// identity through the whole chain, the way sentinel errors are recognised ("chain not found",
// record not found). A typed payload (As<T>()) carries structured details such as an error code.
//
// Error is a cheap, immutable, thread-safe handle: copies share one representation.
//
//   inline const Error kChainNotFound{"chain not found"};
//   Result<Chain> Load(...) { return std::unexpected(Wrap(kChainNotFound, "load chain")); }
//   if (Is(r.error(), kChainNotFound)) ...
#ifndef MAVREL_BASE_ERROR_H_
#define MAVREL_BASE_ERROR_H_

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace mavrel {

class Error {
 public:
  // A new error with its own identity and no cause.
  explicit Error(std::string message);

  // A new error with a typed payload; As<T>() finds it through wrapping.
  template <typename T>
  static Error WithPayload(std::string message, T payload) {
    Error e(std::move(message));
    e.rep_ = std::make_shared<const Rep>(Rep{e.rep_->message, std::any(std::move(payload))});
    return e;
  }

  // A new error with a typed payload that also wraps `cause`, so Is() and As() see through it.
  template <typename T>
  static Error WithPayload(std::string message, T payload, const Error& cause) {
    Error e = WithPayload(std::move(message), std::move(payload));
    e.cause_ = std::make_shared<const Error>(cause);
    return e;
  }

  // An error whose whole text is `message` and whose cause is `cause` (Go's "...%w..." form).
  static Error Wrapped(std::string message, const Error& cause);

  const std::string& message() const { return rep_->message; }
  // The wrapped cause, or nullptr.
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error in its chain of causes is `target` (same identity).
  bool Is(const Error& target) const;

  // The first payload of type T in the chain of causes, or nullptr.
  template <typename T>
  const T* As() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (const T* p = std::any_cast<T>(&e->rep_->payload)) return p;
    }
    return nullptr;
  }

 private:
  struct Rep {
    std::string message;
    std::any payload;
  };
  std::shared_ptr<const Rep> rep_;
  std::shared_ptr<const Error> cause_;
};

// "context: <cause text>", keeping the cause for Is() and As().
Error Wrap(const Error& cause, std::string_view context);

// A new error from a format string: Errorf("unknown plugin command {}", q).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Wraps `cause` under a formatted context: Wrapf(err, "open db {}", path) reads
// "open db <path>: <cause>".
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Wrap(cause, fmt::format(f, std::forward<Args>(args)...));
}

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Shorthand for returning an error from a function that returns Result<T> or Status.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline Status OK() { return {}; }

}  // namespace mavrel

template <>
struct fmt::formatter<mavrel::Error> : fmt::formatter<std::string_view> {
  auto format(const mavrel::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};

#define MAVREL_CONCAT_INNER_(a, b) a##b
#define MAVREL_CONCAT_(a, b) MAVREL_CONCAT_INNER_(a, b)

// Returns the error of a Result/Status expression from the enclosing function.
#define MAVREL_RETURN_IF_ERROR(expr)                                     \
  do {                                                                   \
    auto&& mavrel_status_ = (expr);                                      \
    if (!mavrel_status_) return ::mavrel::Fail(mavrel_status_.error()); \
  } while (0)

// Evaluates a Result expression; on error returns it, else assigns the value to `lhs`.
#define MAVREL_ASSIGN_OR_RETURN(lhs, expr) \
  MAVREL_ASSIGN_OR_RETURN_IMPL_(MAVREL_CONCAT_(mavrel_result_, __LINE__), lhs, expr)
#define MAVREL_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                                  \
  if (!tmp) return ::mavrel::Fail(tmp.error());       \
  lhs = std::move(*tmp)

#endif  // MAVREL_BASE_ERROR_H_
