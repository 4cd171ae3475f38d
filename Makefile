# One-line entry points. Each installs what is missing, builds and runs.
PRESET ?= release
JOBS ?= $(shell nproc)

.PHONY: deps build test demo bench clean format

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake --preset $(PRESET) >/dev/null
	cmake --build --preset $(PRESET) -j $(JOBS)

test: build
	ctest --preset $(PRESET) -j $(JOBS)

bench: PRESET = release
bench: build
	@if [ -x build/release/bench/kqdrawing-bench ]; then ./build/release/bench/kqdrawing-bench; \
	else echo "no benchmarks yet"; fi

demo:
	@echo "the demo arrives with the example host"

clean:
	rm -rf build

format:
	clang-format -i $$(git ls-files '*.h' '*.cpp')
