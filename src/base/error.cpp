/*
 * Builds errors with a text, an optional kind and an optional cause, and searches the chain of
 * causes for a kind.
 */
#include "base/error.h"

#include "base/context.h"

namespace mw {

Error::Error(std::string message) : message_(std::move(message)) {}

Error::Error(const ErrorKind& kind) : message_(kind.name), kind_(&kind) {}

Error::Error(const ErrorKind& kind, std::string message)
    : message_(std::move(message)), kind_(&kind) {}

Error Error::Wrap(std::string message, Error cause) {
  Error e(std::move(message));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

// Kinds are compared by address, so two kinds with the same name stay different.
bool Error::Is(const ErrorKind& kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ == &kind) return true;
  }
  return false;
}

const ErrorKind kErrContextCanceled{"context canceled"};
const ErrorKind kErrDeadlineExceeded{"context deadline exceeded"};

}  // namespace mw
