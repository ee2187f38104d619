// Serving raw request bytes in process, without a socket: the connection
// code of the server runs over an in-memory stream. For tests and fuzzing.
#pragma once

#include <string>
#include <string_view>

#include "http/message.h"

namespace valdorn::http {

// Feeds `raw` to one connection served by `handler` as if a client had sent
// it and then closed its sending side, and returns every byte the server
// wrote back. Deadlines do not apply: the end of `raw` is the end of input.
// Runs to completion on the calling thread; the handler must not wait for
// other threads.
std::string ServeBytesForTest(const Handler& handler, std::string_view raw);

}  // namespace valdorn::http
