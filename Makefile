# Thin wrapper over the CMake presets (CMakePresets.json: default, asan, tsan,
# fuzz, bench, release, deb). Builds go to build/ (tests), build-asan/,
# build-tsan/, build-fuzz/, build-bench/, build-deb/ and build-install/; each
# directory variable below may point elsewhere.
JOBS ?= 2
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 30
# Ninja when it is there; the presets leave the generator to CMake.
ifneq ($(shell command -v ninja 2>/dev/null),)
export CMAKE_GENERATOR ?= Ninja
endif
# configure PRESET DIR: when the directory has no build system yet. A failed
# configure takes its cache with it, so nothing it found (or failed to find)
# sticks: the next make after the cause is fixed configures afresh.
configure = @test -f $(2)/build.ninja || test -f $(2)/Makefile || cmake --preset $(1) -B $(2) || \
	{ rm -rf $(2)/CMakeCache.txt $(2)/CMakeFiles; exit 1; }
# need-tests DIR: the tests are configured only when GoogleTest was found; ask
# again (it may have been installed since), else stop with one line.
need-tests = @grep -q '^IPC_GTEST:INTERNAL=.' $(1)/CMakeCache.txt || { cmake $(1) >/dev/null && \
	grep -q '^IPC_GTEST:INTERNAL=.' $(1)/CMakeCache.txt; } || \
	{ echo "make: the tests need GoogleTest: apt-get install libgtest-dev (or googletest, its sources)" >&2; exit 1; }

.PHONY: all configure build check asan tsan soak demo fuzz bench format tidy clean install deb

all: build

configure:
	$(call configure,default,$(BUILD))

build: configure
	cmake --build $(BUILD) -j$(JOBS)

check: configure
	$(call need-tests,$(BUILD))
	cmake --build $(BUILD) -j$(JOBS)
	ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS)

ASAN_ENV := ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1
asan:
	$(call configure,asan,$(ASAN_BUILD))
	$(call need-tests,$(ASAN_BUILD))
	cmake --build $(ASAN_BUILD) -j$(JOBS)
	$(ASAN_ENV) ctest --test-dir $(ASAN_BUILD) --output-on-failure -j$(JOBS)

# The whole suite, long tests included, under ThreadSanitizer (clang). Reports
# that are the tool's own artefacts are suppressed in tests/tsan.supp, each
# with its reason; the tsan test preset passes the same options.
TSAN_ENV := TSAN_OPTIONS=second_deadlock_stack=1:suppressions=$(CURDIR)/tests/tsan.supp
tsan:
	$(call configure,tsan,$(TSAN_BUILD))
	$(call need-tests,$(TSAN_BUILD))
	cmake --build $(TSAN_BUILD) -j$(JOBS)
	$(TSAN_ENV) ctest --test-dir $(TSAN_BUILD) --output-on-failure -j$(JOBS)

# Only the programs the tour runs, not the tests.
DEMO_TARGETS := ipcq ipcd ipcd-demo ipcd-run ipcparcel-tool
demo: configure
	cmake --build $(BUILD) -j$(JOBS) --target $(DEMO_TARGETS)
	scripts/demo.sh $(BUILD)

# Installs into PREFIX (under DESTDIR when set); paths in the systemd units,
# the pkg-config file and the man pages follow PREFIX. A build dir of its
# own, so the tests' build/ keeps its configuration.
PREFIX ?= /usr/local
INSTALL_BUILD ?= build-install
install:
	cmake --preset release -B $(INSTALL_BUILD) -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	cmake --build $(INSTALL_BUILD) -j$(JOBS) --target installables
	DESTDIR=$(DESTDIR) cmake --install $(INSTALL_BUILD)

# The Debian package, from an optimised build for /usr without the tests:
# $(DEB_BUILD)/ipcq_VERSION_ARCH.deb.
DEB_BUILD ?= build-deb
deb:
	$(call configure,deb,$(DEB_BUILD))
	cmake --build $(DEB_BUILD) -j$(JOBS) --target installables
	rm -f $(DEB_BUILD)/*.deb
	cd $(DEB_BUILD) && cpack -G DEB

# The reliability tests under AddressSanitizer with leak checking, at full
# scale (IPC_RELIABILITY_FULL=1: each hostile peer 10,000 times, 100,000
# connect/close cycles, 64 clients x 10,000 transactions) and with SOAK_OPS
# mixed operations in the soak; see docs/reliability.md. SOAK_FULL=0 keeps the
# other counts small and SOAK_FILTER (a gtest filter) picks tests: CI runs
# the soak alone with fewer operations. The quarantine is bounded so that
# memory that stays flat can be told from memory that grows.
SOAK_OPS ?= 1000000
SOAK_FULL ?= 1
SOAK_FILTER ?= *
soak:
	$(call configure,asan,$(ASAN_BUILD))
	$(call need-tests,$(ASAN_BUILD))
	cmake --build $(ASAN_BUILD) -j$(JOBS) --target reliability_tests
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:quarantine_size_mb=16 \
		UBSAN_OPTIONS=print_stacktrace=1 IPC_RELIABILITY_FULL=$(SOAK_FULL) IPC_SOAK_OPS=$(SOAK_OPS) \
		tests/reliability_tests --gtest_filter='$(SOAK_FILTER)'

# Runs every fuzz target for FUZZ_SECONDS on a scratch copy of its corpus.
fuzz:
	$(call configure,fuzz,$(FUZZ_BUILD))
	cmake --build $(FUZZ_BUILD) -j$(JOBS)
	scripts/fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# Optimised build; installs the baselines' Debian packages, then prints the table.
BENCH_BUILD ?= build-bench
bench:
	$(call configure,bench,$(BENCH_BUILD))
	cmake --build $(BENCH_BUILD) -j$(JOBS)
	scripts/bench.sh $(BENCH_BUILD)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

# clang-tidy (.clang-tidy) over the product sources, with $(BUILD)'s compile
# commands: configuring is enough, nothing is built. GCC-only warning options
# are unknown to clang.
tidy:
	$(call configure,default,$(BUILD))
	@test -f $(BUILD)/compile_commands.json || cmake -B $(BUILD) -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
	run-clang-tidy -quiet -p $(BUILD) -j$(JOBS) -extra-arg=-Wno-unknown-warning-option \
		'$(CURDIR)/(src|ipcctl|platform|ipcd|demo|tools)/.*\.cpp$$'

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) $(BENCH_BUILD) $(DEB_BUILD) $(INSTALL_BUILD)
