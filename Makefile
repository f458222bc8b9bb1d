# The front door: `make demo` runs the main job, `make test` the whole test suite. Each target
# sets the machine up first (Debian packages, .venv, the package), so both work from nothing.
SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
STAMP := $(VENV)/.montavo-installed
SOURCES := $(shell find native src -type f -not -name '*.pyc') pyproject.toml CMakeLists.txt scripts/bootstrap.sh

.PHONY: setup test test-asan lint bench demo clean

setup: $(STAMP)

$(STAMP): $(SOURCES)
	bash scripts/bootstrap.sh
	touch $@

test: setup
	$(PY) -m pytest -n auto -m "not serial"
	$(PY) -m pytest -m serial

# The suite again, against the extension built with AddressSanitizer and UBSan.
test-asan: setup
	bash scripts/test-asan.sh

lint: setup
	clang-format --dry-run --Werror native/*.cpp native/*.hpp native/engine/*.cpp native/engine/*.hpp
	$(VENV)/bin/ruff check src tests benchmarks
	$(VENV)/bin/ruff format --check src tests benchmarks

bench: setup
	$(PY) benchmarks/boundary.py
	$(PY) benchmarks/pipeline.py
	$(PY) benchmarks/services_load.py
	$(PY) benchmarks/engine.py
	$(PY) benchmarks/parallel.py
	$(PY) benchmarks/creator.py
	$(PY) benchmarks/words.py
	$(PY) benchmarks/framing.py
	$(PY) benchmarks/jobs.py
	$(PY) benchmarks/studio.py
	$(PY) benchmarks/voices.py

demo: setup
	$(VENV)/bin/montavo demo --out demo-output

clean:
	rm -rf build $(VENV) .venv-asan .pytest_cache .ruff_cache
