# The two commands a user needs: `make demo` and `make test`. `make bench` runs the benchmarks.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

ASAN_BUILD ?= build-asan
# Running the tests under the sanitizers: errors abort the test, leaks are reported at exit.
ASAN_CHECKS = abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1
UBSAN_ENV = UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Test binaries linked with libtorch, which is not built with the sanitizers: they run with leak
# checking off (what libtorch keeps until exit is not ours to free), every other check on.
ASAN_TORCH = quillo-pplx-embed-tests|quillo-embed-core-tests|quillo-embed-core-tests-slow|quillo-embed-model-tests

.PHONY: all deps configure build test node-packages demo bench clean check-asan fuzz

all: build

deps:
	@bash scripts/install-deps

$(BUILD)/build.ninja: CMakeLists.txt
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release

configure: deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build node-packages
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The suite built with AddressSanitizer and UndefinedBehaviorSanitizer in its own folder.
check-asan: deps node-packages
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLO_SANITIZE=address,undefined
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:$(ASAN_CHECKS) $(UBSAN_ENV) \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) -E '^($(ASAN_TORCH))$$'
	ASAN_OPTIONS=detect_leaks=0:$(ASAN_CHECKS) $(UBSAN_ENV) \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) -R '^($(ASAN_TORCH))$$'

# The libFuzzer targets of fuzz/, built with clang, AddressSanitizer and UndefinedBehaviorSanitizer
# into build-fuzz/ and run one after another for FUZZ_SECONDS each from their seed corpora (copied
# into build-fuzz/corpus/, which keeps what each run found). Not part of `make test`. A crash, a
# sanitizer report, an input slower than FUZZ_TIMEOUT seconds or past FUZZ_RSS_MB fails the run
# and leaves the input in build-fuzz/. Needs clang and libclang-rt-14-dev (`FUZZ_DEPS=1 make fuzz`
# installs them).
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_TIMEOUT ?= 10
FUZZ_RSS_MB ?= 2048
FUZZ_TARGETS = ignore_rules image_refs markdown_lines json_reader helper_protocol
fuzz: deps
	@command -v clang++ >/dev/null && ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 || \
	  { [ -n "$(FUZZ_DEPS)" ] && bash scripts/install-deps --fuzz; } || \
	  { echo "make fuzz needs clang and libclang-rt-14-dev (FUZZ_DEPS=1 make fuzz installs them)"; exit 1; }
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DQUILLO_SANITIZE=address,undefined -DQUILLO_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz-all
	@for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$t && cp -n fuzz/corpus/$$t/* $(FUZZ_BUILD)/corpus/$$t/ && \
	  echo "fuzz: $$t for $(FUZZ_SECONDS) s" && \
	  (cd $(FUZZ_BUILD) && ASAN_OPTIONS=detect_leaks=1:$(ASAN_CHECKS) $(UBSAN_ENV) \
	    ./fuzz/fuzz-$$t -max_total_time=$(FUZZ_SECONDS) -timeout=$(FUZZ_TIMEOUT) -rss_limit_mb=$(FUZZ_RSS_MB) \
	    -print_final_stats=1 corpus/$$t) || exit 1; \
	done

# Packages of the MCP SDK client test and the tokenizer fixture, installed from their lock files
# only when missing.
NODE_PACKAGES = tests/mcp-client libs/quillo-pplx-embed/tests/fixtures
node-packages:
	@for d in $(NODE_PACKAGES); do [ -d $$d/node_modules ] || (cd $$d && npm ci --no-audit --no-fund) || exit 1; done

demo: build
	@bash scripts/demo $(BUILD)

bench: configure node-packages
	@[ -d bench/mcp-filesystem/node_modules ] || (cd bench/mcp-filesystem && npm ci --no-audit --no-fund)
	cmake --build $(BUILD) -j $(JOBS) --target bench-all
	@bash scripts/bench $(BUILD)

clean:
	rm -rf $(BUILD)
