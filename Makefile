# Quick start: `make run` starts the client window, `make test` runs the whole test suite.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: run test build deps bench test-asan fuzz clean

deps:
	@scripts/deps.sh

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

run: build
	scripts/run.sh $(BUILD)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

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
	rm -rf build build-asan build-fuzz
