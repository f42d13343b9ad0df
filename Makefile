# Two set-up commands: `make run` and `make test`. Both install what is missing first.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
BENCHES := host startup actions model csv graph render storage zip snapshot workspaces investigation interaction panels elements exports

.PHONY: deps build run test test-cpp test-page test-e2e test-node18 serve fonts fuzz $(addprefix bench-,$(BENCHES))

# Node 18 (Debian 12's own) has no --test-concurrency and takes test files, not folders. Expanded
# when a recipe runs, so after `deps` has installed Node.
NODE_MAJOR = $(shell node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)
test_concurrency = $(if $(filter 18 19,$(NODE_MAJOR)),,--test-concurrency=$(1))
PAGE_TESTS = $(sort $(wildcard tests/page/*.test.js))
E2E_TESTS = $(sort $(wildcard tests/e2e/*.test.js))

deps:
	@bash scripts/install-deps.sh

fonts:
	@bash scripts/copy-fonts.sh

build: deps fonts
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	./$(BUILD_DIR)/tavlo-viewer

test: build
	$(MAKE) --no-print-directory test-cpp test-page test-e2e

test-cpp:
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

test-page:
	node --test $(call test_concurrency,$(JOBS)) $(PAGE_TESTS)

test-e2e:
	node --test $(call test_concurrency,2) $(E2E_TESTS)

# The page and browser tests on Debian 12's own Node 18, unpacked under build/node18 (not part of
# `make test`; downloads five packages of Debian's the first time).
test-node18: deps
	@bash scripts/test-node18.sh

serve: deps fonts
	node scripts/serve.js

# Each benchmark lives in bench/<name>/ with an executable `run`; figures are printed, never asserted.
$(addprefix bench-,$(BENCHES)): bench-%: build
	@bash bench/$*/run

fuzz: deps
	@bash scripts/fuzz.sh
