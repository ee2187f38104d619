#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace valdorn::base {

Error Wrap(std::string_view context, const Error& inner) {
  std::string msg;
  msg.reserve(context.size() + 2 + inner.message.size());
  msg.append(context).append(": ").append(inner.message);
  return Error{std::move(msg), inner.kind};
}

Error SystemError(std::string_view op, std::string_view path, int errnum) {
  // strerror_r (GNU flavour) may return a static string instead of filling buf.
  char buf[256];
  std::string text = strerror_r(errnum, buf, sizeof buf);
  // The operating system's texts read as a clause after a colon, so start
  // them in lower case ("no such file or directory").
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
  std::string msg;
  msg.append(op);
  if (!path.empty()) msg.append(" ").append(path);
  msg.append(": ").append(text);
  return Error{std::move(msg), errnum == ENOENT ? ErrorKind::NotExist : ErrorKind::None};
}

}  // namespace valdorn::base
