#!/usr/bin/env bash
# The whole test suite against a build of the extension with AddressSanitizer and
# UndefinedBehaviorSanitizer, in a virtual environment of its own (.venv-asan).
set -euo pipefail
cd "$(dirname "$0")/.."

VENV=.venv-asan
[ -x .venv/bin/python ] || { echo "test-asan: run make setup first" >&2; exit 1; }
if [ ! -x "$VENV/bin/python" ]; then
  # The same interpreter as the main environment.
  base=$(.venv/bin/python -c 'import sys; print(sys._base_executable)')
  "$base" -m venv "$VENV"
  "$VENV/bin/python" -m pip install -q --upgrade pip >/dev/null 2>&1 || true
fi
echo "test-asan: building the extension with -fsanitize=address,undefined"
"$VENV/bin/python" -m pip install -q \
  -Ccmake.define.MONTAVO_SANITIZE=address,undefined -Cbuild-dir=build/asan ".[test,youtube]"

# The interpreter is not built with the sanitizers, so their runtime goes first; libstdc++ with
# it, or ASan cannot find the C++ throw it intercepts. The interpreter's own allocations are
# not ours to check for leaks.
preload="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:detect_stack_use_after_return=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The job, studio and job-settings tests are left out: their jobs run in Python processes that
# multiprocessing starts without the preload, so they cannot load the sanitized extensions.
# None of these packages has native code; the extensions they drive are run by every other test.
skip=(--ignore=tests/test_jobs.py --ignore=tests/test_studio.py --ignore=tests/test_studio_editor.py
      --ignore=tests/test_trust.py)
LD_PRELOAD="$preload" "$VENV/bin/python" -m pytest -p no:cacheprovider -n auto -m "not serial" \
  "${skip[@]}" "$@"
LD_PRELOAD="$preload" "$VENV/bin/python" -m pytest -p no:cacheprovider -m serial "${skip[@]}" "$@"
