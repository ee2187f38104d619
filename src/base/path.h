// Lexical path cleaning, shared by the router (URL paths) and the file
// watcher (file names). Purely textual: nothing is looked up on disk.
#pragma once

#include <string>
#include <string_view>

namespace valdorn::base {

// The shortest equivalent path: runs of "/" become one, "." elements go, an
// inner ".." removes itself and the element before it (unless that is
// ".." too), ".." right after the root "/" goes, no trailing "/" unless the
// whole path is "/", and an empty result is ".".
std::string CleanPath(std::string_view path);

}  // namespace valdorn::base
