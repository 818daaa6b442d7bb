# The two commands of a new machine: `make run` and `make test`. Both install what they need.
BUILD      ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
# Seconds each fuzz target runs under `make fuzz`: make fuzz FUZZ_SECONDS=600
FUZZ_SECONDS ?= 60
# The parts the fuzz targets read from; the windows and the program are not built for fuzzing.
FUZZ_PARTS ?= bl_core;bl_ports;bl_sync;bl_ai_usage;bl_runtimes;bl_notes
JOBS       ?= $(shell nproc)

.PHONY: deps build build-asan build-fuzz run test test-native test-asan test-ui test-e2e test-fuzz fuzz clean

deps:
	bash scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBL_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# The fuzz targets of fuzz/, built by clang with libFuzzer and the sanitizers.
build-fuzz: deps
	CC=clang-16 CXX=clang++-16 cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBL_FUZZ=ON "-DBL_ONLY=$(FUZZ_PARTS)"
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

run: build
	@if [ -x $(BUILD)/app/brimlatch ]; then $(BUILD)/app/brimlatch; \
	else echo "brimlatch: the program is not built yet; only the libraries and their tests are"; fi

# A test that fails is run once more before the suite fails, as the last guard against a transient failure of a
# loaded clean machine; a fault of ours fails both runs.
CTEST_RETRY ?= --repeat until-pass:2

test-native: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) $(CTEST_RETRY)

test-asan: build-asan
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) $(CTEST_RETRY)

test-ui: deps
	@if [ -f ui/package.json ]; then cd ui && npm ci --no-audit --no-fund && npm test; fi

# The pages in the real program through WebKitWebDriver.
test-e2e: build
	bash scripts/e2e-ui $(BUILD)

# Every fuzz target for a short while from its corpus, so the targets keep building and the corpora keep passing.
test-fuzz: build-fuzz
	bash scripts/run-fuzz $(FUZZ_BUILD) 10

fuzz: build-fuzz
	bash scripts/run-fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS)

# Every group runs to its end even when one before it failed; the last lines say how each went and name every test
# that passed only on its rerun.
test: deps
	LOGS=$(abspath $(BUILD))/test-logs bash scripts/run-tests native asan ui e2e fuzz

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
