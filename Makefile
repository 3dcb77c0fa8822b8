# Thin wrapper over CMake; the build itself is in CMakeLists.txt.
# CMAKE_ARGS passes further settings to every configure step, e.g.
#   make demo CMAKE_ARGS=-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
BUILD ?= build
CMAKE ?= cmake
CTEST ?= ctest
PREFIX ?= /usr/local
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_ARGS ?=
# Ninja when it is there; make's own generator otherwise.
GENERATOR ?= $(if $(shell command -v ninja 2>/dev/null),Ninja,Unix Makefiles)
DEPS = scripts/install-deps

# A plain `make` builds the tool.
.DEFAULT_GOAL := all

.PHONY: configured all test demo bench bench-aarch64 install uninstall package sanitize fuzz cross-test installed-test clean
SANITIZE_FLAGS = -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all
FUZZ_FLAGS = -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all
FUZZ_LINK_FLAGS = -fsanitize=address,undefined
FUZZ_SECONDS ?= 60
BENCH_RUNS ?= 15
BENCH_WINDOW_RUNS ?= 5
# Cross builds through CMakePresets.json; each runs its whole suite under
# its emulator. PRESET picks one for `make package`.
CROSS_PRESETS ?= aarch64-linux windows-mingw s390x-linux i386-linux armhf-linux riscv64-linux ppc64el-linux
PRESET ?=

# $(call configure,DIR,ARGS): (re)configures DIR; the generator is chosen
# only when DIR is new, as CMake cannot change it afterwards. ARGS may not
# hold a literal comma: put such values in a variable.
configure = $(CMAKE) -S . -B $(1) $(if $(wildcard $(1)/CMakeCache.txt),,-G "$(GENERATOR)") \
    -DCMAKE_BUILD_TYPE=Release $(2) $(CMAKE_ARGS)

# Configures a new tree, or an existing one again when CMAKE_ARGS has
# something to say.
configured:
	$(if $(or $(CMAKE_ARGS),$(if $(wildcard $(BUILD)/CMakeCache.txt),,new)),$(call configure,$(BUILD),),@:)

all: configured
	$(CMAKE) --build $(BUILD) -j $(JOBS)

test:
	$(DEPS) test
	$(call configure,$(BUILD),-DSTAMPTAG_BUILD_TESTS=ON)
	$(CMAKE) --build $(BUILD) -j $(JOBS)
	$(CTEST) --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Builds the example, stamps a fresh copy of it and runs it before and after.
demo: configured
	$(CMAKE) --build $(BUILD) --target stamptag stamptag_example -j $(JOBS)
	cp $(BUILD)/stamptag_example $(BUILD)/hello
	$(BUILD)/hello
	$(BUILD)/stamptag $(BUILD)/hello
	$(BUILD)/hello

# Release build; data sets are generated once into $(BUILD)/bench-data.
bench:
	$(DEPS) bench
	$(call configure,$(BUILD),-DSTAMPTAG_BUILD_BENCH=ON)
	$(CMAKE) --build $(BUILD) -j $(JOBS)
	$(BUILD)/bench/stamptag_compare $(BUILD)/bench/stamptag_launcher $(BUILD)/stamptag $(BUILD)/bench/window_scan \
	    $(BUILD)/bench-data $(BENCH_RUNS) $(BENCH_WINDOW_RUNS)
	$(BUILD)/bench/stamptag_search_bench --benchmark_min_time=0.2

# The search variants side by side under the ARM64 emulator: indications
# of how the variants compare there, not of any ARM64 CPU's speed.
bench-aarch64:
	$(DEPS) cross-test
	$(CMAKE) --preset aarch64-linux -DSTAMPTAG_BUILD_BENCH=ON $(CMAKE_ARGS)
	$(CMAKE) --build --preset aarch64-linux --target stamptag_search_rates -j $(JOBS)
	qemu-aarch64 -L /usr/aarch64-linux-gnu build-aarch64-linux/bench/stamptag_search_rates

install: all
	$(CMAKE) --install $(BUILD) --prefix $(PREFIX)

# Removes what the last `make install` from $(BUILD) installed, as its
# install_manifest.txt lists it.
uninstall:
	$(CMAKE) -DMANIFEST=$(abspath $(BUILD))/install_manifest.txt -P cmake/Uninstall.cmake

