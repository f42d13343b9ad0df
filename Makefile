# Two set-up commands: `make run` and `make test`. Both install what is missing first.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
BENCHES := host startup model csv graph render storage zip workspaces investigation snapshot elements interaction panels

.PHONY: deps build run test test-cpp test-page test-e2e serve fonts fuzz $(addprefix bench-,$(BENCHES))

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
	node --test --test-concurrency=$(JOBS) tests/page/

test-e2e:
	node --test --test-concurrency=2 tests/e2e/

serve: deps fonts
	node scripts/serve.js

# Each benchmark lives in bench/<name>/ with an executable `run`; figures are printed, never asserted.
$(addprefix bench-,$(BENCHES)): bench-%: build
	@bash bench/$*/run

fuzz: deps
	@bash scripts/fuzz.sh
