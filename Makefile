# The two commands of the README: `make run` and `make test`.
.PHONY: all setup setup-test build debug asan run test test-release test-asan fuzz bench clean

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
	ctest --preset asan

test: test-release test-asan

# Side by side with nginx on one generated site, about ten minutes;
# QUICK=1 runs a one-minute subset.
bench: setup
	@bash scripts/setup.sh bench
	@QUICK=$(QUICK) bash bench/run.sh

clean:
	rm -rf build
