// The entry point: options, start-up, serving and graceful shutdown.
//
// Start-up order: options → parallelism line → word file → store →
// collector → stop signal → statistics persister (optional) → watcher
// (optional) → handler set and routes → server task → stop requests.
// Shutdown order: stop signal → HTTP shutdown with a 5 s deadline → wait for
// the persister's final flush → exit 0.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "api/handler.h"
#include "base/duration.h"
#include "base/flags.h"
#include "base/log.h"
#include "http/router.h"
#include "http/server.h"
#include "matcher/loader.h"
#include "stats/persist.h"
#include "stats/stats.h"
#include "store/store.h"

namespace {

using namespace std::chrono_literals;
namespace base = valdorn::base;
namespace matcher = valdorn::matcher;

struct Config {
  std::string words, addr, defaultLevel, statsFile, token;
  bool watch = true, ci = false;
  std::chrono::nanoseconds statsFlushInterval{};
};

// Parses the command line; ends the process on -h (0) or a bad line (2).
Config parseCommandLine(int argc, char** argv) {
  Config c;
  base::FlagSet flags(argv[0]);
  flags.String(&c.words, "words", "./words.json", "敏感词库文件路径 (JSON)");
  flags.String(&c.addr, "addr", ":8080", "HTTP 监听地址");
  flags.Bool(&c.watch, "watch", true, "是否启用 inotify 文件监听热加载");
  flags.Bool(&c.ci, "ci", false, "匹配是否大小写不敏感 (主要影响英文词, 如 Tavorine≈tavorine)");
  flags.String(&c.defaultLevel, "default-level", "Low", "词条未标注 level/levels 时使用的默认等级");
  flags.String(&c.statsFile, "stats-file", "",
               "统计持久化文件路径 (JSON); 留空则不持久化, 重启后统计归零");
  flags.Duration(&c.statsFlushInterval, "stats-flush-interval", 30s,
                 "统计后台落盘间隔 (仅在 -stats-file 非空时生效)");
  flags.String(&c.token, "token", "", "词条写操作(新增/修改/删除)的鉴权令牌; 留空则不鉴权");
  std::string diagnostic;
  switch (flags.Parse(std::vector<std::string>(argv + 1, argv + argc), &diagnostic)) {
    case base::FlagSet::Outcome::Ok:
      return c;
    case base::FlagSet::Outcome::Help:
      fputs(diagnostic.c_str(), stderr);
      std::exit(0);
    case base::FlagSet::Outcome::Error:
      fputs(diagnostic.c_str(), stderr);
      std::exit(2);
  }
  return c;
}

// Logical processors this process may run on.
unsigned availableCpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return unsigned(std::max(1, CPU_COUNT(&set)));
  return std::max(1u, std::thread::hardware_concurrency());
}

// "[a b c]": a list as the log prints it.
std::string listText(const std::vector<std::string>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) out += (i ? " " : "") + list[i];
  return out + "]";
}

// SIGINT and SIGTERM become one byte each on this pipe; the main thread
// waits for the first. Later ones fill the pipe unread and change nothing.
int g_stopPipe[2] = {-1, -1};

void onStopSignal(int) {
  const int saved = errno;
  char b = 1;
  [[maybe_unused]] ssize_t w = ::write(g_stopPipe[1], &b, 1);
  errno = saved;
}

void waitForStopRequest() {
  if (::pipe2(g_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) base::Fatal("创建信号管道失败");
  ::fcntl(g_stopPipe[0], F_SETFL, 0);  // the reading end blocks
  struct sigaction sa{};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  char b;
  while (::read(g_stopPipe[0], &b, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Config cfg = parseCommandLine(argc, argv);
  if (!cfg.statsFile.empty() && cfg.statsFlushInterval <= 0ns) {
    base::Fatal("设置 -stats-file 时，-stats-flush-interval 必须大于 0");
  }
  const unsigned cpus = availableCpus();
  const unsigned workers = cpus;  // threads running the io_context
  base::Logf("并行度: 工作线程={}, 逻辑处理器={}", workers, cpus);

  const matcher::Options opts{cfg.ci, cfg.defaultLevel};
  auto entries = matcher::LoadEntries(cfg.words, opts);
  if (!entries) base::Fatalf("初始化词库失败: {}", entries.error().message);

  // Everything below lives until the process exits.
  auto store = valdorn::store::Store::New(cfg.words, std::move(*entries), opts);
  {
    const auto automaton = store->Current();
    base::Logf("初始化完成, 加载词条数: {}, 等级集合: {}", automaton ? automaton->Size() : 0,
               listText(automaton ? automaton->Levels() : std::vector<std::string>{}));
  }
  auto metrics = valdorn::stats::New();
  std::stop_source stop;

  std::shared_ptr<valdorn::stats::Persister> persister;
  if (!cfg.statsFile.empty()) {
    persister = valdorn::stats::NewPersister(metrics, cfg.statsFile, cfg.statsFlushInterval);
    if (auto loaded = persister->LoadInto(); !loaded) {
      base::Logf("[stats] 恢复历史统计失败, 将从零开始: {}", loaded.error().message);
    } else {
      base::Logf("[stats] 已启用持久化: {} (间隔 {}), 恢复 check_requests={}", cfg.statsFile,
                 base::FormatDuration(cfg.statsFlushInterval), metrics->Snapshot(0).CheckRequests);
    }
    std::thread([persister, token = stop.get_token()] { persister->Run(token); }).detach();
  }

  if (cfg.watch) {
    std::thread([&store = *store, token = stop.get_token()] {
      if (auto watched = store.Watch(token); !watched) {
        base::Logf("文件监听启动失败 (仅影响自动热加载, 不影响 /reload): {}", watched.error().message);
      }
    }).detach();
  }

  auto router = std::make_unique<valdorn::http::Router>();
  auto handler = valdorn::api::NewHandler(*store, *metrics, cfg.token);
  handler->Register(*router);
  if (!cfg.token.empty()) base::Log("已启用词条写操作鉴权 (新增/修改/删除需令牌)");

  valdorn::http::ServerConfig serverConfig;
  serverConfig.addr = cfg.addr;
  serverConfig.readTimeout = 5s;
  serverConfig.writeTimeout = 10s;
  serverConfig.idleTimeout = 60s;
  serverConfig.threads = workers;
  valdorn::http::Server server(serverConfig, [&r = *router](auto& w, auto& req) { return r.Serve(w, req); });

  ::signal(SIGPIPE, SIG_IGN);
  std::thread([&server, addr = cfg.addr] {
    base::Logf("敏感词检测服务已启动, 监听 {}", addr);
    auto served = server.ListenAndServe();
    if (!served && !valdorn::http::IsServerClosed(served.error())) {
      base::Fatalf("HTTP 服务异常退出: {}", served.error().message);
    }
  }).detach();

  waitForStopRequest();
  base::Log("收到关闭信号, 正在优雅关闭...");
  stop.request_stop();
  if (auto down = server.Shutdown(std::chrono::steady_clock::now() + 5s); !down) {
    base::Logf("优雅关闭超时: {}", down.error().message);
  }
  if (persister) persister->Wait();
  base::Log("服务已关闭");
  // Whatever still runs (requests past the deadline, the watcher's worker)
  // is cut off here, without running destructors under its feet.
  std::_Exit(0);
}
