# Morva top-level build.
#   make boot     build the image and boot it in the emulator (raspi2b)
#   make check    build everything and run every test
# Both install what they need first (scripts/setup.sh).

O        ?= build
JOBS     ?= $(shell nproc)
MACHINE  ?= raspi2b
CMDLINE  ?=
TIMEOUT  ?= 0
FUZZ_SECONDS ?= 30
SANITIZE ?= ON

export MORVA_BUILD := $(abspath $(O))

.PHONY: all setup kernel dtbs guest hosted check boot fuzz bench bench-build bench-smoke clean
all: kernel dtbs guest hosted

setup:
	@bash scripts/setup.sh

kernel: setup
	@$(MAKE) --no-print-directory -f scripts/kernel.mk O=$(O) -j$(JOBS) all

dtbs: setup
	@$(MAKE) --no-print-directory -f scripts/kernel.mk O=$(O) -j$(JOBS) dtbs

guest: setup
	@$(MAKE) --no-print-directory -f scripts/guest.mk O=$(O) -j$(JOBS) all

hosted: setup
	@cmake -S tests -B $(O)/hosted -G Ninja -DCMAKE_BUILD_TYPE=Debug \
		-DMORVA_SANITIZE=$(SANITIZE) -DMORVA_BUILD=$(MORVA_BUILD) >/dev/null
	@ninja -C $(O)/hosted -j$(JOBS) $(if $(V),,--quiet)

check: kernel dtbs guest hosted
	@$(MAKE) --no-print-directory fuzz FUZZ_RUNS=$(FUZZ_SMOKE_RUNS)
	@$(MAKE) --no-print-directory bench-smoke
	@cd $(O)/hosted && ctest --output-on-failure -j$(JOBS) $(CTEST_ARGS)

# make check also builds the fuzz harnesses and runs each over a fixed,
# seeded set of inputs.
FUZZ_SMOKE_RUNS ?= 3000
export FUZZ_RUNS

boot: kernel dtbs
	@python3 scripts/qemu-run.py --build $(O) --machine $(MACHINE) \
		--timeout $(TIMEOUT) --append "$(CMDLINE)" --console

fuzz: setup
	@cmake -S tests -B $(O)/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
		-DMORVA_FUZZ=ON -DMORVA_BUILD=$(MORVA_BUILD) >/dev/null
	@ninja -C $(O)/fuzz -j$(JOBS) --quiet
	@python3 scripts/run-fuzzers.py -j $(JOBS) $(O)/fuzz $(FUZZ_SECONDS)

# Hosted benchmarks (Google Benchmark), optimised and without sanitizers.
# make bench runs each program for real figures; make check (bench-smoke)
# runs each benchmark once with a minimal time, so a broken one fails it.
bench-build: setup
	@cmake -S tests -B $(O)/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORVA_SANITIZE=OFF \
		-DMORVA_BENCH=ON -DMORVA_BUILD=$(MORVA_BUILD) >/dev/null
	@ninja -C $(O)/bench -j$(JOBS) --quiet

bench: bench-build
	@for b in $(O)/bench/bench_*; do [ -f "$$b" ] && [ -x "$$b" ] || continue; "$$b" $(BENCH_ARGS) || exit 1; done

bench-smoke: bench-build
	@cd $(O)/bench && ctest --output-on-failure -j$(JOBS) -L bench

clean:
	rm -rf $(O)/kernel $(O)/hosted $(O)/fuzz $(O)/bench $(O)/guest $(O)/dts $(O)/qemu $(O)/boot-logs $(O)/vmmorva* $(O)/Image $(O)/uImage
