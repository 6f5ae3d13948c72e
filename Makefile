# Front door of the project.  `make test` and `make demo` do all set-up on a
# fresh Debian machine (packages through scripts/install-deps).
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
BENCH_BUILD ?= build-bench
JOBS ?= $(shell nproc)

.PHONY: all deps configure build test sanitize tsan fuzz demo bench clean

all: build

deps:
	@sh scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize: deps
	@cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DKAVU_SANITIZE=ON > /dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

# The library and the threading tests under ThreadSanitizer (clang), in their
# own tree; any report fails the run.
tsan: deps
	@cmake -S . -B $(TSAN_BUILD) -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVU_TSAN=ON -DKAVU_BUILD_TOOLS=OFF > /dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS)
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/threads/tsan.supp" \
	  ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS)

# The calibration reader's fuzz target, built with clang and libFuzzer in its
# own tree, run for FUZZ_SECONDS (default 180) from the committed seeds.
fuzz: deps
	sh fuzz/run.sh $(CURDIR)/build-fuzz

demo: build
	$(BUILD)/tools/kavu demo --out demo-out

bench: deps
	@cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DKAVU_BUILD_BENCH=ON -DKAVU_BUILD_TESTS=OFF > /dev/null
	@cmake --build $(BENCH_BUILD) -j $(JOBS) --target kavu_bench
	$(BENCH_BUILD)/bench/kavu_bench

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(BENCH_BUILD) build-fuzz demo-out
