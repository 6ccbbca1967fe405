# The two commands a newcomer needs: `make demo` and `make check`.
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
CMAKE_FLAGS ?=
# Development builds treat warnings as errors and install into a prefix inside the build tree.
DEV_FLAGS = -G Ninja -DKC_WERROR=ON

# `make install`: an optimized build without tests in $(INSTALL_BUILD), installed into PREFIX
# (DESTDIR stages it); `make package`: the Debian packages in $(PACKAGE_BUILD)/packages.
PREFIX ?= /opt/KVRLkcnimbo
INSTALL_BUILD ?= build-install
PACKAGE_BUILD ?= build-package

.PHONY: all build check check-plain check-asan demo demo-pacemaker bench-pacemaker fuzz deps install package clean

all: build

# What the machine lacks is installed only when something is missing (one dpkg-query).
deps:
	@scripts/install-deps.sh --check 2>/dev/null || scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) $(DEV_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=$(CURDIR)/$(BUILD)/prefix $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

check: check-plain check-asan

check-plain: build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure --timeout 600 --repeat until-pass:2

check-asan: deps
	cmake -S . -B $(ASAN_BUILD) $(DEV_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DKC_SANITIZE=ON -DCMAKE_INSTALL_PREFIX=$(CURDIR)/$(ASAN_BUILD)/prefix $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_BUILD) -j $(JOBS) --output-on-failure --timeout 900 --repeat until-pass:2

# The build's output goes to a log (shown when it fails): the story is what the demo shows.
demo: deps
	@mkdir -p $(BUILD)
	@echo "demo: building in $(BUILD) (output in $(BUILD)/demo-build.log) ..."
	@$(MAKE) --no-print-directory build >$(BUILD)/demo-build.log 2>&1 || \
	  { tail -40 $(BUILD)/demo-build.log; echo "demo: the build failed (all of it in $(BUILD)/demo-build.log)"; exit 1; }
	@scripts/demo.sh $(BUILD)

# The same story on a real Pacemaker + Corosync cluster of four nodes in network namespaces
# (needs root and the packages that scripts/install-deps.sh installs; said before anything is
# built).
demo-pacemaker:
	$(if $(filter-out 0,$(shell id -u)),$(error demo-pacemaker needs root: it runs a Pacemaker cluster in network namespaces))
	@$(MAKE) --no-print-directory build
	platform/pcmk/demo.sh $(BUILD)

# The Pacemaker benchmark and the fencing stories at size: bench/pcmk_lab_bench.sh, then the story
# of platform/pcmk/tests/size_story.sh on BENCH_NODES nodes (root only; some minutes and 3 GB).
BENCH_NODES ?= 16
bench-pacemaker:
	$(if $(filter-out 0,$(shell id -u)),$(error bench-pacemaker needs root: it runs Pacemaker clusters in network namespaces))
	@$(MAKE) --no-print-directory build
	bench/pcmk_lab_bench.sh $(BUILD)
	STORY_NODES=$(BENCH_NODES) platform/pcmk/tests/size_story.sh $(BUILD)

# libFuzzer targets of every parser of outside input, each run for FUZZ_SECONDS.
FUZZ_SECONDS ?= 30
fuzz:
	scripts/fuzz.sh $(FUZZ_SECONDS)

install:
	cmake -S . -B $(INSTALL_BUILD) -G Ninja -DBUILD_TESTING=OFF -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_FLAGS)
	cmake --build $(INSTALL_BUILD) -j $(JOBS)
	DESTDIR=$(DESTDIR) cmake --install $(INSTALL_BUILD)

package:
	cmake -S . -B $(PACKAGE_BUILD) -G Ninja -DBUILD_TESTING=OFF -DKC_SYSTEM_DIRS=ON $(CMAKE_FLAGS)
	cmake --build $(PACKAGE_BUILD) -j $(JOBS)
	cd $(PACKAGE_BUILD) && cpack
	@ls -1 $(PACKAGE_BUILD)/packages/*.deb

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(INSTALL_BUILD) $(PACKAGE_BUILD) build-fuzz build-makefiles
