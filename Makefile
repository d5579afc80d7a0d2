# Quillora: `make run` starts the app, `make test` builds and passes every test.
# Both install what is missing first (Debian packages through scripts/install-deps.sh).
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# Compiler cache entries keyed relative to the checkout, so a fresh clone in another folder
# reuses what an earlier build on this machine compiled.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: all deps configure build run test bench fuzz soak explore clean

all: build

deps:
	@bash scripts/install-deps.sh

$(BUILD_DIR)/build.ninja: CMakeLists.txt
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

# The clang build of the fuzz targets is a build of its own inside this one, which would run beside
# the main build's JOBS with as many jobs again: it goes first, alone, with JOBS.
build: configure
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) cmake --build $(BUILD_DIR) --target quillora_fuzz
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@bash scripts/run.sh $(BUILD_DIR)

test: build
	@bash scripts/test.sh $(BUILD_DIR)

bench: build
	@bash scripts/bench.sh $(BUILD_DIR)

# Fuzz targets (clang's libFuzzer) for FUZZ_SECONDS each (default 60): make fuzz FUZZ_SECONDS=600
FUZZ_SECONDS ?= 60
fuzz: deps
	@bash scripts/fuzz.sh $(FUZZ_SECONDS)
# A long run of captures, edits and gallery opens that checks memory stays flat (not in `make test`).
soak: build
	@bash scripts/soak.sh $(BUILD_DIR)

# The explorer walks every window of the app with random seeds for SECONDS (default 600) before a
# release: make explore SECONDS=1800. `make test` runs it once with a fixed seed.
SECONDS ?= 600
explore: build
	@bash scripts/explore.sh $(BUILD_DIR) $(SECONDS)

clean:
	rm -rf $(BUILD_DIR)
