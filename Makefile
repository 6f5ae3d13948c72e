# Front door of the project.  `make test` and `make demo` do all set-up on a
# fresh Debian machine (packages through scripts/install-deps).
#
# Each target configures and builds the tree it needs through `cmake_tree`,
# which keeps CMake's output in the tree's configure.log and build.log and
# shows it only on failure or warning.  Targets of one configuration share
# its tree: test and demo use $(BUILD), the sanitizers one $(ASAN_BUILD).
#
#   JOBS=n       parallel jobs (default: every core this process may use)
#   WERROR=ON    warnings are errors in the project's own targets (CI)
#   CTEST_ARGS   more ctest arguments, e.g. --schedule-random
BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
BENCH_BUILD ?= build-bench
JOBS ?= $(shell nproc)
WERROR ?= OFF
CTEST_ARGS ?=

QUIET = sh scripts/quietly
CTEST = ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS) --test-dir
SANITIZER_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# $(call cmake_tree,DIR,CMAKE OPTIONS[,TARGET]): configure and build one tree.
define cmake_tree
@$(QUIET) $(1)/configure.log cmake -S . -B $(1) -DKAVU_WERROR=$(WERROR) $(2)
@$(QUIET) $(1)/build.log cmake --build $(1) -j $(JOBS) $(if $(3),--target $(3))
endef

.PHONY: all deps build test sanitize fuzz demo bench clean

all: build

deps:
	@sh scripts/install-deps

build: deps
	$(call cmake_tree,$(BUILD),-DCMAKE_BUILD_TYPE=RelWithDebInfo)

test: build
	@$(CTEST) $(BUILD)

# The whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize: deps
	$(call cmake_tree,$(ASAN_BUILD),-DCMAKE_BUILD_TYPE=Debug -DKAVU_SANITIZE=ON)
	@$(SANITIZER_ENV) $(CTEST) $(ASAN_BUILD)

# The calibration reader's fuzz target, built with clang and libFuzzer in its
# own tree, run for FUZZ_SECONDS (default 180) from the committed seeds.
fuzz: deps
	@JOBS=$(JOBS) KAVU_WERROR=$(WERROR) sh fuzz/run.sh "$(CURDIR)/$(FUZZ_BUILD)"

demo: build
	@$(BUILD)/tools/kavu demo --out demo-out

bench: deps
	$(call cmake_tree,$(BENCH_BUILD),-DCMAKE_BUILD_TYPE=Release -DKAVU_BUILD_BENCH=ON -DKAVU_BUILD_TESTS=OFF,kavu_bench)
	@$(BENCH_BUILD)/bench/kavu_bench

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(BENCH_BUILD) $(FUZZ_BUILD) demo-out
