// The server over real loopback sockets: keep-alive, HEAD, 100-continue,
// chunked and lying bodies, the three deadlines, malformed input, shutdown,
// listening errors, and many clients at once.
#include "http/server.h"

#include <fcntl.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <vector>

#include "base/log.h"
#include "http/listen.h"
#include "http/session.h"
#include "test_support.h"

namespace valdorn::http {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

TEST(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  RunningServer s;
  RawClient c(s.port());
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.Send(Get("/hello")));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
  EXPECT_EQ(r->Header("content-length"), "5");
  EXPECT_EQ(r->Header("content-type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(r->Header("date").ends_with(" GMT")) << r->Header("date");
  EXPECT_EQ(r->Header("connection"), "");

  // HEAD: the length the body would have, and no body bytes (else the next
  // answer would not parse).
  ASSERT_TRUE(c.Send("HEAD /hello HTTP/1.1\r\nHost: t\r\n\r\n"));
  r = c.Read(/*head=*/true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("content-length"), "5");

  ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc"));
  r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "body:abc");

  // Two requests in one packet are answered in order.
  ASSERT_TRUE(c.Send(Get("/hello") + Get("/noread")));
  r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
  r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "not read");
  EXPECT_EQ(r->Header("connection"), "");
}

TEST(ServerTest, ConnectionCloseAndHttp10) {
  static const struct {
    const char* request;
    bool staysOpen;
    const char* connectionHeader;
  } cases[] = {
      {"GET /hello HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", false, "close"},
      {"GET /hello HTTP/1.0\r\n\r\n", false, "close"},
      {"GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true, "keep-alive"},
  };
  RunningServer s;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.request);
    RawClient c(s.port());
    ASSERT_TRUE(c.Send(tc.request));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "hello");
    EXPECT_EQ(r->Header("connection"), tc.connectionHeader);
    if (tc.staysOpen) {
      ASSERT_TRUE(c.Send(tc.request));
      EXPECT_TRUE(c.Read());
    } else {
      EXPECT_TRUE(c.WaitClosed());
    }
  }
}

