// Errors are values: a message, an optional kind (for Is checks), an optional errno, and the cause it wraps.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace nolvo::base {

// A kind is identified by its address; define one per sentinel as `inline const ErrorKind kFoo{"foo"};`.
struct ErrorKind {
  const char* name;
};

// Kinds shared across modules.
inline const ErrorKind kCanceled{"context canceled"};
inline const ErrorKind kDeadlineExceeded{"context deadline exceeded"};
inline const ErrorKind kEndOfStream{"EOF"};
inline const ErrorKind kUnexpectedEndOfStream{"unexpected EOF"};
inline const ErrorKind kNotExist{"file does not exist"};

class Error {
 public:
  explicit Error(std::string message) : msg_(std::move(message)) {}
  Error(const ErrorKind& kind, std::string message) : msg_(std::move(message)), kind_(&kind) {}
  // A sentinel whose text is the kind's name.
  explicit Error(const ErrorKind& kind) : msg_(kind.name), kind_(&kind) {}

  // `message` is the whole text (it normally already contains the cause's text).
  static Error Wrapping(std::string message, Error cause) {
    Error e(std::move(message));
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }
  // A system call failure: "op: strerror(errno)"; ENOENT also counts as kNotExist.
  static Error FromErrno(int err, std::string_view op);

  const std::string& message() const { return msg_; }
  const ErrorKind* kind() const { return kind_; }
  int sys_errno() const { return errno_; }
  const Error* cause() const { return cause_.get(); }

  Error& WithKind(const ErrorKind& k) & { kind_ = &k; return *this; }
  Error&& WithKind(const ErrorKind& k) && { kind_ = &k; return std::move(*this); }

 private:
  std::string msg_;
  const ErrorKind* kind_ = nullptr;
  int errno_ = 0;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

template <class... A>
Error Errorf(fmt::format_string<A...> f, A&&... a) {
  return Error(fmt::format(f, std::forward<A>(a)...));
}

// Wraps `cause` under a message; "{}" placeholders in `f` are filled by `a`, the cause's text is not added
// automatically, so texts like "%w (HTTP %d)" keep their exact shape: Wrapf(c, "{} (HTTP {})", c, 401).
template <class... A>
Error Wrapf(Error cause, fmt::format_string<A...> f, A&&... a) {
  std::string m = fmt::format(f, std::forward<A>(a)...);
  return Error::Wrapping(std::move(m), std::move(cause));
}

// "prefix: cause".
Error Wrap(Error cause, std::string_view prefix);

// True when err or any error it wraps has this kind.
bool Is(const Error& err, const ErrorKind& kind);
// True when err or any error it wraps carries this errno.
bool IsErrno(const Error& err, int errnum);

}  // namespace nolvo::base

template <>
struct fmt::formatter<nolvo::base::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const nolvo::base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
