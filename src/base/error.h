// Error values: the one error type of the project, returned through
// std::expected. An error has a text and may wrap a cause, so callers add
// context while later callers can still ask what the cause was.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace mw {

// The identity of an error that callers test for ("no such row"). Define one
// as a constant with static storage; errors compare kinds by address.
struct ErrorKind {
  std::string_view name;
};

class Error {
 public:
  // An error with this text and no cause.
  explicit Error(std::string message);
  // An error of a known kind; its text is the kind's name unless given.
  explicit Error(const ErrorKind& kind);
  Error(const ErrorKind& kind, std::string message);

  // An error whose text is `message` (which normally already holds the
  // cause's text, as "store: " + cause.message()) and whose cause is `cause`.
  static Error Wrap(std::string message, Error cause);

  const std::string& message() const { return message_; }
  // The wrapped error, or null.
  const Error* cause() const { return cause_.get(); }
  const ErrorKind* kind() const { return kind_; }

  // Whether this error or any error it wraps is of `kind`.
  bool Is(const ErrorKind& kind) const;

  // Structured detail attached to one error of the chain (a list of problems,
  // a status code); As finds the first of type T along the chain.
  Error& WithDetail(std::any detail) {
    detail_ = std::move(detail);
    return *this;
  }
  template <class T>
  const T* As() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (const T* p = std::any_cast<T>(&e->detail_)) return p;
    }
    return nullptr;
  }

 private:
  std::string message_;
  const ErrorKind* kind_ = nullptr;
  std::shared_ptr<const Error> cause_;
  std::any detail_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Shorthands for returning a failure: `return Fail("bad input")`.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

}  // namespace mw
