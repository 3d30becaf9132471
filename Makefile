# The two commands of the README: `make run` and `make test`.
.PHONY: all setup setup-test build debug asan run test test-release test-asan test-tsan test-fuzz fuzz bench clean

FUZZ_SECONDS ?= 60
FUZZ_BRIEF_SECONDS ?= 5

# The sanitizers' run times (g++ 12, clang 14) cannot place their shadow memory
# where vm.mmap_rnd_bits is 32 (thread: "unexpected memory mapping"; address:
# now and then a crash or an endless DEADLYSIGNAL loop), so their runs, and every
# process they start, go without address randomisation. If setarch cannot do
# that here, the run fails rather than skip.
NO_ASLR = setarch "$$(uname -m)" -R

all: build

setup:
	@bash scripts/setup.sh build

setup-test:
	@bash scripts/setup.sh test

build: setup
	cmake --preset release >/dev/null
	cmake --build --preset release

run: build
	./build/release/portfolio --config example/portfolio.json

test-release: setup-test
	cmake --preset release >/dev/null
	cmake --build --preset release
	ctest --preset release

test-asan: setup-test
	cmake --preset asan >/dev/null
	cmake --build --preset asan
	$(NO_ASLR) ctest --preset asan

# Every test again under the thread sanitizer. The accept back-off test
# starves its process of descriptors, which the sanitizer's run time needs
# too (under the address sanitizer it skips itself).
test-tsan: setup-test
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan
	$(NO_ASLR) ctest --preset tsan -E AcceptBackoff

# Each fuzz target briefly, over a scratch copy of its corpus.
test-fuzz: setup-test
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz
	$(NO_ASLR) bash scripts/fuzz.sh $(FUZZ_BRIEF_SECONDS)

# Each fuzz target for FUZZ_SECONDS (default 60).
fuzz: setup-test
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz
	$(NO_ASLR) bash scripts/fuzz.sh $(FUZZ_SECONDS)

test: test-release test-asan test-fuzz test-tsan

# Side by side with nginx on one generated site, about ten minutes;
# QUICK=1 runs a one-minute subset.
bench: setup
	@bash scripts/setup.sh bench
	@QUICK=$(QUICK) bash bench/run.sh

clean:
	rm -rf build
