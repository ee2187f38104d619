// The entry point: options, start-up, serving and shutdown.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/duration.h"
#include "base/flags.h"
#include "base/log.h"
#include "matcher/loader.h"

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
Config ParseCommandLine(int argc, char** argv) {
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

}  // namespace

int main(int argc, char** argv) {
  const Config cfg = ParseCommandLine(argc, argv);
  if (!cfg.statsFile.empty() && cfg.statsFlushInterval <= 0ns) {
    base::Fatal("设置 -stats-file 时，-stats-flush-interval 必须大于 0");
  }
  const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  base::Logf("并行度: 工作线程={}, 逻辑处理器={}", cpus, cpus);

  const matcher::Options opts{cfg.ci, cfg.defaultLevel};
  auto entries = matcher::LoadEntries(cfg.words, opts);
  if (!entries) base::Fatalf("初始化词库失败: {}", entries.error().message);
  return 0;
}
