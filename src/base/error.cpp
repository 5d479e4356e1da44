/*
 * Builds errors from errno values and searches the chain of wrapped causes for a kind or an errno.
 * A wrapping error starts with only its own text, so both searches follow cause() to the end.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace nolvo::base {

Error Error::FromErrno(int err, std::string_view op) {
  std::string text = std::strerror(err);
  // Lower-case like the other error texts of the program ("no such file or directory").
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z'))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  Error e(op.empty() ? text : fmt::format("{}: {}", op, text));
  e.errno_ = err;
  if (err == ENOENT) e.kind_ = &kNotExist;
  return e;
}

Error Wrap(Error cause, std::string_view prefix) {
  std::string m = fmt::format("{}: {}", prefix, cause.message());
  return Error::Wrapping(std::move(m), std::move(cause));
}

bool Is(const Error& err, const ErrorKind& kind) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->kind() == &kind) return true;
  }
  return false;
}

bool IsErrno(const Error& err, int errnum) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    // Do not ask for 0: an error without an errno holds 0 and would match.
    if (e->sys_errno() == errnum) return true;
  }
  return false;
}

}  // namespace nolvo::base
