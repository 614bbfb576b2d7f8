# The README's commands. Every target sets up what it needs on a fresh machine:
# a Python 3.13 virtual environment with the pinned dependency set, then the
# extension built and installed into it.

VENV    := .venv
PY      := $(VENV)/bin/python
PIP     := $(PY) -m pip
STAMP   := $(VENV)/.installed-deps
EXTRAS  := fastapi,langchain,httpx,requests,llm
# Build directory kept between runs so `make test` rebuilds incrementally.
SKBUILD := -Cbuild-dir=build/wheel
# Warnings fail the build under `make test`, the target CI runs. Every other
# build passes OFF, so the setting never lingers in the kept build directory.
WERROR  := OFF

.PHONY: all setup build test demo bench dev devtest sanitize lint lint-python lint-cpp clean

all: test

$(PY):
	"$$(tools/find-python313)" -m venv $(VENV)

$(STAMP): $(PY) constraints.txt requirements-dev.txt platform/corvane-core/pyproject.toml
	$(PIP) install -q -c constraints.txt -r requirements-dev.txt
	$(PIP) install -q -c constraints.txt ./platform/corvane-core
	touch $@

setup: $(STAMP)

# Builds the wheel's extension with CMake and installs it with the runtime
# dependencies and every extra, all pinned by constraints.txt.
build: $(STAMP)
	$(PIP) install -q --no-build-isolation -c constraints.txt $(SKBUILD) \
	    -Ccmake.define.VISTREL_WERROR=$(WERROR) ".[$(EXTRAS)]"

test: WERROR := ON
test: build
	$(PY) -m pytest

demo: build
	$(PY) examples/demo.py

# Every benchmark of bench/, one after the other, each printing its ratios.
bench: build
	set -e; for b in bench/bench_*.py; do $(PY) $$b; done

# Fast edit-compile loop: an incremental CMake build in build/dev, tested in
# place (PYTHONPATH puts it ahead of the installed copy).
dev: $(STAMP)
	$(VENV)/bin/cmake -S . -B build/dev -G Ninja -DPython_EXECUTABLE=$(abspath $(PY)) \
	    -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) >/dev/null
	$(VENV)/bin/cmake --build build/dev

devtest: dev
	PYTHONPATH=build/dev $(PY) -m pytest $(ARGS)

# Style checks: ruff on the Python of tests, benchmarks, the demo and tools
# (configured in pyproject.toml), clang-format on the C++ of src/.
lint: lint-python lint-cpp

lint-python: $(STAMP)
	$(VENV)/bin/ruff check

lint-cpp: $(STAMP)
	CLANG_FORMAT=$(VENV)/bin/clang-format tools/check-format

# The suite against a test build with AddressSanitizer and UndefinedBehavior-
# Sanitizer (build/sanitize, never installed). The interpreter itself is not
# instrumented, so the sanitizer runtimes are preloaded; Python allocates with
# malloc so its objects are watched too. Any report aborts the process: a test's
# fresh interpreter dies on a signal, pytest's own process ends the run.
# Instrumented frames are larger, so the deep-nesting tests get a larger stack.
SAN_CXX  := g++
SAN_ENV  := VISTREL_SANITIZER=1 PYTHONPATH=build/sanitize PYTHONMALLOC=malloc \
	LD_PRELOAD="$$($(SAN_CXX) -print-file-name=libasan.so) $$($(SAN_CXX) -print-file-name=libubsan.so)" \
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:allow_user_segv_handler=0:check_initialization_order=1:suppressions=$(abspath tools/asan.supp) \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:abort_on_error=1

sanitize: $(STAMP)
	$(VENV)/bin/cmake -S . -B build/sanitize -G Ninja -DPython_EXECUTABLE=$(abspath $(PY)) \
	    -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) -DCMAKE_CXX_COMPILER=$(SAN_CXX) \
	    -DVISTREL_SANITIZE=ON >/dev/null
	$(VENV)/bin/cmake --build build/sanitize
	ulimit -s 65536 && $(SAN_ENV) $(PY) -m pytest --capture=sys $(ARGS)

clean:
	rm -rf build dist $(VENV)
