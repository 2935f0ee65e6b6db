/*
 * Builds errors and their cause chains; identity is the address of the shared Rep, so copies of an
 * error match each other.
 */
#include "src/base/error.h"

namespace mavrel {

Error::Error(std::string message)
    : rep_(std::make_shared<const Rep>(Rep{std::move(message), {}})) {}

Error Error::Wrapped(std::string message, const Error& cause) {
  Error e(std::move(message));
  // The heap copy outlives the caller's `cause` and still shares its Rep, which Is() compares by
  // pointer, not text.
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->rep_ == target.rep_) return true;
  }
  return false;
}

Error Wrap(const Error& cause, std::string_view context) {
  std::string text;
  text.reserve(context.size() + 2 + cause.message().size());
  text.append(context).append(": ").append(cause.message());
  return Error::Wrapped(std::move(text), cause);
}

}  // namespace mavrel
