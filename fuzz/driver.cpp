// The driver of every fuzz target; see driver.h.
#include "driver.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>

namespace valdorn::fuzz {

void Require(bool ok, std::string_view what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz invariant broken: %.*s\n", int(what.size()), what.data());
  std::abort();
}

namespace {

// Copies the input into a block of its own exact size (the fuzzer's buffer
// is larger, and a read past the input would go unnoticed there).
void RunCopy(const unsigned char* data, size_t size) {
  std::unique_ptr<char[]> copy(new char[size]);
  std::copy(data, data + size, copy.get());
  FuzzOne(std::string_view(copy.get(), size));
}

int ReplayFiles(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      return 2;
    }
    const std::string data(std::istreambuf_iterator<char>(in), {});
    RunCopy(reinterpret_cast<const unsigned char*>(data.data()), data.size());
  }
  return 0;
}

}  // namespace
}  // namespace valdorn::fuzz

#ifdef __AFL_FUZZ_TESTCASE_LEN

__AFL_FUZZ_INIT();

int main(int argc, char** argv) {
  if (argc > 1) return valdorn::fuzz::ReplayFiles(argc, argv);
  // The fork server starts here, so that every state a target sets up
  // lazily (threads included) belongs to the forked child.
  __AFL_INIT();
  const unsigned char* buf = __AFL_FUZZ_TESTCASE_BUF;
  // A fresh process every so many inputs keeps slow drifts (fragmented
  // heaps, grown caches) from skewing the run.
  while (__AFL_LOOP(10000)) {
    const size_t len = __AFL_FUZZ_TESTCASE_LEN;
    valdorn::fuzz::RunCopy(buf, len);
  }
  return 0;
}

#else

// Built without AFL++ (plain g++, for a debugger): files on the command
// line, or standard input.
int main(int argc, char** argv) {
  if (argc > 1) return valdorn::fuzz::ReplayFiles(argc, argv);
  const std::string data(std::istreambuf_iterator<char>(std::cin), {});
  valdorn::fuzz::RunCopy(reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return 0;
}

#endif
