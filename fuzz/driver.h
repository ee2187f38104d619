// What every fuzz target shares: the entry point each one defines, and the
// check that ends a run when an invariant fails.
//
// A target defines FuzzOne. driver.cpp runs it under AFL++'s persistent
// mode when the fuzzer starts the program, and on the files named on the
// command line otherwise, so that a finding replays with
//   build-fuzz/fuzz_<target> fuzz/findings/<target>/default/crashes/<id>
#pragma once

#include <string_view>

namespace valdorn::fuzz {

// Runs one input. The bytes live in a heap block of exactly their size, so
// that AddressSanitizer sees a read past the end.
void FuzzOne(std::string_view input);

// Ends the process with abort() and the message on standard error when
// `ok` is false: a broken invariant is a finding like a crash.
void Require(bool ok, std::string_view what);

}  // namespace valdorn::fuzz
