# Thin wrapper over CMake; the build itself is in CMakeLists.txt.
BUILD ?= build
CMAKE ?= cmake
PREFIX ?= /usr/local
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all test demo bench install package clean
BENCH_RUNS ?= 15
BENCH_WINDOW_RUNS ?= 5

all: $(BUILD)/build.ninja
	$(CMAKE) --build $(BUILD)

$(BUILD)/build.ninja:
	$(CMAKE) -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release

test: all
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Builds the example, stamps a fresh copy of it and runs it before and after.
demo: all
	$(CMAKE) --build $(BUILD) --target stamptag_example
	cp $(BUILD)/stamptag_example $(BUILD)/hello
	$(BUILD)/hello
	$(BUILD)/stamptag $(BUILD)/hello
	$(BUILD)/hello

# Release build; data sets are generated once into $(BUILD)/bench-data.
bench: $(BUILD)/build.ninja
	$(CMAKE) -S . -B $(BUILD) -DSTAMPTAG_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release
	$(CMAKE) --build $(BUILD)
	$(BUILD)/bench/stamptag_compare $(BUILD)/bench/stamptag_launcher $(BUILD)/stamptag $(BUILD)/bench/window_scan \
	    $(BUILD)/bench-data $(BENCH_RUNS) $(BENCH_WINDOW_RUNS)
	$(BUILD)/bench/stamptag_search_bench --benchmark_min_time=0.2

install: all
	$(CMAKE) --install $(BUILD) --prefix $(PREFIX)

# The Debian package, stamptag_<version>_<arch>.deb in $(BUILD).
package: all
	cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD)
