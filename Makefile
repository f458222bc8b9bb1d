# The front door: `make demo` runs the main job, `make test` the whole test suite. Each target
# sets the machine up first (Debian packages, .venv, the package), so both work from nothing.
SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
STAMP := $(VENV)/.montavo-installed
SOURCES := $(shell find native src -type f -not -name '*.pyc') pyproject.toml CMakeLists.txt scripts/bootstrap.sh

.PHONY: setup test lint bench demo clean

setup: $(STAMP)

$(STAMP): $(SOURCES)
	bash scripts/bootstrap.sh
	touch $@

test: setup
	$(PY) -m pytest

lint: setup
	clang-format --dry-run --Werror native/*.cpp native/*.hpp
	$(VENV)/bin/ruff check src tests benchmarks
	$(VENV)/bin/ruff format --check src tests benchmarks

bench: setup
	$(PY) benchmarks/boundary.py
	$(PY) benchmarks/pipeline.py

demo: setup
	$(VENV)/bin/montavo demo --out demo-output

clean:
	rm -rf build $(VENV) .pytest_cache .ruff_cache
