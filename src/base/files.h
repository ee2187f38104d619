// File primitives for the files the service owns (word file, statistics
// file). Every file is replaced whole: a temporary file in the same
// directory, then one rename over the target, so a reader sees the old
// file or the new one and never a partial write. errno becomes text only
// through SystemError.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"

namespace valdorn::base {

// The whole content of path. A missing file gives ErrorKind::NotExist.
std::expected<std::string, Error> ReadFile(const std::string& path);

// Writes data to a new file at path with the given mode (less the umask).
// Whatever stands at path is unlinked first and the file is then created
// exclusively without following symbolic links, so a planted link or a hard
// link to another file is never written through.
std::expected<void, Error> WriteNewFile(const std::string& path, std::string_view data,
                                        unsigned mode);

// rename(2): replaces `to` in one step.
std::expected<void, Error> RenameFile(const std::string& from, const std::string& to);

// The directory part of a path ("." when it has none) and its last element.
std::string DirName(std::string_view path);
std::string BaseName(std::string_view path);

// An exclusively created temporary file: DIR/PREFIX<random>SUFFIX, mode
// 0600, opened for writing. Names that exist already are skipped.
struct TempFile {
  int fd = -1;
  std::string name;
};
std::expected<TempFile, Error> CreateTempFile(const std::string& dir, std::string_view prefix,
                                              std::string_view suffix);

// Removes the files in dir named as CreateTempFile names them with this
// prefix and suffix (the random part is digits): the temporaries of a
// process killed before it could remove them. Failures are ignored.
void RemoveTempFiles(const std::string& dir, std::string_view prefix, std::string_view suffix);

// write(2) until done, close(2), fchmod(2), unlink(2), through SystemError.
std::expected<void, Error> WriteAllFd(int fd, std::string_view data, std::string_view name);
std::expected<void, Error> CloseFd(int fd, std::string_view name);
std::expected<void, Error> ChmodFd(int fd, unsigned mode, std::string_view name);
void RemoveQuietly(const std::string& path);

}  // namespace valdorn::base
