# Quick start: `make run` starts the client window, `make test` runs the whole test suite,
# `make package` builds the Debian packages into build-pkg/.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: run test build deps deps-run deps-package package bench test-asan fuzz clean

deps:
	@scripts/deps.sh test
deps-run:
	@scripts/deps.sh run
deps-package:
	@scripts/deps.sh package

build: deps
	cmake -S . -B $(BUILD) -DV6_TESTS=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

# Only the window and the screenshot tool that scripts/run.sh uses without a display (no test
# suites: their packages are make test's).
run: deps-run
	cmake -S . -B $(BUILD) -DV6_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target v6tunnel v6shot
	scripts/run.sh $(BUILD)

# Debian packages v6tunnel and v6tunneld (installed layout: /usr, config in /etc/v6tunnel).
PKG_BUILD ?= build-pkg
package: deps-package
	cmake -S . -B $(PKG_BUILD) -DCMAKE_INSTALL_PREFIX=/usr -DV6_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(PKG_BUILD) -j $(JOBS)
	cd $(PKG_BUILD) && cpack -G DEB

# A test that fails is run once more before the run counts it failed: the namespace suites
# time real devices, and a loaded machine can push one past its limit (the first attempt's
# output is kept in the log).
test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --repeat until-pass:2

test-asan:
	$(MAKE) test BUILD=build-asan CMAKE_FLAGS="-DV6_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug"

bench: build

# libFuzzer harnesses of fuzz/ (needs clang), each run for FUZZ_SECONDS.
FUZZ_SECONDS ?= 20
FUZZERS := $(basename $(notdir $(wildcard fuzz/*_fuzz.cpp)))
fuzz: deps
	cmake -S . -B build-fuzz -DV6_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
	cmake --build build-fuzz -j $(JOBS) --target $(FUZZERS)
	set -e; for f in $(FUZZERS); do build-fuzz/fuzz/$$f -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1; done

clean:
	rm -rf build build-asan build-fuzz build-pkg
