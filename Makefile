# Brannock: one-command set-up, build and test.
JOBS     ?= $(shell nproc)
BUILD    ?= build
ASAN     ?= build-asan
BENCHDIR ?= build-bench
CLANGDIR ?= build-clang
# make install PREFIX=...: where the library, programs, headers and package files go.
PREFIX   ?= /usr/local
CTEST_ARGS ?= --output-on-failure -j $(JOBS) --timeout 300
# make bench BENCH_FILTER=RoundTrip runs the matching rows only; BENCH_ARGS go to every program.
BENCH_FILTER ?=
BENCH_ARGS ?=
BENCH_RUN = $(if $(BENCH_FILTER),--benchmark_filter='$(BENCH_FILTER)') $(BENCH_ARGS)

.PHONY: all deps bench-deps configure build install test test-asan build-clang test-clang bench bench-build bench-loaded demo demo-grid clean

all: build

# Installs every Debian package listed under deps/apt that is missing, then runs
# the set-up scripts of deps/setup (certificates, locales and the like).
deps:
	@./deps/install.sh deps/apt

bench-deps: deps
	@./deps/install.sh deps/bench

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# The tests include a staging install of the build and builds of examples/ against it from
# outside the tree (tests/install/).
test: build
	cd $(BUILD) && ctest $(CTEST_ARGS)

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

$(ASAN)/build.ninja: | deps
	cmake -S . -B $(ASAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBRANNOCK_SANITIZE=ON

test-asan: deps $(ASAN)/build.ninja
	cmake --build $(ASAN) -j $(JOBS)
	cd $(ASAN) && ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:strict_string_checks=1 \
	  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ctest $(CTEST_ARGS)

# The whole tree, benchmarks included, with clang: both compilers must take it, warnings
# on. The comparison libraries of the benchmarks are used when installed.
$(CLANGDIR)/build.ninja: | deps
	cmake -S . -B $(CLANGDIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRANNOCK_BENCH=ON \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++

build-clang: deps $(CLANGDIR)/build.ninja
	cmake --build $(CLANGDIR) -j $(JOBS)

test-clang: build-clang
	cd $(CLANGDIR) && ctest $(CTEST_ARGS)

bench-build: bench-deps
	cmake -S . -B $(BENCHDIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRANNOCK_BENCH=ON
	cmake --build $(BENCHDIR) -j $(JOBS)

bench: bench-build
	@set -e; for b in $(BENCHDIR)/bench/*Bench; do echo "== $$b"; $$b $(BENCH_RUN); done

# The same confined to two cores beside a busy process (CORES=0,1 by default).
bench-loaded: bench-build
	./bench/loaded.sh $(BENCHDIR) $(BENCH_RUN)

# A hypervisor on a free loopback port, a worker node and a requester that selects it; the
# answers and the hypervisor's graph are printed, and nothing is left running.
demo: build
	@./examples/demo.sh $(BUILD)

demo-grid: build
	@./examples/demo-grid.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN) $(BENCHDIR) $(CLANGDIR)
