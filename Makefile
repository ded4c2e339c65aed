# Entry points for a fresh Debian machine: `make run` and `make test`.
# Both install missing system packages first (apt-get, as root): `make run`, `make flowsift` and
# `make install` only what the program needs, the others also what the tests, benchmarks and
# fuzzers need.

BUILD ?= build
# `make install` builds the installed program apart, optimised and without debug information.
INSTALL_BUILD ?= build-release
# The real captures beside the repository, which some tests read.
SHARED ?= ../shared
JOBS ?= $(shell nproc)
SAMPLE ?= samples/sample.pcap
OUT ?= out
PREFIX ?= /usr/local
DESTDIR ?=
# libisal-dev: ISA-L's igzip inflates gzip captures (zlib's inflate was the bound on reading
# them); zlib1g-dev: the tests and benchmark tools compress their gzip fixtures with zlib.
PROGRAM_PACKAGES = g++ cmake ninja-build pkg-config libssl-dev libisal-dev libutf8proc-dev libjemalloc-dev
# munge and slurm-wlm: the test of the Slurm array script starts a one-node Slurm; nodejs: the test
# of the DuckDB recipe runs DuckDB's own build from npm (Debian has no DuckDB package).
PACKAGES = $(PROGRAM_PACKAGES) zlib1g-dev libgtest-dev libbenchmark-dev libpcap-dev clang python3 tshark parallel \
  munge slurm-wlm nodejs
CMAKE_FLAGS ?=
CONFIGURE = cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

.PHONY: deps program-deps build flowsift run install uninstall test sanitize tsan threadcheck fuzz bench clean

# Installs those of $(1) that dpkg does not list as installed.
define apt_install_missing
	@missing=""; for p in $(1); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing >/dev/null; \
	fi
endef

# Debian's nodejs comes without npm; a nodejs from elsewhere may bring its own, and then
# conflicts with Debian's npm package.
deps:
	$(call apt_install_missing,$(PACKAGES))
	@command -v npm >/dev/null || { echo "installing: npm"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq npm >/dev/null; }

program-deps:
	$(call apt_install_missing,$(PROGRAM_PACKAGES))

# Everything: the program and every test program. The tests are switched on explicitly, since
# `make flowsift` may have configured the same build folder without them.
build: deps
	$(CONFIGURE) -DFLOWSIFT_TESTS=ON -DFLOWSIFT_SHARED_DIR=$(abspath $(SHARED)) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

# The program alone (build/flowsift), without the tests and what only they need.
flowsift: program-deps
	$(CONFIGURE) -DFLOWSIFT_TESTS=OFF >/dev/null
	cmake --build $(BUILD) -j $(JOBS) --target flowsift

run: flowsift
	@mkdir -p $(OUT)
	$(BUILD)/flowsift $(SAMPLE) $(OUT)/flows.csv $(OUT)/packets.csv
	@echo "outputs:"; ls -l $(OUT)/flows.csv $(OUT)/packets.csv $(OUT)/flows.csv.dns_obs.csv $(OUT)/flows.csv.diagnostics.json

# Installs the program as $(DESTDIR)$(PREFIX)/bin/flowsift: a Release build of its own folder,
# stripped of its symbols; $(BUILD) keeps its debug information for `make run` and the tests.
# The Slurm array script goes to $(DESTDIR)$(PREFIX)/share/flowsift/.
install: program-deps
	cmake -S . -B $(INSTALL_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DFLOWSIFT_TESTS=OFF $(CMAKE_FLAGS) >/dev/null
	cmake --build $(INSTALL_BUILD) -j $(JOBS) --target flowsift
	install -d $(DESTDIR)$(PREFIX)/bin
	install -s -m 0755 $(INSTALL_BUILD)/flowsift $(DESTDIR)$(PREFIX)/bin/flowsift
	install -d $(DESTDIR)$(PREFIX)/share/flowsift
	install -m 0755 scripts/slurm_array.sh $(DESTDIR)$(PREFIX)/share/flowsift/slurm_array.sh

uninstall:
	rm -f $(DESTDIR)$(PREFIX)/bin/flowsift $(DESTDIR)$(PREFIX)/share/flowsift/slurm_array.sh
	rmdir $(DESTDIR)$(PREFIX)/share/flowsift 2>/dev/null || true

# Without the shared captures, the tests that read them (label "shared") are named in one line
# and left out.
test: build
	@if [ ! -d $(SHARED)/captures ]; then \
	  echo "$(SHARED)/captures is absent, so the tests that read it are skipped:" \
	    "$$(cd $(BUILD) && ctest -N -L shared | sed -n 's/^ *Test *#[0-9]*: //p' | paste -sd, | sed 's/,/, /g')"; \
	fi
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) $(if $(wildcard $(SHARED)/captures),,-LE shared)

# The same tests built with AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize: deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DFLOWSIFT_SANITIZE=ON >/dev/null
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j $(JOBS)

# The same tests built with ThreadSanitizer: the reader, relay, saver and clean-up helper
# threads run over every test capture and the shared corpus.
tsan: deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFLOWSIFT_TSAN=ON >/dev/null
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS)

# The program and its tests built with clang, its lock annotations checked (-Wthread-safety) and
# every warning an error.
threadcheck: deps
	CXX=clang++ cmake -S . -B build-clang -G Ninja -DCMAKE_BUILD_TYPE=Debug -DFLOWSIFT_TESTS=ON \
	  -DCMAKE_CXX_FLAGS="-Wthread-safety -Werror" >/dev/null
	cmake --build build-clang -j $(JOBS)

# libFuzzer targets (clang); FUZZ_SECONDS per target, all targets side by side.
FUZZ_SECONDS ?= 60
fuzz: deps
	CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFLOWSIFT_FUZZ=ON >/dev/null
	cmake --build build-fuzz -j $(JOBS)
	bash scripts/run_fuzzers.sh build-fuzz $(FUZZ_SECONDS)

bench: deps
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DFLOWSIFT_BENCH=ON -DFLOWSIFT_TESTS=OFF >/dev/null
	cmake --build build-bench -j $(JOBS)

clean:
	rm -rf $(BUILD) $(INSTALL_BUILD) build-asan build-tsan build-clang build-fuzz build-bench $(OUT)
