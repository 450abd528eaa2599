# The two commands a user needs: `make demo` and `make test`. `make bench` runs the benchmarks.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps configure build test node-packages demo bench clean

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
