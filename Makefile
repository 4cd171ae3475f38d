# One-line entry points. Each installs what is missing, builds and runs.
PRESET ?= release
JOBS ?= $(shell nproc)

.PHONY: deps build test demo bench quality clean format vnc-demo soak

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

quality: PRESET = release
quality: build
	./build/release/bench/kqdrawing-quality

# The demo shows in a window when an X display answers, otherwise it runs headless for a few
# seconds and leaves its last picture in demo.png. DEMO_ARGS passes options through.
demo: deps
	cmake --preset $(PRESET) >/dev/null
	cmake --build --preset $(PRESET) -j $(JOBS) --target kqdrawing-demo kqdrawing-render
	@if [ -n "$$DISPLAY" ] && xdpyinfo >/dev/null 2>&1; then \
		./build/$(PRESET)/bin/kqdrawing-demo $(DEMO_ARGS); \
	else \
		echo "no X display answers: running the demo headless for 5 seconds"; \
		./build/$(PRESET)/bin/kqdrawing-demo --headless --seconds 5 --snapshot demo.png $(DEMO_ARGS); \
	fi

# The VNC viewer on a private Xvnc that shows an xterm and a clock; the server is stopped afterwards.
# VNC_ARGS passes options to the viewer.
vnc-demo: deps
	cmake --preset $(PRESET) >/dev/null
	cmake --build --preset $(PRESET) -j $(JOBS) --target kqdrawing-vnc
	@bash scripts/vnc-demo.sh ./build/$(PRESET)/bin/kqdrawing-vnc $(VNC_ARGS)

# The demo's parts headless at 3840x2160 for SOAK_SECONDS (default 600), failing on growth of
# memory, descriptors or threads after the first minute or on a picture a full redraw would not
# give; the samples go to build/soak-samples.csv.
SOAK_SECONDS ?= 600
soak: PRESET = release
soak: deps
	cmake --preset $(PRESET) >/dev/null
	cmake --build --preset $(PRESET) -j $(JOBS) --target kqdrawing-soak
	./build/$(PRESET)/bin/kqdrawing-soak --seconds $(SOAK_SECONDS) --samples build/soak-samples.csv $(SOAK_ARGS)

clean:
	rm -rf build

format:
	clang-format -i $$(git ls-files '*.h' '*.cpp')

# Installs the libraries, headers, resources, package files and tools under PREFIX; `package`
# builds the Debian package into build/$(PRESET).
PREFIX ?= /usr/local
.PHONY: install package
install: build
	cmake --install build/$(PRESET) --prefix $(PREFIX)

package: build
	cmake --build build/$(PRESET) --target package
