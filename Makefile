BUILD_DIR ?= build
JOBS ?= 2
# Tests wait on lines, sockets and the browser part of the time: one process more than the cores keeps
# both busy (a suite on a fresh clone: 48 s with 2, 32 s with 3).
TEST_JOBS ?= $(shell expr $(JOBS) + 1)
# `make test` builds its two trees side by side with half the jobs each, so that the compilers do not
# take turns on the cores (four compilers on two cores spend about a tenth more processor time).
TREE_JOBS ?= $(shell n=$$(expr $(JOBS) / 2); [ $$n -ge 1 ] && echo $$n || echo 1)
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")

# One clang tree serves the sanitizer suite and the libFuzzer targets: everything in it is built
# with AddressSanitizer (leaks included) and UndefinedBehaviorSanitizer, at -O1 to keep its build
# short.
SAN_DIR ?= build-san
BENCH_DIR ?= build-bench
FUZZ_SECONDS ?= 60
FUZZ_SMOKE_SECONDS ?= 4
# `make test` runs the sanitizer suite and the fuzz smoke runs after the normal suite; set
# DD_SKIP_SANITIZE=1 to leave them out (they add the clang build, see README, Quality gates).
DD_SKIP_SANITIZE ?= 0
# Sanitizer runs: stop at the first fault, report leaks, keep the component mapped until exit so
# that a leak inside it is reported with its function names.
SANITIZE_ENV := ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1:detect_stack_use_after_return=0 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 DD_KEEP_COMPONENT_LOADED=1

.PHONY: all bootstrap configure build run test test-sanitize san-build bench bench-build bench-instructions bench-report fuzz fuzz-build fuzz-smoke clean

all: build

bootstrap:
	@bash scripts/bootstrap.sh

# The test tree keeps line tables only (`-g1`: file and line in backtraces and in the debugger), which
# takes about a third off its build; for full debugging information configure a tree of your own with
# -DCMAKE_BUILD_TYPE=Debug (or RelWithDebInfo without this setting).
configure: bootstrap
	@if [ ! -f $(BUILD_DIR)/CMakeCache.txt ]; then cmake -S . -B $(BUILD_DIR) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		"-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"; fi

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

# The two trees compile side by side (one tree alone leaves a core idle while its last, largest units
# and its links run), and the normal suite, which waits on lines, sockets and the browser a good part of
# its time, runs as soon as its tree is built, beside what is left of the clang tree's build. The
# normal tree's build and suite write to $(BUILD_DIR)/test.log, shown once the sanitizer suite and the
# fuzz smoke runs have ended (these start once both the clang tree is built and the normal suite is
# done, so that the two suites do not slow each other down). A failure anywhere fails `make test`, after all has ended.
test:
	@if [ -n "$(DD_SKIP_SANITIZE)" ] && [ "$(DD_SKIP_SANITIZE)" != 0 ]; then \
		$(MAKE) --no-print-directory build || exit 1; \
		cd $(BUILD_DIR) && ctest --output-on-failure -j $(TEST_JOBS) || exit 1; \
		echo "test: sanitizer suite and fuzz smoke runs skipped (DD_SKIP_SANITIZE)"; \
	else \
		bash scripts/bootstrap.sh fuzz || exit 1; \
		mkdir -p $(BUILD_DIR); rm -f $(BUILD_DIR)/test.status; \
		echo "test: the normal tree ($(BUILD_DIR)) builds and runs its suite beside the clang tree ($(SAN_DIR)); its output follows"; \
		( $(MAKE) --no-print-directory build JOBS=$(TREE_JOBS) && (cd $(BUILD_DIR) && ctest --output-on-failure -j $(TEST_JOBS)); \
		  echo $$? > $(BUILD_DIR)/test.status ) > $(BUILD_DIR)/test.log 2>&1 & normal=$$!; \
		$(MAKE) --no-print-directory san-build JOBS=$(TREE_JOBS); san=$$?; \
		wait $$normal; \
		if [ $$san -eq 0 ]; then $(MAKE) --no-print-directory test-sanitize fuzz-smoke; san=$$?; fi; \
		echo "test: the normal tree ($(BUILD_DIR)):"; cat $(BUILD_DIR)/test.log; \
		status=$$(cat $(BUILD_DIR)/test.status 2>/dev/null || echo 1); \
		if [ "$$status" -ne 0 ]; then echo "test: the normal tree's build or suite failed"; fi; \
		if [ $$san -ne 0 ]; then echo "test: the sanitizer tree's build, suite or fuzz smoke runs failed"; fi; \
		[ "$$status" -eq 0 ] && [ $$san -eq 0 ]; \
	fi

