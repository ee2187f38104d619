#!/usr/bin/env bash
# Builds the fuzz targets and runs each of them under AFL++ for a bounded
# time; exits non-zero when a target crashed, hung, broke an invariant or
# could not be fuzzed at all, and prints what it found.
#
#   fuzz/run.sh SECONDS [TARGET...]     (default: every target)
#
# Environment: FUZZ_JOBS (targets at a time, default 2), FUZZ_TIMEOUT_MS
# (per input, default 2000), FUZZ_BUILD_DIR (default build-fuzz),
# FUZZ_FINDINGS (default fuzz/findings).
# Findings go to fuzz/findings/<target>/ (not in git). A second run on the
# same findings resumes the earlier queue; a target's crashes/ and hangs/
# hold only what the latest run found (AFL++ moves older ones aside).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

seconds=${1:?usage: fuzz/run.sh SECONDS [TARGET...]}
shift
all_targets=(request_json word_file stats_file router http differential)
targets=("$@")
((${#targets[@]})) || targets=("${all_targets[@]}")
jobs=${FUZZ_JOBS:-2}
timeout_ms=${FUZZ_TIMEOUT_MS:-2000}
build=$root/${FUZZ_BUILD_DIR:-build-fuzz}
findings=$root/${FUZZ_FINDINGS:-fuzz/findings}

command -v afl-fuzz >/dev/null || { echo "fuzz: afl++ is missing (scripts/install-deps fuzz)" >&2; exit 2; }

# --- The compiler --------------------------------------------------------
# Debian's afl++ 4.04c plugin was built against gcc 12.2.0-14 and refuses
# the gcc of a later Debian update (12.2.0-14+deb12u1) only because the
# recorded configure line differs; the compiler is the same 12.2.0. When
# the stock plugin refuses, a copy whose version check is skipped (the call
# replaced by "true") is used through AFL_PATH, beside links to the rest of
# Debian's afl++ files.
prepare_compiler() {
  local dir=$build/afl
  mkdir -p "$dir"
  printf 'int main() { return 0; }\n' >"$dir/probe.cpp"
  local path_line=""
  if ! AFL_QUIET=1 afl-g++-fast "$dir/probe.cpp" -o "$dir/probe" >"$dir/probe.log" 2>&1; then
    grep -q "incompatible versions" "$dir/probe.log" || { cat "$dir/probe.log" >&2; return 1; }
    if [[ ! -f $dir/lib/afl-gcc-pass.so ]]; then
      mkdir -p "$dir/lib"
      for f in /usr/lib/afl/*; do ln -sf "$f" "$dir/lib/"; done
      rm -f "$dir/lib/afl-gcc-pass.so"
      python3 "$root/fuzz/skip_plugin_version_check.py" /usr/lib/afl/afl-gcc-pass.so \
        "$dir/lib/afl-gcc-pass.so"
    fi
    path_line="export AFL_PATH='$dir/lib'"
    AFL_PATH=$dir/lib AFL_QUIET=1 afl-g++-fast "$dir/probe.cpp" -o "$dir/probe" >"$dir/probe.log" 2>&1 ||
      { echo "fuzz: the patched afl++ plugin does not work either" >&2; return 1; }
  fi
  cat >"$dir/afl-g++-fast" <<WRAPPER
#!/bin/sh
$path_line
export AFL_QUIET=1
exec afl-g++-fast "\$@"
WRAPPER
  chmod +x "$dir/afl-g++-fast"
}

build_targets() {
  [[ -x $build/afl/afl-g++-fast ]] || prepare_compiler
  if [[ ! -f $build/build.ninja ]]; then
    cmake -G Ninja -S fuzz -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_CXX_COMPILER="$build/afl/afl-g++-fast" >/dev/null
  fi
  ninja -C "$build" -j "$jobs" "${targets[@]/#/fuzz_}"
}

# --- Fuzzing -------------------------------------------------------------
export AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_AFFINITY=1
export AFL_NO_UI=1 AFL_AUTORESUME=1
# Sanitizer reports must end the process with a signal for AFL++ to see them.
export ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=0:allocator_may_return_null=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1:symbolize=0

fuzz_one() {
  local t=$1 out=$findings/$1
  # An output directory without a queue (a run that never started) cannot
  # be resumed.
  [[ -d $out/default/queue ]] || rm -rf "$out"
  mkdir -p "$out/tmp"
  local dict=()
  [[ -f fuzz/dict/$t.dict ]] && dict=(-x "fuzz/dict/$t.dict")
  local rc=0
  TMPDIR=$out/tmp timeout $((seconds + 300)) afl-fuzz -i "fuzz/corpus/$t" -o "$out" "${dict[@]}" \
    -V "$seconds" -m none -t "$timeout_ms" -- "$build/fuzz_$t" >"$out/afl.log" 2>&1 || rc=$?
  echo "$rc" >"$out/afl.rc"
}

stat_of() { sed -n "s/^$2 *: //p" "$1/default/fuzzer_stats" 2>/dev/null; }

# Prints the target's numbers and findings; fails when there are findings
# or the fuzzer did not run.
report() {
  local t=$1 out=$findings/$1
  if [[ ! -f $out/default/fuzzer_stats ]]; then
    echo "$t: afl-fuzz did not run (exit $(cat "$out/afl.rc" 2>/dev/null)); the end of its log:"
    tail -n 25 "$out/afl.log" | sed 's/\x1b\[[0-9;]*[A-Za-z]//g'
    return 1
  fi
  local found=()
  for f in "$out"/default/crashes/id:* "$out"/default/hangs/id:*; do
    [[ -e $f ]] && found+=("$f")
  done
  printf '%-13s execs %-10s corpus %-6s edges %-6s cover %-7s time %ss  findings %d\n' "$t" \
    "$(stat_of "$out" execs_done)" "$(stat_of "$out" corpus_count)" \
    "$(stat_of "$out" edges_found)" "$(stat_of "$out" bitmap_cvg)" \
    "$(stat_of "$out" run_time)" "${#found[@]}"
  ((${#found[@]})) || return 0
  for f in "${found[@]}"; do
    echo "  ${f#"$root"/}"
    (ASAN_OPTIONS=symbolize=1:detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:symbolize=1 \
      timeout 10 "$build/fuzz_$t" "$f" 2>&1 || true) | head -n 30 | sed 's/^/    /'
  done
  return 1
}

build_targets
mkdir -p "$findings"
echo "fuzz: ${targets[*]} for ${seconds}s each, $jobs at a time; findings in ${findings#"$root"/}/"
for t in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n || true; done
  fuzz_one "$t" &
done
wait

failed=0
for t in "${targets[@]}"; do report "$t" || failed=1; done
exit $failed