# The whole suite, end-to-end tests included, against a build under the
# address and undefined-behaviour sanitizers; any report fails a test.
sanitize:
	$(DEPS) test sanitize
	$(call configure,$(BUILD)-sanitize,-DCMAKE_BUILD_TYPE=RelWithDebInfo -DSTAMPTAG_BUILD_TESTS=ON \
	    -DCMAKE_C_FLAGS="$(SANITIZE_FLAGS)" -DCMAKE_CXX_FLAGS="$(SANITIZE_FLAGS)" \
	    -DCMAKE_EXE_LINKER_FLAGS="$(SANITIZE_FLAGS)")
	$(CMAKE) --build $(BUILD)-sanitize -j $(JOBS)
	ASAN_OPTIONS=abort_on_error=0:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	    $(CTEST) --test-dir $(BUILD)-sanitize --output-on-failure -j $(JOBS)

# Differential fuzzing of the scan, then fuzzing of the container parsers,
# each for FUZZ_SECONDS; new inputs go to $(BUILD)-fuzz/corpus and
# $(BUILD)-fuzz/container-corpus, the committed seeds stay as they are.
# The scan's inputs reach ten pages: files of four blocks and more, which
# the scan shares out with its helper thread.
fuzz:
	$(DEPS) fuzz
	CC=clang CXX=clang++ $(call configure,$(BUILD)-fuzz,-DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DSTAMPTAG_BUILD_TESTS=OFF -DSTAMPTAG_BUILD_FUZZ=ON \
	    -DCMAKE_CXX_FLAGS="$(FUZZ_FLAGS)" -DCMAKE_EXE_LINKER_FLAGS="$(FUZZ_LINK_FLAGS)")
	$(CMAKE) --build $(BUILD)-fuzz --target stamptag_scan_fuzz stamptag_container_fuzz -j $(JOBS)
	mkdir -p $(BUILD)-fuzz/corpus $(BUILD)-fuzz/container-corpus
	$(BUILD)-fuzz/stamptag_scan_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=40000 \
	    -print_final_stats=1 $(BUILD)-fuzz/corpus tests/fuzz-corpus
	$(BUILD)-fuzz/stamptag_container_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=16384 \
	    -print_final_stats=1 $(BUILD)-fuzz/container-corpus tests/fuzz-corpus-container

# The Debian package, stamptag_<version>_<arch>.deb in $(BUILD); with
# PRESET=aarch64-linux, stamptag_<version>_arm64.deb in build-aarch64-linux;
# with PRESET=windows-mingw, stamptag-<version>-win64.zip.
ifeq ($(PRESET),)
package: all
	cd $(BUILD) && cpack
else
package:
	$(DEPS) preset:$(PRESET)
	$(CMAKE) --preset $(PRESET) $(CMAKE_ARGS)
	$(CMAKE) --build --preset $(PRESET) -j $(JOBS)
	cd build-$(PRESET) && cpack
endif

# Every cross preset: configure, build, and its suite under the emulator;
# then users' cross builds (firmware, clang-cl) against this machine's
# install.
cross-test:
	$(DEPS) cross-test
	set -e; for preset in $(CROSS_PRESETS); do \
	  CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) CTEST_PARALLEL_LEVEL=$(JOBS) scripts/cross-preset $$preset; \
	done
	tests/consumers_test.sh . $(BUILD)-consumers

# The .deb and the .rpm installed as users install them, each in a
# throwaway root (bubblewrap overlays; as root), with every consumer recipe
# run there against /usr, the suite too, and the package removed again.
installed-test:
	$(DEPS) test cross-test installed-test
	$(call configure,$(BUILD),-DSTAMPTAG_BUILD_TESTS=ON)
	$(CMAKE) --build $(BUILD) -j $(JOBS)
	tests/installed_package_test.sh . $(BUILD) $(BUILD)-installed

clean:
	rm -rf $(BUILD) $(BUILD)-sanitize $(BUILD)-fuzz $(BUILD)-consumers $(BUILD)-installed $(addprefix build-,$(CROSS_PRESETS))
