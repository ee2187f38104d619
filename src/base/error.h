// Error values shared by every subsystem.
//
// Errors are plain values, never exceptions across our own interfaces. An
// Error carries its full, human-readable message (Chinese for the service's
// own texts) and a kind. The kind survives wrapping, so a caller can ask
// "is this a not-found error?" without comparing text.
#pragma once

#include <string>
#include <string_view>

namespace valdorn::base {

enum class ErrorKind {
  None,
  NotFound,  // an operation named a word the list does not hold
  NotExist,  // a file that does not exist (ENOENT), for "missing is fine" callers
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::None;

  bool Is(ErrorKind k) const { return kind == k; }
};

// Returns an error whose message is "context: inner.message" and whose kind is
// inner's, like a Go format ending in ": %w".
Error Wrap(std::string_view context, const Error& inner);

// Translates an errno value into an error naming the operation and the path,
// e.g. "open ./words.json: no such file or directory". ENOENT gets
// ErrorKind::NotExist. This is the one place where errno becomes text.
Error SystemError(std::string_view op, std::string_view path, int errnum);

}  // namespace valdorn::base
