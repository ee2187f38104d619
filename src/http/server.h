// The HTTP/1.1 server: a listener, one coroutine per connection on one
// io_context run by a few threads, deadlines, and graceful shutdown.
//
// Deadlines: a request must arrive whole (line, headers, body) within the
// read timeout from its first byte (the first request of a connection:
// from the connection's start); an answer must be written within the write
// timeout; a kept-alive connection may wait for its next request for the
// idle timeout. A connection that misses a deadline is closed; it holds up
// no other. HEAD answers carry headers only. Shutdown closes the listener
// and the idle connections, lets requests in progress finish (their
// answers say "Connection: close"), and gives up waiting at its deadline.
//
// Threads: ListenAndServe blocks its caller and runs the io_context on
// `threads` threads, the caller's among them. Shutdown may be called from
// any other thread, also before ListenAndServe or concurrently with it.
// The Server must outlive ListenAndServe's return. After a shutdown that
// gave up at its deadline the Server deliberately leaks its io_context on
// destruction, so that work still running elsewhere (an Offload on a worker
// pool) can post its completion into it harmlessly while the process ends.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "base/error.h"
#include "http/message.h"

namespace valdorn::http {

struct ServerConfig {
  // "host:port"; an empty host means every local address; "" means ":80".
  std::string addr = ":8080";
  std::chrono::milliseconds readTimeout{5000};
  std::chrono::milliseconds writeTimeout{10000};
  std::chrono::milliseconds idleTimeout{60000};
  unsigned threads = 2;  // threads running the io_context
};

class Server {
 public:
  Server(ServerConfig config, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and serves until Shutdown. Returns ErrorKind::None with the
  // message "http: Server closed" after a shutdown (once Shutdown has
  // finished or given up; at once when Shutdown came first), and the
  // bind/listen error otherwise, e.g. "listen tcp :8080: bind: address
  // already in use". Call it once.
  std::expected<void, base::Error> ListenAndServe();

  // Stops accepting, closes idle connections, waits for requests in
  // progress until `deadline`. Fails with "context deadline exceeded" when
  // the deadline passes first; what still runs then is abandoned (it never
  // resumes). Safe to call from another thread.
  std::expected<void, base::Error> Shutdown(std::chrono::steady_clock::time_point deadline);

  // The port actually bound (useful with port 0); 0 before binding.
  unsigned short BoundPort() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// True when ListenAndServe ended because of Shutdown.
bool IsServerClosed(const base::Error& e);

}  // namespace valdorn::http
