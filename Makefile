# Front door of the project.  `make test` and `make demo` do all set-up on a
# fresh Debian machine (packages through scripts/install-deps).
BUILD ?= build
ASAN_BUILD ?= build-asan
BENCH_BUILD ?= build-bench
JOBS ?= $(shell nproc)

.PHONY: all deps configure build test sanitize fuzz demo bench clean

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

# The calibration reader's fuzz target, built with clang and libFuzzer in its
# own tree, run for FUZZ_SECONDS (default 180) from the committed seeds.
fuzz: deps
	sh fuzz/run.sh $(CURDIR)/build-fuzz

demo: build
	$(BUILD)/tools/kavu demo --out demo-out

# The C benchmarks, then the Python package's (ufuncs against C loops and
# pyerfa, granule calibration against NumPy and a C loop).
bench: deps
	@cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DKAVU_BUILD_BENCH=ON -DKAVU_BUILD_TESTS=OFF > /dev/null
	@cmake --build $(BENCH_BUILD) -j $(JOBS) --target kavu_bench kavu_python kavu_bench_cloops
	$(BENCH_BUILD)/bench/kavu_bench
	PYTHONPATH="$(CURDIR)/$(BENCH_BUILD)/python" /usr/bin/python3 bench/python/bench_python.py \
	  --cloops "$(CURDIR)/$(BENCH_BUILD)/bench/libkavu_bench_cloops.so"

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(BENCH_BUILD) build-fuzz demo-out
