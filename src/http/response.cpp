// Answer serialisation details; see response.h.
#include "http/response.h"

#include <fmt/core.h>

#include <boost/beast/http/status.hpp>
#include <ctime>

namespace valdorn::http {
namespace {

namespace http = boost::beast::http;

bool BodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

}  // namespace

std::string HttpDate(std::chrono::system_clock::time_point t) {
  // Fixed English names: the format must not follow the process locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string ReasonPhrase(int status) {
  const auto s = http::int_to_status(static_cast<unsigned>(status));
  if (s == http::status::unknown) return fmt::format("status code {}", status);
  const std::string_view reason = http::obsolete_reason(s);
  return std::string(reason);
}

WireResponse BuildResponse(ResponseWriter&& w, const ResponseContext& ctx) {
  WireResponse res;
  // Status codes outside 100..999 cannot be written on a status line.
  int status = w.Status();
  if (status < 100 || status > 999) status = 500;
  static_cast<http::fields&>(res) = std::move(w.MutableHeaders());
  res.version(11);
  res.result(static_cast<unsigned>(status));
  res.reason(ReasonPhrase(status));
  if (res.find(http::field::date) == res.end()) {
    res.set(http::field::date, HttpDate(std::chrono::system_clock::now()));
  }
  std::string body = std::move(w.MutableBody());
  if (!BodyAllowed(status)) {
    res.erase(http::field::content_length);
  } else if (ctx.head && body.empty() && res.find(http::field::content_length) != res.end()) {
    // An endpoint that answers HEAD by declaring the length itself.
  } else {
    res.content_length(body.size());
  }
  if (BodyAllowed(status) && !ctx.head) res.body() = std::move(body);
  // Connection management belongs to the server; an endpoint's "close" is
  // honoured by the caller through keepAlive.
  if (!ctx.keepAlive) {
    res.set(http::field::connection, "close");
  } else if (ctx.version < 11) {
    res.set(http::field::connection, "keep-alive");
  }
  return res;
}

WireResponse ErrorResponse(int status) {
  WireResponse res;
  res.version(11);
  res.result(static_cast<unsigned>(status));
  res.reason(ReasonPhrase(status));
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  res.set(http::field::date, HttpDate(std::chrono::system_clock::now()));
  res.body() = fmt::format("{} {}", status, ReasonPhrase(status));
  res.content_length(res.body().size());
  return res;
}

}  // namespace valdorn::http
