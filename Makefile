# Front door. `make demo` and `make test` do all the set-up on a fresh Debian 12 machine.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD_DIR ?= build
GENERATOR := -G Ninja
CMAKE_COMMON := $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo
ifeq ($(CI),true)
CMAKE_COMMON += -DKELVARO_WERROR=ON
endif

.PHONY: all deps build package test test-asan test-tsan test-sanitizers fuzz-build fuzz fuzz-smoke bench soak demo clean \
        deps-windows windows windows-installer test-windows

all: build

deps:
	@bash scripts/deps.sh
	@bash scripts/npm-deps.sh

build: deps
	cmake -S . -B $(BUILD_DIR) $(CMAKE_COMMON)
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The Debian package: $(BUILD_DIR)/kelvaro_<version>_<arch>.deb (`apt install ./<that file>`).
package: build
	cmake --build $(BUILD_DIR) --target package

# Every test: unit, integration (real sockets, stand-in peers) and real-window tests (under
# Xvfb when there is no display).
test: build
	bash scripts/run-tests.sh $(BUILD_DIR)

# Unit and integration tests under AddressSanitizer + UndefinedBehaviorSanitizer.
test-asan: deps
	cmake -S . -B build-asan $(CMAKE_COMMON) -DKELVARO_SANITIZE=address -DKELVARO_GUI=OFF -DKELVARO_BENCH=OFF -DKELVARO_STANDINS=OFF
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  bash scripts/run-tests.sh build-asan -L 'unit|integration'

# The relay tests under ThreadSanitizer (only they are built there).
RELAY_TESTS := $(basename $(notdir $(wildcard tests/relay/relay_*_test.cpp)))
test-tsan: deps
	cmake -S . -B build-tsan $(CMAKE_COMMON) -DKELVARO_SANITIZE=thread -DKELVARO_GUI=OFF -DKELVARO_BENCH=OFF -DKELVARO_STANDINS=OFF
	cmake --build build-tsan -j $(JOBS) --target $(RELAY_TESTS)
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  bash scripts/run-tests.sh build-tsan -L relay

test-sanitizers: test-asan test-tsan

# libFuzzer targets (clang-14), one per fuzz/fuzz_*.cpp, JOBS of them at once. Each runs until
# 10 million executions or FUZZ_SECONDS, whichever comes first; `make fuzz` fails when a target
# falls short of 10 million, `make fuzz-smoke` (CI's short run) only says so. Both print a table
# and write build-fuzz/fuzz-report.json.
FUZZ_SECONDS ?= 9000
FUZZ_TARGETS := $(basename $(notdir $(wildcard fuzz/fuzz_*.cpp)))
fuzz-build: deps
	CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DKELVARO_FUZZ=ON -DKELVARO_GUI=OFF -DKELVARO_TESTS=OFF -DKELVARO_BENCH=OFF -DKELVARO_STANDINS=OFF
	cmake --build build-fuzz -j $(JOBS) --target $(FUZZ_TARGETS)

fuzz: fuzz-build
	FUZZ_JOBS=$(JOBS) bash scripts/run-fuzz.sh build-fuzz $(FUZZ_SECONDS)

fuzz-smoke: fuzz-build
	FUZZ_JOBS=$(JOBS) bash scripts/run-fuzz.sh --smoke build-fuzz 10

bench: build
	bash scripts/run-bench.sh $(BUILD_DIR)

# An accelerated trading day (about 30 minutes; SOAK_MINUTES scales it): memory, HTTP under
# load while streaming, and reconnects with nothing lost or repeated. Not part of `make test`.
# Report: $(BUILD_DIR)/soak/report.json.
SOAK_MINUTES ?= 30
soak: build
	SOAK_MINUTES=$(SOAK_MINUTES) bash scripts/soak.sh $(BUILD_DIR)

demo: build
	bash scripts/demo.sh $(BUILD_DIR)

# ---- Windows: cross-compiled with mingw-w64, tested under Wine, packaged with NSIS -------------
WIN_BUILD_DIR ?= build-win
CMAKE_WIN := $(CMAKE_COMMON) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  -DKELVARO_BENCH=OFF -DKELVARO_STANDINS=OFF

deps-windows:
	@bash scripts/deps-windows.sh

# The program for the users' PCs: $(WIN_BUILD_DIR)/run_kelvaro.exe and WebView2Loader.dll.
windows: deps-windows
	bash scripts/webview2-sdk.sh $(WIN_BUILD_DIR)
	cmake -S . -B $(WIN_BUILD_DIR) $(CMAKE_WIN)
	cmake --build $(WIN_BUILD_DIR) -j $(JOBS) --target run_kelvaro

# The per-user installer: $(WIN_BUILD_DIR)/kelvaro-setup.exe.
windows-installer: windows
	bash scripts/windows-installer.sh $(WIN_BUILD_DIR)

# The Windows tests under Wine (a private prefix in $(WIN_BUILD_DIR)/wineprefix).
test-windows: windows
	cmake --build $(WIN_BUILD_DIR) -j $(JOBS)
	bash scripts/run-tests.sh $(WIN_BUILD_DIR)

clean:
	rm -rf build build-asan build-tsan build-fuzz build-win
