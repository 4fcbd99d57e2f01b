# make run   - install what is needed, build, and run the server on its defaults
# make test  - install what is needed, build, run every test, then the
#              concurrency tests under ThreadSanitizer
# make bench - run the benchmarks (TESSARD_BENCH_LARGE=1 adds the searches over
#              a million documents)
# make fuzz  - build the libFuzzer targets with clang and run each for a while
BUILD      ?= build
TSAN_BUILD ?= build-tsan
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)

.PHONY: all bootstrap build run test test-main test-tsan asan bench fuzz format clean

all: build

bootstrap:
	@scripts/bootstrap

build: bootstrap
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@scripts/run $(BUILD)

test: build
	@scripts/test $(BUILD) $(TSAN_BUILD) $(JOBS)

asan: bootstrap
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTESSARD_SANITIZE=address,undefined >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@cd $(ASAN_BUILD) && ctest -j $(JOBS) --output-on-failure

bench: build
	@cmake --build $(BUILD) --target benchmarks -j $(JOBS)
	@scripts/bench $(BUILD)

fuzz: bootstrap
	@scripts/fuzz $(BUILD)-fuzz 60

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(TSAN_BUILD) $(ASAN_BUILD)
