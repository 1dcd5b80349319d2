# The two commands of the project: `make demo` and `make test`. See README.md.
JOBS    ?= $(shell nproc)
BUILD   ?= build/default
ASAN    ?= build/asan
TSAN    ?= build/tsan
TSA     ?= build/tsa
FUZZ    ?= build/fuzz
SECONDS ?= 60
MINUTES ?= 10
GEN     := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")
WERROR  := $(if $(CI),-DTOVEX_WERROR=ON,)
# CI builds no benchmarks in the test tree (make bench has a tree of its own).
CI_TREE := $(if $(CI),-DTOVEX_BENCH=OFF,)
# ccache keys made relative to the checkout, so that a fresh clone elsewhere finds the objects an
# earlier clone compiled (the compiler's view of the sources is the same).
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
CTEST_FLAGS ?= --output-on-failure --no-tests=error -j $(JOBS)

.PHONY: all deps configure build test test-sanitize test-tsan check-locks fuzz soak demo clean

all: build

deps:
	@bash scripts/deps.sh

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) $(GEN) $(WERROR) $(CI_TREE) -DCMAKE_BUILD_TYPE=RelWithDebInfo

configure: deps $(BUILD)/CMakeCache.txt

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) $(CTEST_FLAGS)

# Unit and integration tests built with AddressSanitizer and UndefinedBehaviorSanitizer. The
# integration tests load the decoder library, whose suppressed leaks need full malloc stacks.
test-sanitize: deps
	@test -f $(ASAN)/CMakeCache.txt || cmake -S . -B $(ASAN) $(GEN) $(WERROR) \
	  -DCMAKE_BUILD_TYPE=Debug -DTOVEX_SANITIZE=address,undefined -DTOVEX_BENCH=OFF
	cmake --build $(ASAN) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0 \
	  ctest --test-dir $(ASAN) $(CTEST_FLAGS) -L unit
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:fast_unwind_on_malloc=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0 \
	  ctest --test-dir $(ASAN) $(CTEST_FLAGS) -L integration -LE unit

# Integration tests built with ThreadSanitizer.
test-tsan: deps
	@test -f $(TSAN)/CMakeCache.txt || cmake -S . -B $(TSAN) $(GEN) $(WERROR) \
	  -DCMAKE_BUILD_TYPE=Debug -DTOVEX_SANITIZE=thread -DTOVEX_BENCH=OFF
	cmake --build $(TSAN) -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --test-dir $(TSAN) $(CTEST_FLAGS) -L integration

# The libraries and programs built by clang with its thread-safety analysis as errors: every
# GUARDED_BY, REQUIRES and EXCLUDES checked. No tests or benchmarks, no debug information: the
# analysis is all this build is for.
check-locks: deps
	@test -f $(TSA)/CMakeCache.txt || CC=clang CXX=clang++ cmake -S . -B $(TSA) $(GEN) -DTOVEX_WERROR=ON \
	  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG=-O0 -DCMAKE_CXX_FLAGS_DEBUG=-O0 \
	  -DTOVEX_TESTS=OFF -DTOVEX_BENCH=OFF
	cmake --build $(TSA) -j $(JOBS)

# Every libFuzzer target for SECONDS seconds each, on a copy of its seed corpus (clang).
fuzz: deps
	@test -f $(FUZZ)/CMakeCache.txt || CC=clang CXX=clang++ cmake -S . -B $(FUZZ) $(GEN) \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVEX_FUZZ=ON -DTOVEX_BENCH=OFF
	cmake --build $(FUZZ) -j $(JOBS) --target fuzz_all
	bash tests/fuzz/run.sh $(FUZZ)/bin tests/fuzz/corpus $(SECONDS)

# 16 live clients with recordings, snapshots and reconnects for MINUTES minutes; prints memory,
# descriptors and threads over time.
soak: build
	$(BUILD)/bench/soak --minutes $(MINUTES)

# tovexplay against the built-in camera simulator: with DISPLAY, a window with picture and sound;
# without, a 10-second headless run that writes a recording, an alarm recording and a snapshot
# into $(BUILD)/demo and lists them.
DEMO_DIR = $(CURDIR)/$(BUILD)/demo
demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target tovexplay tovex-camsim
	@if [ -n "$$DISPLAY" ]; then $(BUILD)/bin/tovexplay --output-dir $(DEMO_DIR); else \
	  echo "No DISPLAY: a 10-second headless run."; \
	  $(BUILD)/bin/tovexplay --headless --seconds 10 --record --alarm-record --snapshot --output-dir $(DEMO_DIR); fi

# Benchmarks, never part of `make test`: a Release build of bench/ in $(BENCH_BUILD), every program
# run, and docs/PERFORMANCE.md written with each figure beside its peer from the same run.
# bench-quick runs the short form of each and writes $(BENCH_BUILD)/PERFORMANCE-quick.md.
# Warnings stay warnings here: -O3 brings false positives of g++ 12 that the checked build never sees.
BENCH_BUILD ?= build/bench
.PHONY: bench bench-quick bench-build
bench-build: deps
	@test -f $(BENCH_BUILD)/CMakeCache.txt || cmake -S . -B $(BENCH_BUILD) $(GEN) -DTOVEX_WERROR=OFF \
	  -DCMAKE_BUILD_TYPE=Release -DTOVEX_TESTS=OFF
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target bench_all

bench: bench-build
	python3 bench/run_benchmarks.py --build $(BENCH_BUILD) --out docs/PERFORMANCE.md

bench-quick: bench-build
	python3 bench/run_benchmarks.py --build $(BENCH_BUILD) --quick --out $(BENCH_BUILD)/PERFORMANCE-quick.md

clean:
	rm -rf build
