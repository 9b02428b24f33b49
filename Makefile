BUILD_DIR ?= build
JOBS ?= 2
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")

ASAN_DIR ?= build-asan
BENCH_DIR ?= build-bench
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
# `make test` runs the sanitizer suite after the normal one only with DD_SKIP_SANITIZE=0: its build
# from scratch roughly doubles the time of `make test` (see README, Quality gates).
DD_SKIP_SANITIZE ?= 1
# Sanitizer runs: stop at the first fault, report leaks, keep the component mapped until exit so
# that a leak inside it is reported with its function names.
SANITIZE_ENV := ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1:detect_stack_use_after_return=0 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 DD_KEEP_COMPONENT_LOADED=1

.PHONY: all bootstrap configure build run test test-sanitize bench fuzz fuzz-build clean

all: build

bootstrap:
	@bash scripts/bootstrap.sh

configure: bootstrap
	@if [ ! -f $(BUILD_DIR)/CMakeCache.txt ]; then cmake -S . -B $(BUILD_DIR) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo; fi

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@$(BUILD_DIR)/bin/ddhost info
	@echo
	@$(BUILD_DIR)/bin/ddhost upload -o $(BUILD_DIR)/run-dataset.json
	@echo
	@$(BUILD_DIR)/bin/ddhost menu root_menu --depth 3 --dataset $(BUILD_DIR)/run-dataset.json
	@echo
	@$(BUILD_DIR)/bin/ddhost watch --count 5 --interval 1

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)
	@if [ -n "$(DD_SKIP_SANITIZE)" ] && [ "$(DD_SKIP_SANITIZE)" != 0 ]; then \
		echo "test: sanitizer suite skipped (DD_SKIP_SANITIZE)"; else $(MAKE) --no-print-directory test-sanitize; fi

# The whole suite again, built with AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize: bootstrap
	@if [ ! -f $(ASAN_DIR)/CMakeCache.txt ]; then cmake -S . -B $(ASAN_DIR) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDD_SANITIZE=ON; fi
	@cmake --build $(ASAN_DIR) -j $(JOBS)
	@cd $(ASAN_DIR) && $(SANITIZE_ENV) ctest --output-on-failure -j $(JOBS)

# Google Benchmark programs, built with optimisation in their own tree.
bench: bootstrap
	@if [ ! -f $(BENCH_DIR)/CMakeCache.txt ]; then cmake -S . -B $(BENCH_DIR) $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DDD_BUILD_TESTS=OFF -DDD_BUILD_BENCH=ON; fi
	@cmake --build $(BENCH_DIR) -j $(JOBS) --target dd_bench
	@$(BENCH_DIR)/bin/dd_bench $(BENCH_ARGS)

# libFuzzer targets, built with clang in their own tree; each runs FUZZ_SECONDS from the seed
# corpus in tests/fuzz/corpus (new inputs go to $(FUZZ_DIR)/corpus, crashes to $(FUZZ_DIR)/crashes).
FUZZ_TARGETS := frame hartip reply parse_value
fuzz-build:
	@bash scripts/bootstrap.sh fuzz
	@if [ ! -f $(FUZZ_DIR)/CMakeCache.txt ]; then cmake -S . -B $(FUZZ_DIR) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_CXX_COMPILER=clang++ -DDD_BUILD_TESTS=OFF -DDD_BUILD_FUZZ=ON; fi
	@cmake --build $(FUZZ_DIR) -j $(JOBS) --target $(addprefix fuzz_,$(FUZZ_TARGETS))

fuzz: fuzz-build
	@mkdir -p $(FUZZ_DIR)/crashes
	@set -e; for t in $(FUZZ_TARGETS); do \
		mkdir -p $(FUZZ_DIR)/corpus/$$t; \
		echo "fuzz: $$t for $(FUZZ_SECONDS) s"; \
		$(FUZZ_DIR)/bin/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
			-artifact_prefix=$(FUZZ_DIR)/crashes/$$t- $(FUZZ_DIR)/corpus/$$t tests/fuzz/corpus/$$t; \
	done

clean:
	rm -rf $(BUILD_DIR)
