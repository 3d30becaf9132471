# The two commands of the README: `make run` and `make test`.
.PHONY: all setup setup-test setup-fresh build debug asan run test test-release test-asan test-tsan \
        test-fuzz test-fresh fuzz bench clean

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

setup-fresh:
	@bash scripts/setup.sh fresh

# Serving needs the server alone: configured without the tests (so without
# GoogleTest) and built as one target. The test targets configure the same
# build folder with the tests on again, so the two can follow each other in
# any order; each states its own BUILD_TESTING rather than trust the cache.
build: setup
	cmake --preset release -DBUILD_TESTING=OFF >/dev/null
	cmake --build --preset release --target portfolio

run: build
	./build/release/portfolio --config example/portfolio.json

test-release: setup-test
	cmake --preset release -DBUILD_TESTING=ON >/dev/null
	cmake --build --preset release
	ctest --preset release

test-asan: setup-test
	cmake --preset asan -DBUILD_TESTING=ON >/dev/null
	cmake --build --preset asan
	$(NO_ASLR) ctest --preset asan

# Every test again under the thread sanitizer. The accept back-off test
# starves its process of descriptors, which the sanitizer's run time needs
# too (under the address sanitizer it skips itself).
test-tsan: setup-test
	cmake --preset tsan -DBUILD_TESTING=ON >/dev/null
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

# Every stage above, one after another, each run even when one before it
# failed; the last line sums up all of them: `N passed, M failed[, K skipped]`.
test:
	@MAKE="$(MAKE)" bash scripts/test.sh

# What a new user does: a minimal Debian 12 root, git and make, a clone of
# HEAD, `make run`, one page fetched, Ctrl-C. Needs root and the network to
# the Debian archive named in this machine's apt sources.
test-fresh: setup-fresh
	@bash scripts/fresh_check.sh

# Side by side with nginx, h2o and lighttpd on one generated site, about 16
# minutes; QUICK=1 runs a subset of about two and a half minutes, and
# BENCH_PEERS (e.g. "h2o") chooses the peers.
bench: setup
	@bash scripts/setup.sh bench
	@QUICK=$(QUICK) bash bench/run.sh

clean:
	rm -rf build