TEST(ServerTest, ExpectContinueOnlyWhenBodyIsRead) {
  RunningServer s;
  {
    RawClient c(s.port());
    ASSERT_TRUE(c.Send(
        "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 100);
    ASSERT_TRUE(c.Send("hello"));
    r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "body:hello");
  }
  {
    // The endpoint answers without reading: no 100, the final answer at
    // once, and the connection ends (the body was never sent).
    RawClient c(s.port());
    ASSERT_TRUE(c.Send(
        "POST /noread HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "not read");
    EXPECT_EQ(r->Header("connection"), "close");
    EXPECT_TRUE(c.WaitClosed());
  }
  {
    // A declared length over the endpoint's limit is refused unread.
    RawClient c(s.port());
    ASSERT_TRUE(
        c.Send("POST /echo?limit=4 HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n"
               "Expect: 100-continue\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->Header("connection"), "close");
  }
}

TEST(ServerTest, ChunkedBodies) {
  static const struct {
    const char* name;
    const char* target;
    const char* chunks;
    int status;
    const char* body;
    bool staysOpen;
  } cases[] = {
      {"whole", "/echo", "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n\r\n", 200, "body:hello world",
       true},
      {"exactly the limit", "/echo?limit=11", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", 200,
       "body:hello world", true},
      {"too large", "/echo?limit=10", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", 413, "too large",
       false},
      {"bad chunk size", "/echo", "zz\r\nhello\r\n0\r\n\r\n", 400, "failed", false},
      {"chunk longer than its size", "/echo", "2\r\nhello\r\n0\r\n\r\n", 400, "failed", false},
  };
  RunningServer s;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient c(s.port());
    ASSERT_TRUE(c.Send(std::string("POST ") + tc.target +
                       " HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + tc.chunks));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->body, tc.body);
    if (tc.staysOpen) {
      ASSERT_TRUE(c.Send(Get("/hello")));
      auto next = c.Read();
      ASSERT_TRUE(next);
      EXPECT_EQ(next->body, "hello");
    } else {
      EXPECT_EQ(r->Header("connection"), "close");
      EXPECT_TRUE(c.WaitClosed());
    }
  }
}

TEST(ServerTest, UnreadBodyClosesConnectionAfterAnswer) {
  RunningServer s;
  RawClient c(s.port());
  ASSERT_TRUE(c.Send("POST /noread HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "not read");
  EXPECT_EQ(r->Header("connection"), "close");
  EXPECT_TRUE(c.WaitClosed());
}

TEST(ServerTest, LyingContentLengthHitsReadDeadline) {
  RunningServer s;
  RawClient c(s.port());
  const auto start = Clock::now();
  ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nonly ten.."));
  // The endpoint learns that reading failed; its answer may or may not get
  // through the closed read side, but the connection ends soon.
  auto r = c.Read();
  if (r) {
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, "failed");
  }
  EXPECT_TRUE(c.WaitClosed(3000ms));
  EXPECT_LT(Clock::now() - start, 2500ms);
}

TEST(ServerTest, SlowHeaderIsCutOffByReadDeadline) {
  RunningServer s;
  RawClient c(s.port());
  const std::string request =
      Get("/hello", "X-Padding: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n");
  const auto start = Clock::now();
  bool sentAll = true;
  for (char ch : request) {
    if (!c.Send(std::string_view(&ch, 1))) {
      sentAll = false;
      break;
    }
    std::this_thread::sleep_for(40ms);  // ~3 s for the whole header
    if (Clock::now() - start > 1500ms) break;
  }
  // Cut off after the read timeout: no answer, the connection is gone.
  EXPECT_TRUE(c.WaitClosed(2000ms));
  (void)sentAll;
  EXPECT_LT(Clock::now() - start, 4000ms);
}

TEST(ServerTest, SilentNewConnectionAndIdleKeepAliveAreClosed) {
  RunningServer s;
  {
    // Nothing sent at all: the first request's read deadline applies.
    RawClient c(s.port());
    EXPECT_TRUE(c.WaitClosed(2000ms));
  }
  RawClient c(s.port());
  ASSERT_TRUE(c.Send(Get("/hello")));
  ASSERT_TRUE(c.Read());
  // A pause shorter than the idle timeout (400 ms) but longer than the read
  // timeout (300 ms) keeps the connection.
  std::this_thread::sleep_for(350ms);
  ASSERT_TRUE(c.Send(Get("/hello")));
  ASSERT_TRUE(c.Read());
  const auto start = Clock::now();
  EXPECT_TRUE(c.WaitClosed(2000ms));
  EXPECT_GE(Clock::now() - start, 300ms);
}

TEST(ServerTest, ClientThatNeverReadsIsCutOffByWriteDeadline) {
  RunningServer s;
  constexpr size_t kAnswer = 32 << 20;
  RawClient greedy(s.port(), 3000ms, /*rcvbuf=*/4096);
  ASSERT_TRUE(greedy.Send(Get("/big?n=" + std::to_string(kAnswer))));
  // Once the answer starts arriving the server is writing, and with a tiny
  // receive window it soon cannot write more.
  pollfd p{greedy.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  // Meanwhile others are served.
  RawClient other(s.port());
  ASSERT_TRUE(other.Send(Get("/hello")));
  auto r = other.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
  // Well past the write deadline (300 ms) the greedy client finds its
  // answer cut short.
  std::this_thread::sleep_for(1000ms);
  EXPECT_LT(greedy.Drain(3000ms), kAnswer);
}

TEST(ServerTest, MalformedRequests) {
  static const struct {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"garbage", std::string("\x00\x01\x02garbage\r\n\r\n", 14), 400},
      {"asterisk target", "OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"header over 1 MiB",
       Get("/hello", "X-Big: " + std::string(kMaxHeaderBytes + 10, 'a') + "\r\n"), 431},
  };
  RunningServer s;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient c(s.port());
    c.Send(tc.request);
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->Header("connection"), "close");
    EXPECT_TRUE(c.WaitClosed());
  }
  // The asterisk answer has an empty body.
  RawClient c(s.port());
  c.Send("OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n");
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(r->Header("content-length"), "0");
  // An endpoint that throws loses its connection, not the server.
  RawClient t(s.port());
  t.Send(Get("/throw"));
  EXPECT_TRUE(t.WaitClosed());
  RawClient after(s.port());
  after.Send(Get("/hello"));
  auto ok = after.Read();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "hello");
}

TEST(ServerTest, ManyConcurrentClients) {
  // Deadlines long enough for a slow (sanitized) build: this test is about
  // concurrency, and every client waits for all others before it sends.
  ServerConfig config = TestConfig();
  config.readTimeout = config.idleTimeout = 10s;
  RunningServer s(config);
  constexpr int kClients = 64, kRequests = 10;
  std::atomic<int> ok{0};
  std::atomic<int> ready{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      RawClient c(s.port());
      ++ready;
      for (int k = 0; k < 200 && ready.load() < kClients; ++k) std::this_thread::sleep_for(5ms);
      for (int k = 0; k < kRequests; ++k) {
        const std::string body = std::to_string(i) + "-" + std::to_string(k);
        if (!c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body)) {
          return;
        }
        auto r = c.Read();
        if (r && r->body == "body:" + body) ++ok;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok.load(), kClients * kRequests);
}

TEST(ServerTest, ShutdownLetsRequestInProgressFinish) {
  RunningServer s;
  RawClient idle(s.port());
  RawClient busy(s.port());
  ASSERT_TRUE(busy.Send(Get("/sleep?ms=500")));
  std::this_thread::sleep_for(100ms);
  auto shutdown =
      std::async(std::launch::async, [&] { return s.server().Shutdown(Clock::now() + 3s); });
  // The idle connection goes at once, the listener refuses newcomers...
  EXPECT_TRUE(idle.WaitClosed(300ms));
  RawClient late(s.port());
  EXPECT_FALSE(late.connected());
  EXPECT_EQ(late.connectErrno(), ECONNREFUSED);
  // ...and the request in progress gets its answer, then the connection ends.
  auto r = busy.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "slept");
  EXPECT_EQ(r->Header("connection"), "close");
  EXPECT_TRUE(busy.WaitClosed());
  auto result = shutdown.get();
  EXPECT_TRUE(result.has_value()) << result.error().message;
  auto served = s.Wait();
  ASSERT_FALSE(served);
  EXPECT_TRUE(IsServerClosed(served.error()));
}

TEST(ServerTest, ShutdownDeadlineExceeded) {
  RunningServer s;
  RawClient busy(s.port());
  ASSERT_TRUE(busy.Send(Get("/sleep?ms=5000")));
  std::this_thread::sleep_for(100ms);
  const auto start = Clock::now();
  auto result = s.server().Shutdown(Clock::now() + 200ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "context deadline exceeded");
  EXPECT_LT(Clock::now() - start, 1500ms);
  auto served = s.Wait();
  ASSERT_FALSE(served);
  EXPECT_TRUE(IsServerClosed(served.error()));
}

TEST(ServerTest, ShutdownBeforeServingMakesListenReturnClosed) {
  Server server(TestConfig(), TestHandler());
  EXPECT_TRUE(server.Shutdown(Clock::now() + 1s));
  auto served = server.ListenAndServe();
  ASSERT_FALSE(served);
  EXPECT_TRUE(IsServerClosed(served.error()));
}

TEST(ServerTest, SecondServerOnSamePortFailsToBind) {
  RunningServer first;
  ASSERT_NE(first.port(), 0);
  ServerConfig c = TestConfig();
  c.addr = "127.0.0.1:" + std::to_string(first.port());
  Server second(c, TestHandler());
  auto served = second.ListenAndServe();
  ASSERT_FALSE(served);
  EXPECT_FALSE(IsServerClosed(served.error()));
  EXPECT_EQ(served.error().message, "listen tcp " + c.addr + ": bind: address already in use");
}

TEST(ListenTest, AddressForms) {
  asio::io_context ioc;
  for (const char* addr : {"127.0.0.1:0", ":0", "localhost:0", "[::1]:0", "127.0.0.1:"}) {
    auto a = Listen(ioc.get_executor(), addr);
    ASSERT_TRUE(a) << addr << ": " << a.error().message;
    EXPECT_NE(a->local_endpoint().port(), 0) << addr;
  }
  // ":port" takes every address: reachable on IPv4 loopback.
  auto any = Listen(ioc.get_executor(), ":0");
  ASSERT_TRUE(any);
  RawClient c(any->local_endpoint().port());
  EXPECT_TRUE(c.connected());

  static const struct {
    const char* addr;
    const char* message;
  } bad[] = {
      {"8080", "listen tcp: address 8080: missing port in address"},
      {"1:2:3", "listen tcp: address 1:2:3: too many colons in address"},
      {"127.0.0.1:99999", "listen tcp: address 127.0.0.1:99999: invalid port"},
      {"[::1", "listen tcp: address [::1: missing ']' in address"},
  };
  for (const auto& b : bad) {
    auto a = Listen(ioc.get_executor(), b.addr);
    ASSERT_FALSE(a) << b.addr;
    EXPECT_EQ(a.error().message, b.message);
  }
  EXPECT_FALSE(Listen(ioc.get_executor(), "no-such-host.invalid:80"));
}

// Running out of descriptors must neither crash the server nor make it
// retry accept in a tight loop; once descriptors free up it serves again.
TEST(ServerTest, DescriptorLimitBacksOffAndRecovers) {
  int logPipe[2];
  ASSERT_EQ(::pipe2(logPipe, O_NONBLOCK | O_CLOEXEC), 0);
  const int oldLog = base::SetLogFdForTest(logPipe[1]);
  {
    RunningServer s;
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    size_t open = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      (void)e;
      ++open;
    }
    rlimit tight = saved;
    tight.rlim_cur = open + 6;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<std::unique_ptr<RawClient>> flood;
    for (int i = 0; i < 40; ++i) {
      auto c = std::make_unique<RawClient>(s.port(), 200ms);
      if (c->fd() < 0) break;
      flood.push_back(std::move(c));
    }
    std::this_thread::sleep_for(1200ms);
    flood.clear();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

    char buf[65536];
    ssize_t n = ::read(logPipe[0], buf, sizeof buf);
    std::string log(buf, n > 0 ? static_cast<size_t>(n) : 0);
    size_t lines = 0;
    for (size_t p = log.find("http: 接受连接失败"); p != std::string::npos;
         p = log.find("http: 接受连接失败", p + 1)) {
      ++lines;
    }
    EXPECT_GE(lines, 1u) << log;
    // Backing off from 5 ms, doubling: a few lines per second (the count
    // restarts whenever a served connection ends and frees a descriptor),
    // not thousands.
    EXPECT_LE(lines, 60u) << log;
    EXPECT_NE(log.find("; 160ms 后重试"), std::string::npos) << log;
    EXPECT_NE(log.find("too many open files; 5ms 后重试"), std::string::npos) << log;

    // Served again once the backoff has run out (at most a second).
    RawClient c(s.port(), 3000ms);
    ASSERT_TRUE(c.Send(Get("/hello")));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "hello");
  }
  base::SetLogFdForTest(oldLog);
  ::close(logPipe[0]);
  ::close(logPipe[1]);
}

}  // namespace
}  // namespace valdorn::http
