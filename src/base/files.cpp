/*
 * Wraps POSIX file calls and reports failures as Error values through SystemError. ReadFile and
 * WriteAllFd loop until all the data is done, retrying on EINTR. WriteNewFile and CreateTempFile
 * create files only with O_CREAT, O_EXCL and O_NOFOLLOW. RemoveTempFiles deletes leftovers whose
 * names have the prefix, decimal number and suffix shape that CreateTempFile produces.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>

namespace valdorn::base {

std::expected<std::string, Error> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(SystemError("open", path, errno));
  std::string data;
  struct stat st{};
  // The reserve is only a size hint; a non-regular file or a failed fstat just lets the string
  // grow as data arrives.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) data.reserve(size_t(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // The error is built before close, so close cannot overwrite errno.
      Error e = SystemError("read", path, errno);
      ::close(fd);
      return std::unexpected(e);
    }
    data.append(buf, size_t(n));
  }
  ::close(fd);
  return data;
}

std::expected<void, Error> WriteAllFd(int fd, std::string_view data, std::string_view name) {
  while (!data.empty()) {
    // write may accept only part of the data, so the loop advances past what was written and tries
    // again.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SystemError("write", name, errno));
    }
    data.remove_prefix(size_t(n));
  }
  return {};
}

std::expected<void, Error> CloseFd(int fd, std::string_view name) {
  // EINTR from close is not reported as a failure.
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(SystemError("close", name, errno));
  return {};
}

std::expected<void, Error> ChmodFd(int fd, unsigned mode, std::string_view name) {
  if (::fchmod(fd, mode) != 0) return std::unexpected(SystemError("chmod", name, errno));
  return {};
}

void RemoveQuietly(const std::string& path) { ::unlink(path.c_str()); }

std::expected<void, Error> WriteNewFile(const std::string& path, std::string_view data,
                                        unsigned mode) {
  // The old file is unlinked first so that O_EXCL can create a fresh one with the given mode. If
  // anything appears at path in between, a symbolic link included, open fails rather than writing
  // through it.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(SystemError("remove", path, errno));
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(SystemError("open", path, errno));
  if (auto w = WriteAllFd(fd, data, path); !w) {
    ::close(fd);
    return w;
  }
  return CloseFd(fd, path);
}

std::expected<void, Error> RenameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return std::unexpected(SystemError("rename", from + " " + to, errno));
  }
  return {};
}

std::string DirName(std::string_view path) {
  auto slash = path.rfind('/');
  // "words.json" gives ".", "/words.json" gives "/", and "data/words.json" gives "data".
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string BaseName(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::expected<TempFile, Error> CreateTempFile(const std::string& dir, std::string_view prefix,
                                              std::string_view suffix) {
  // Each thread has its own generator, seeded once, so concurrent callers need no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string name;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    name = dir;
    if (!name.empty() && name.back() != '/') name.push_back('/');
    // With dir "data", prefix "words-" and suffix ".tmp", a name looks like
    // "data/words-123456789.tmp".
    name.append(prefix).append(std::to_string(uint32_t(rng()))).append(suffix);
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile{fd, std::move(name)};
    // Only a name collision leads to another try; any other open error ends the search at once.
    if (errno != EEXIST) return std::unexpected(SystemError("open", name, errno));
  }
  return std::unexpected(SystemError("open", name, EEXIST));
}

void RemoveTempFiles(const std::string& dir, std::string_view prefix, std::string_view suffix) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // An unreadable directory or an iteration error ends the sweep silently.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) ||
        !name.ends_with(suffix)) {
      continue;
    }
    const std::string_view random =
        std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    // The middle must be all digits, and the length check above makes it nonempty, so a file such
    // as "words-backup.tmp" is left alone.
    if (random.find_first_not_of("0123456789") != std::string_view::npos) continue;
    std::error_code ignored;
    fs::remove(it->path(), ignored);
  }
}

}  // namespace valdorn::base
