# Two commands set everything up on a fresh machine: `make run` and `make test`.

JOBS        ?= $(shell nproc)
# Tests spend part of their time waiting on processes, sockets and the database: two more at once
# than there are cores keeps the cores busy.
TEST_JOBS   ?= $(shell echo $$(( $(JOBS) + 2 )))
BUILD_REL   := build/rel
BUILD_TEST  := build/test
BUILD_BENCH := build/bench
CONFIG      ?= config/config.yaml
CMAKE_GEN   := -G Ninja

.PHONY: all deps deps-test build run test bench clean

all: build

# What running needs; the test tool chain, the database server and the browser come with
# `make test` (and `make bench`) alone.
deps:
	@bash scripts/install-deps.sh run

deps-test:
	@bash scripts/install-deps.sh test

$(BUILD_REL)/build.ninja:
	cmake -S . -B $(BUILD_REL) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMAVREL_TESTS=OFF

# Each build's output is also kept in build.log of its tree; `make test` checks the logs for
# warnings (setup_build_log_test).
build: deps $(BUILD_REL)/build.ninja
	@bash -o pipefail -c 'cmake --build $(BUILD_REL) -j $(JOBS) --target mavrel 2>&1 | tee $(BUILD_REL)/build.log'

# The data folder holds the database and the key to its secrets: its user's alone.
run: build
	mkdir -p -m 0700 data
	./$(BUILD_REL)/cmd/mavrel/mavrel -config $(CONFIG)

# The test build compiles with clang, which turns the sanitized, unoptimised test build out in
# about half the time g++ takes; the runtime that `make run` and `make bench` build stays g++'s.
TEST_CC     ?= clang-16
TEST_CXX    ?= clang++-16

$(BUILD_TEST)/build.ninja:
	cmake -S . -B $(BUILD_TEST) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DMAVREL_SANITIZE=ON -DMAVREL_WERROR=ON \
	  -DMAVREL_SHARED_LIBS=ON -DMAVREL_UNITY_BUILD=ON -DMAVREL_PCH=ON -DMAVREL_DEBUG_INFO=lines \
	  -DCMAKE_C_COMPILER=$(TEST_CC) -DCMAKE_CXX_COMPILER=$(TEST_CXX)

# Builds Debug with ASan and UBSan, runs every test against a throw-away PostgreSQL server,
# stops the server even when tests fail and returns ctest's status.
test: deps-test $(BUILD_TEST)/build.ninja
	@bash -o pipefail -c 'cmake --build $(BUILD_TEST) -j $(JOBS) 2>&1 | tee $(BUILD_TEST)/build.log'
	@bash scripts/run-tests.sh $(BUILD_TEST) $(TEST_JOBS)

$(BUILD_BENCH)/build.ninja:
	cmake -S . -B $(BUILD_BENCH) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DMAVREL_TESTS=OFF -DMAVREL_BENCH=ON

# The figures also go to BENCH_FIGURES (default: build/bench/figures-<UTC time>.txt); compare
# two runs with `bench/compare.py OLD NEW`.
BENCH_FIGURES ?=
bench: deps-test $(BUILD_BENCH)/build.ninja
	cmake --build $(BUILD_BENCH) -j $(JOBS)
	@BENCH_FIGURES="$(BENCH_FIGURES)" bash bench/run.sh $(BUILD_BENCH)

clean:
	rm -rf build
