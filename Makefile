# The two commands of the project: `make demo` and `make test`. See README.md.
JOBS    ?= $(shell nproc)
BUILD   ?= build/default
ASAN    ?= build/asan
GEN     := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")
WERROR  := $(if $(CI),-DTOVEX_WERROR=ON,)
CTEST_FLAGS ?= --output-on-failure --no-tests=error -j $(JOBS)

.PHONY: all deps configure build test test-sanitize demo clean

all: build

deps:
	@bash scripts/deps.sh

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) $(GEN) $(WERROR) -DCMAKE_BUILD_TYPE=RelWithDebInfo

configure: deps $(BUILD)/CMakeCache.txt

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) $(CTEST_FLAGS)

# Unit tests built with AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize: deps
	@test -f $(ASAN)/CMakeCache.txt || cmake -S . -B $(ASAN) $(GEN) $(WERROR) \
	  -DCMAKE_BUILD_TYPE=Debug -DTOVEX_SANITIZE=address,undefined -DTOVEX_BENCH=OFF
	cmake --build $(ASAN) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp \
	  ctest --test-dir $(ASAN) $(CTEST_FLAGS) -L unit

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
BENCH_BUILD ?= build/bench
.PHONY: bench bench-quick bench-build
bench-build: deps
	@test -f $(BENCH_BUILD)/CMakeCache.txt || cmake -S . -B $(BENCH_BUILD) $(GEN) $(WERROR) \
	  -DCMAKE_BUILD_TYPE=Release -DTOVEX_TESTS=OFF
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target bench_all

bench: bench-build
	python3 bench/run_benchmarks.py --build $(BENCH_BUILD) --out docs/PERFORMANCE.md

bench-quick: bench-build
	python3 bench/run_benchmarks.py --build $(BENCH_BUILD) --quick --out $(BENCH_BUILD)/PERFORMANCE-quick.md

clean:
	rm -rf build
