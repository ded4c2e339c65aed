# Entry points for a fresh Debian machine: `make run` and `make test`.
# Both install missing system packages first (apt-get, as root).

BUILD ?= build
JOBS ?= $(shell nproc)
SAMPLE ?= samples/sample.pcap
OUT ?= out
PACKAGES = g++ cmake ninja-build pkg-config libgtest-dev libbenchmark-dev libssl-dev zlib1g-dev \
           libutf8proc-dev libpcap-dev libjemalloc-dev clang python3 tshark
CMAKE_FLAGS ?=

.PHONY: deps build run test sanitize tsan fuzz bench clean

deps:
	@missing=""; for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing >/dev/null; \
	fi

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

run: build
	@mkdir -p $(OUT)
	$(BUILD)/flowsift $(SAMPLE) $(OUT)/flows.csv $(OUT)/packets.csv
	@echo "outputs:"; ls -l $(OUT)/flows.csv $(OUT)/packets.csv $(OUT)/flows.csv.dns_obs.csv $(OUT)/flows.csv.diagnostics.json

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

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
	rm -rf $(BUILD) build-asan build-tsan build-fuzz build-bench $(OUT)
