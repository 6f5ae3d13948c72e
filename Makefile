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
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
BENCH_BUILD ?= build-bench
DEB_BUILD ?= build-deb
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

.PHONY: all deps build test sanitize tsan fuzz demo demo-map demo-campaign docs-samples bench package package-test format clean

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

# The library and the threading tests under ThreadSanitizer (clang), in their
# own tree; any report fails the run.
tsan: deps
	$(call cmake_tree,$(TSAN_BUILD),-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVU_TSAN=ON -DKAVU_BUILD_TOOLS=OFF)
	@TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions='$(CURDIR)/tests/threads/tsan.supp'" \
	  $(CTEST) $(TSAN_BUILD)

# The fuzz targets of the calibration reader and the Level-1A granule
# reader, built with clang and libFuzzer in their own tree, run from the
# committed seeds for FUZZ_SECONDS (default 180) shared between them.
fuzz: deps
	@JOBS=$(JOBS) KAVU_WERROR=$(WERROR) sh fuzz/run.sh "$(CURDIR)/$(FUZZ_BUILD)"

demo: build
	@$(BUILD)/tools/kavu demo --out demo-out

# Three consecutive granules processed and drawn as one true-colour mosaic
# with kavu-map (satpy, pyresample): demo-map-out/mosaic.png.
demo-map: build
	@sh scripts/demo-map.sh "$(CURDIR)/$(BUILD)" demo-map-out

# A small reprocessing campaign of consecutive synthetic granules (one
# broken on purpose) and its page, demo-campaign/report.html.
demo-campaign: build
	@PYTHONPATH="$(CURDIR)/$(BUILD)/python" /usr/bin/python3 scripts/demo_campaign.py \
	  --tool "$(CURDIR)/$(BUILD)/tools/kavu" --out demo-campaign

# The sample outputs in README.md and docs/, written afresh by the programs
# themselves (kavu demo, kavu-reprocess); the test docs_samples fails when
# a committed one no longer matches what they print.
# Lays out every C and C++ file git tracks as .clang-format says (Debian's
# clang-format 14; another version may place a few lines differently).
format:
	git ls-files '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' | xargs clang-format -i

docs-samples: build
	@/usr/bin/python3 scripts/docs_samples.py --build "$(CURDIR)/$(BUILD)" --write

# The C benchmarks, then the Python package's (ufuncs against C loops and
# pyerfa, granule calibration against NumPy and a C loop), then the whole
# processor against the same geometry in NumPy and pyerfa, then archive
# reprocessing on Dask with 1, 2, 4, 8 and all workers (several minutes),
# the peak resident memory of a campaign beside the processor's (a few
# minutes more, and 2 GB of disk for its 100,000-line granule), then the
# page of a campaign of 1,000 granules, made and opened.
bench: deps
	$(call cmake_tree,$(BENCH_BUILD),-DCMAKE_BUILD_TYPE=Release -DKAVU_BUILD_BENCH=ON -DKAVU_BUILD_TESTS=OFF,kavu_bench kavu_l1b_bench kavu_python kavu_bench_cloops kavu_cli)
	@$(BENCH_BUILD)/bench/kavu_bench
	@$(BENCH_BUILD)/bench/kavu_l1b_bench
	@PYTHONPATH="$(CURDIR)/$(BENCH_BUILD)/python" /usr/bin/python3 bench/python/bench_python.py \
	  --cloops "$(CURDIR)/$(BENCH_BUILD)/bench/libkavu_bench_cloops.so"
	@PYTHONPATH="$(CURDIR)/$(BENCH_BUILD)/python" /usr/bin/python3 bench/python/numpy_peer.py \
	  --tool "$(CURDIR)/$(BENCH_BUILD)/tools/kavu"
	@PYTHONPATH="$(CURDIR)/$(BENCH_BUILD)/python" /usr/bin/python3 bench/python/reprocess_bench.py \
	  --tool "$(CURDIR)/$(BENCH_BUILD)/tools/kavu"
	@PYTHONPATH="$(CURDIR)/$(BENCH_BUILD)/python" /usr/bin/python3 bench/python/reprocess_memory.py \
	  --tool "$(CURDIR)/$(BENCH_BUILD)/tools/kavu"
	@PYTHONPATH="$(CURDIR)/$(BENCH_BUILD)/python" /usr/bin/python3 bench/python/report_bench.py \
	  --tool "$(CURDIR)/$(BENCH_BUILD)/tools/kavu"

# The Debian packages (libkavu1, libkavu-dev, kavu-tools, python3-kavu) in
# $(DEB_BUILD)/packages, checked by lintian.
package: deps
	@JOBS=$(JOBS) KAVU_WERROR=$(WERROR) sh scripts/make-packages "$(CURDIR)/$(DEB_BUILD)"

# The packages installed on this machine with apt-get, used from outside the
# clone by a C, a CMake and a Fortran program, the command and Python, then
# purged (root; nothing of the machine changes).  Not part of `make test`:
# while they are installed, /usr holds a libkavu.
package-test: package
	@sh scripts/package-test "$(CURDIR)/$(DEB_BUILD)/packages"

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(BENCH_BUILD) $(FUZZ_BUILD) $(DEB_BUILD) demo-out demo-map-out demo-campaign
