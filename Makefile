# The two set-up commands are `make demo` and `make test`; both install what is
# missing first. The other targets are for development.
JOBS ?= $(shell nproc)
BUILD ?= build
CMAKE_FLAGS ?=

.PHONY: all deps build test test-asan test-tsan fuzz bench demo clean

all: build

deps:
	@bash scripts/install-deps.sh

# Warnings are errors in the project's own builds; a plain cmake build (a
# packager's) leaves them warnings.
$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVUX_WERROR=ON $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test: build
	bash scripts/run-tests.sh $(BUILD)

# The sanitizer runtimes' options are set on the tests by CMake, so a plain
# ctest run of build-asan or build-tsan checks the same way.
test-asan: deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVUX_SANITIZE=address,undefined -DVUX_BENCH=OFF -DVUX_WERROR=ON
	cmake --build build-asan -j $(JOBS)
	bash scripts/run-tests.sh build-asan

test-tsan: deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVUX_SANITIZE=thread -DVUX_BENCH=OFF -DVUX_WERROR=ON
	cmake --build build-tsan -j $(JOBS)
	bash scripts/run-tests.sh build-tsan

fuzz: deps
	CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVUX_FUZZ=ON -DVUX_TESTS=OFF -DVUX_BENCH=OFF -DVUX_WERROR=OFF
	cmake --build build-fuzz -j $(JOBS) --target fuzz_all
	bash scripts/run-fuzz.sh build-fuzz $(FUZZ_SECONDS)

bench: build
	bash scripts/run-bench.sh $(BUILD)

demo: build
	bash scripts/demo.sh $(BUILD)

clean:
	rm -rf build build-asan build-tsan build-fuzz
