// The error of every operation that can fail, and the kinds that decide the exit status: usage
// errors, gateway errors, and plain errors, which carry only their text. Inner errors are
// inserted into messages by their text, never kept as causes.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace lvg::util {

enum class ErrorKind { kPlain, kUsage, kApi };

struct Error {
  ErrorKind kind = ErrorKind::kPlain;
  std::string detail;   // plain and usage errors: the whole message
  int status = 0;       // gateway errors: the HTTP status
  std::string code;     // gateway errors: the gateway's code, may be empty
  std::string message;  // gateway errors: the gateway's message, may be empty
  int errnum = 0;       // failed system calls: the errno value behind the message

  // The error's text as shown after the "lvg: " prefix (or the usage prefix).
  std::string text() const;
  bool isUsage() const { return kind == ErrorKind::kUsage; }
  bool isApi() const { return kind == ErrorKind::kApi; }
};

// A plain error with the given message.
Error plainError(std::string msg);
// A failed system call on a path: "op path: reason", with the errno value kept for callers
// that decide by it.
Error sysError(std::string_view op, std::string_view path, int err);
// A usage error (exit status 2) with the given message.
Error usagef(std::string msg);
// A gateway error; its text is built from status, code and message.
Error apiError(int status, std::string code, std::string message);

// A plain error whose text is `context` followed by the text of `inner` (its kind is not kept,
// its errno value is).
Error propagate(const Error& inner, std::string_view context);

// The default message for an HTTP status.
std::string_view genericStatusMessage(int status);

template <class T>
using Result = BasicResult<T, Error>;
using Status = BasicResult<void, Error>;

}  // namespace lvg::util
