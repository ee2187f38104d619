# Front door. `make run` serves the sample word list on :8080;
# `make test` builds everything and runs every test suite.
JOBS ?= $(shell nproc)
CMAKE_GEN = cmake -G Ninja -S .

.PHONY: all build run test deps unit e2e console asan tsan bench fuzz fuzz-smoke clean

all: build

deps:
	scripts/install-deps

build: deps
	$(CMAKE_GEN) -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
	ninja -C build -j $(JOBS)

run: build
	./build/valdorn -words examples/words.json -addr :8080

# Every suite: unit tests (release, then address+undefined sanitizers, then
# the concurrency tests under the thread sanitizer), black-box tests against
# the real binary, browser tests of the console, and a short fuzzing pass.
test:
	scripts/install-deps console fuzz
	$(MAKE) build unit e2e console asan tsan fuzz-smoke

unit:
	ctest --test-dir build --output-on-failure -j $(JOBS)

e2e:
	VALDORN_BIN=$(CURDIR)/build/valdorn /usr/bin/python3 -m pytest -q tests/e2e

console:
	VALDORN_BIN=$(CURDIR)/build/valdorn node tests/console/run.mjs

asan:
	$(CMAKE_GEN) -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVALDORN_SANITIZE=address,undefined >/dev/null
	ninja -C build-asan -j $(JOBS)
	ctest --test-dir build-asan --output-on-failure -j $(JOBS)

tsan:
	$(CMAKE_GEN) -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVALDORN_SANITIZE=thread >/dev/null
	ninja -C build-tsan -j $(JOBS) concurrency_tests
	ctest --test-dir build-tsan --output-on-failure -L concurrency

bench: build
	scripts/install-deps bench
	bench/run-all.sh

fuzz:
	fuzz/run.sh $${FUZZ_SECONDS:-600}

fuzz-smoke:
	fuzz/run.sh 20

clean:
	rm -rf build build-asan build-tsan
