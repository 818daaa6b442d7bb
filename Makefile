# The two commands of a new machine: `make run` and `make test`. Both install what they need.
BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)

.PHONY: deps build build-asan run test test-native test-asan test-ui test-e2e clean

deps:
	bash scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBL_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)

run: build
	@if [ -x $(BUILD)/app/brimlatch ]; then $(BUILD)/app/brimlatch; \
	else echo "brimlatch: the program is not built yet; only the libraries and their tests are"; fi

test-native: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-asan: build-asan
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

test-ui: deps
	@if [ -f ui/package.json ]; then cd ui && npm ci --no-audit --no-fund && npm test; fi

# The pages in the real program through WebKitWebDriver.
test-e2e: build
	bash scripts/e2e-ui $(BUILD)

test: test-native test-asan test-ui test-e2e

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
