# The two commands a newcomer needs: `make demo` and `make check`.
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
CMAKE_FLAGS ?=

.PHONY: all build check check-plain check-asan demo demo-pacemaker fuzz clean

all: build

build:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=$(CURDIR)/$(BUILD)/prefix $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

check: check-plain check-asan

check-plain: build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure --timeout 600 --repeat until-pass:2

check-asan:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKC_SANITIZE=ON -DCMAKE_INSTALL_PREFIX=$(CURDIR)/$(ASAN_BUILD)/prefix $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_BUILD) -j $(JOBS) --output-on-failure --timeout 900 --repeat until-pass:2

demo: build
	scripts/demo.sh $(BUILD)

# The same story on a real Pacemaker + Corosync cluster of four nodes in network namespaces
# (needs root and the packages that .ci/run installs; said before anything is built).
demo-pacemaker:
	$(if $(filter-out 0,$(shell id -u)),$(error demo-pacemaker needs root: it runs a Pacemaker cluster in network namespaces))
	@$(MAKE) --no-print-directory build
	platform/pcmk/demo.sh $(BUILD)

# libFuzzer targets of every parser of outside input, each run for FUZZ_SECONDS.
FUZZ_SECONDS ?= 30
fuzz:
	scripts/fuzz.sh $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) build-fuzz
