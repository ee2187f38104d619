// The connection code over an in-memory stream: protocol checks that need
// no timing, and a bounded run of random input (the same path the fuzzer
// takes) that must never crash or hang.
#include "http/inprocess.h"

#include <gtest/gtest.h>

#include <random>

#include "test_support.h"

namespace valdorn::http {
namespace {

using namespace testing;

// The status lines of every answer in `wire`, in order.
std::vector<std::string> StatusLines(const std::string& wire) {
  std::vector<std::string> out;
  // Every occurrence of "HTTP/1.1 " counts as a status line, wherever it appears in the output.
  // The search resumes one byte past each match.
  for (size_t p = wire.find("HTTP/1.1 "); p != std::string::npos;
       p = wire.find("HTTP/1.1 ", p + 1)) {
    // If no CRLF follows a match, npos minus p is larger than the rest of the string, so substr
    // keeps everything up to the end.
    out.push_back(wire.substr(p, wire.find("\r\n", p) - p));
  }
  return out;
}

// Exactly one status line must come back for each input. Bytes left after a rejected header, such
// as the chunked body in the length-and-chunking case, must not produce a second answer.
TEST(InProcessTest, RequestChecks) {
  static const struct {
    const char* name;
    const char* raw;
    const char* statusLine;
  } cases[] = {
      {"plain", "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 200 OK"},
      {"HTTP/1.0 needs no Host", "GET /hello HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK"},
      {"absolute form", "GET http://t/hello HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 200 OK"},
      {"missing Host", "GET /hello HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"two Hosts", "GET /hello HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"version 2", "GET /hello HTTP/2.0\r\nHost: t\r\n\r\n",
       "HTTP/1.1 505 HTTP Version Not Supported"},
      {"unknown transfer coding",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\nabc",
       "HTTP/1.1 501 Not Implemented"},
      {"length and chunking",
       "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"two different lengths",
       "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
       "HTTP/1.1 400 Bad Request"},
      {"unknown expectation", "GET /hello HTTP/1.1\r\nHost: t\r\nExpect: magic\r\n\r\n",
       "HTTP/1.1 417 Expectation Failed"},
      {"bad escape in path", "GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"relative target", "GET hello HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"space in header name", "GET /hello HTTP/1.1\r\nHost: t\r\nBad Name: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"unclean path", "GET /x/../hello?a=1 HTTP/1.1\r\nHost: t\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently"},
  };
  const Handler h = TestHandler();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The returned string holds every byte written back for the whole input, so several answers
    // can appear in it.
    const std::string wire = ServeBytesForTest(h, c.raw);
    auto lines = StatusLines(wire);
    ASSERT_EQ(lines.size(), 1u) << wire;
    EXPECT_EQ(lines[0], c.statusLine) << wire;
  }
}

TEST(InProcessTest, PipelinedRequestsAndEndOfInput) {
  const Handler h = TestHandler();
  // Three requests; the body of the second is read, the third is cut short
  // by the end of input and gets its endpoint's failure answer.
  const std::string wire =
      ServeBytesForTest(h,
                        "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n"
                        "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nhi"
                        "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 9\r\n\r\nshort");
  // The third request declares 9 bytes, but only the 5 bytes of "short" arrive before the input
  // ends, so its answer is a 400.
  EXPECT_EQ(StatusLines(wire), (std::vector<std::string>{"HTTP/1.1 200 OK", "HTTP/1.1 200 OK",
                                                         "HTTP/1.1 400 Bad Request"}));
  // The echoed body of the second request shows that its 2 bytes were consumed before the third
  // request was parsed.
  EXPECT_NE(wire.find("\r\n\r\nbody:hi"), std::string::npos);
  const std::string last = wire.substr(wire.rfind("HTTP/1.1 "));
  // The failed read closes the connection, and the answer ends with the endpoint's body "failed".
  EXPECT_NE(last.find("\r\nConnection: close\r\n"), std::string::npos) << last;
  EXPECT_TRUE(last.ends_with("\r\n\r\nfailed")) << last;
}

// The path is percent-decoded with + kept literal, while the query turns + into a space and %2B
// into a plus. So /a+b%20c?q=x+y%2B yields "/a+b c" and "x y+".
TEST(InProcessTest, NoSpecialMeaningOfPlusInPathButInQuery) {
  Router r;
  r.Handle("/", [](ResponseWriter& w, Request& req) -> asio::awaitable<void> {
    w.Write(req.Path() + "|" + req.Query("q").value_or("<none>"));
    co_return;
  });
  // r is captured by reference, so it must outlive h; that holds because both live until the end
  // of this test.
  const Handler h = [&r](ResponseWriter& w, Request& req) { return r.Serve(w, req); };
  const std::string wire =
      ServeBytesForTest(h, "GET /a+b%20c?q=x+y%2B HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_TRUE(wire.ends_with("\r\n\r\n/a+b c|x y+")) << wire;
}

// Endless chunk metadata must not make the connection buffer grow without
// bound while the read deadline runs: the read fails instead.
TEST(InProcessTest, OversizedChunkMetadataFailsTheRead) {
  const Handler h = TestHandler();
  // 3 << 20 is 3 MiB of chunk extension after "5;x=", all on the chunk-size line before its CRLF.
  const std::string ext(3 << 20, 'e');
  const std::string wire = ServeBytesForTest(
      h, "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5;x=" + ext +
             "\r\nhello\r\n0\r\n\r\n");
  // Only the failed read's answer appears; no second request is parsed from the rest of the input.
  EXPECT_EQ(StatusLines(wire), std::vector<std::string>{"HTTP/1.1 400 Bad Request"});
  EXPECT_TRUE(wire.ends_with("failed")) << wire.substr(0, 200);
}

// Bodies far larger than the connection buffer stream through it.
TEST(InProcessTest, LargeBodiesPassThroughTheConnectionBuffer) {
  const Handler h = TestHandler();
  // The query limit of 4194304 (4 MiB) is above this 3 MiB body, so the echo endpoint accepts it
  // rather than refusing it as too large.
  const std::string body(3 << 20, 'b');
  std::string wire =
      ServeBytesForTest(h, "POST /echo?limit=4194304 HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_TRUE(wire.ends_with("\r\n\r\nbody:" + body)) << wire.substr(0, 200);
  std::string chunked;
  // This makes three chunks of 1 << 20 bytes each, whose size in hex is 100000. The zero-size
  // chunk then ends the body.
  for (size_t i = 0; i < body.size(); i += 1 << 20)
    chunked += "100000\r\n" + body.substr(i, 1 << 20) + "\r\n";
  wire = ServeBytesForTest(h,
                           "POST /echo?limit=4194304 HTTP/1.1\r\nHost: t\r\n"
                           "Transfer-Encoding: chunked\r\n\r\n" +
                               chunked + "0\r\n\r\n");
  EXPECT_TRUE(wire.ends_with("\r\n\r\nbody:" + body)) << wire.substr(0, 200);
}

// Random mutations of valid requests: every run must end with well-formed
// answers only (or none), and without crashing.
TEST(InProcessTest, RandomInputNeverBreaksTheServer) {
  const Handler h = TestHandler();
  // The seeds cover a plain GET, a chunked POST, a POST with 100-continue that exceeds its limit,
  // and a HEAD over HTTP/1.0 with keep-alive, an unclean path and a bad escape in the query.
  const std::string seeds[] = {
      "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
      "POST /echo?limit=3 HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: "
      "100-continue\r\n\r\nhello",
      "HEAD //x/../hello?%41=%zz HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
  };
  // A fixed seed makes every mutated input reproducible from its round number.
  std::mt19937 rng(12345);
  for (int i = 0; i < 3000; ++i) {
    std::string in = seeds[i % std::size(seeds)];
    // Each round makes 1 to 6 edits. The loop stops early once deletions empty the string, because
    // rng() % in.size() needs a nonzero size.
    const int edits = 1 + static_cast<int>(rng() % 6);
    for (int e = 0; e < edits && !in.empty(); ++e) {
      const size_t at = rng() % in.size();
      // Each edit either overwrites one byte, deletes 1 to 4 bytes (erase stops at the end), or
      // inserts 1 to 3 copies of one random byte.
      switch (rng() % 3) {
        case 0:
          in[at] = static_cast<char>(rng());
          break;
        case 1:
          in.erase(at, 1 + rng() % 4);
          break;
        default:
          in.insert(at, std::string(1 + rng() % 3, static_cast<char>(rng())));
          break;
      }
    }
    const std::string wire = ServeBytesForTest(h, in);
    // An empty answer is accepted; otherwise the output must begin with a status line.
    if (!wire.empty()) {
      ASSERT_TRUE(wire.starts_with("HTTP/1.1 ")) << i;
    }
  }
}

}  // namespace
}  // namespace valdorn::http