san-build:
	@bash scripts/bootstrap.sh fuzz
	@if [ ! -f $(SAN_DIR)/CMakeCache.txt ]; then cmake -S . -B $(SAN_DIR) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		"-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG" -DCMAKE_CXX_COMPILER=clang++ \
		-DDD_SANITIZE=ON -DDD_BUILD_FUZZ=ON; fi
	@cmake --build $(SAN_DIR) -j $(JOBS)

# The whole suite again, built with AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize: san-build
	@cd $(SAN_DIR) && $(SANITIZE_ENV) ctest --output-on-failure -j $(TEST_JOBS)

# Google Benchmark programs, built with optimisation in their own tree; without BENCH_ARGS, also the
# instructions whole `ddhost` processes execute (bench/callgrind.sh, valgrind).
bench: bench-build
	@$(BENCH_DIR)/bin/dd_bench $(BENCH_ARGS)
	@if [ -z "$(BENCH_ARGS)" ]; then bash bench/callgrind.sh $(BENCH_DIR)/bin/ddhost; fi

bench-build:
	@bash scripts/bootstrap.sh bench
	@if [ ! -f $(BENCH_DIR)/CMakeCache.txt ]; then cmake -S . -B $(BENCH_DIR) $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DDD_BUILD_TESTS=OFF -DDD_BUILD_BENCH=ON; fi
	@cmake --build $(BENCH_DIR) -j $(JOBS) --target dd_bench ddhost

# Instructions of whole `ddhost` processes only (callgrind).
bench-instructions: bench-build
	@bash bench/callgrind.sh $(BENCH_DIR)/bin/ddhost

# The README's Performance table, every figure from a fresh run (bench/report: the benchmarks, the
# instruction counts and the browser page; BENCH_REPORT_ARGS=--serial-upload adds the full real-paced
# serial upload, --sanitize the sanitizer suite's time).
# Only the table goes to standard output (the build's messages go to standard error).
bench-report:
	@$(MAKE) --no-print-directory bench-build >&2
	@/usr/bin/python3 bench/report --build-dir $(BENCH_DIR) $(BENCH_REPORT_ARGS)

# libFuzzer targets (in the sanitizer tree). `make fuzz` runs each FUZZ_SECONDS from the seed corpus
# in tests/fuzz/corpus (new inputs go to $(SAN_DIR)/corpus, crashes to $(SAN_DIR)/crashes);
# `make fuzz-smoke` runs each FUZZ_SMOKE_SECONDS and fails on the first crash.
FUZZ_TARGETS := frame hartip reply parse_value dataset lin_csv hartip_server hartips_session
.PHONY: $(addprefix fuzz-smoke-,$(FUZZ_TARGETS))
fuzz-build: san-build

fuzz: san-build
	@mkdir -p $(SAN_DIR)/crashes
	@set -e; for t in $(FUZZ_TARGETS); do \
		mkdir -p $(SAN_DIR)/corpus/$$t; \
		echo "fuzz: $$t for $(FUZZ_SECONDS) s"; \
		$(SAN_DIR)/bin/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
			-artifact_prefix=$(SAN_DIR)/crashes/$$t- $(SAN_DIR)/corpus/$$t tests/fuzz/corpus/$$t; \
	done

fuzz-smoke: san-build
	@mkdir -p $(SAN_DIR)/crashes
	@$(MAKE) --no-print-directory -j $(JOBS) --output-sync=target $(addprefix fuzz-smoke-,$(FUZZ_TARGETS))

# One smoke run; `fuzz-smoke` runs JOBS of them at a time (each fuzzer uses one core).
$(addprefix fuzz-smoke-,$(FUZZ_TARGETS)): fuzz-smoke-%:
	@t=$*; work=$$(mktemp -d); \
	if $(SAN_DIR)/bin/fuzz_$$t -max_total_time=$(FUZZ_SMOKE_SECONDS) -artifact_prefix=$(SAN_DIR)/crashes/$$t- \
		$$work tests/fuzz/corpus/$$t > $(SAN_DIR)/fuzz-smoke-$$t.log 2>&1; then \
		echo "fuzz smoke: $$t $$(grep -o 'Done [0-9]* runs' $(SAN_DIR)/fuzz-smoke-$$t.log), no crash"; \
		rm -rf $$work; \
	else tail -40 $(SAN_DIR)/fuzz-smoke-$$t.log; rm -rf $$work; echo "fuzz smoke: $$t crashed (input in $(SAN_DIR)/crashes)"; exit 1; fi

clean:
	rm -rf $(BUILD_DIR) $(SAN_DIR) $(BENCH_DIR)
