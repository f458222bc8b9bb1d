"""Loose ends of the native module that no ordinary call shows: how a with-block chains the
exceptions of a failing __exit__, the references it keeps to names, and the checks that keep
its table of functions inside the callable's fixed slots."""

import json
import shutil
import subprocess
import sysconfig
import textwrap
from pathlib import Path

import pytest

from conftest import run_child

NATIVE = Path(__file__).resolve().parent.parent / "native"

# A child interpreter whose builtin open hands one path a scripted context manager. The module
# takes open from the builtins when it is imported, so the stand-in goes in first. Each case
# runs the manager through _generate_tts (whose voice is written in a with-block) and through a
# plain with statement, and reports the __context__ chain of what came out.
WITH_CHILD = r"""
import builtins, json, types

real_open = builtins.open
current = None

def scripted_open(file, *args, **kwargs):
    return current if file == "<manager>" else real_open(file, *args, **kwargs)

builtins.open = scripted_open
import montavo.montavo as mm
builtins.open = real_open

class Response:
    status_code = 200
    def json(self):
        return {"audio_data": "data:audio/mpeg;base64,AAAA"}

mm.requests = types.SimpleNamespace(post=lambda *args, **kwargs: Response())

class E(Exception):
    pass

class Manager:
    def __init__(self, write, exit):
        self._write, self._exit = write, exit
    def __enter__(self):
        return self
    def write(self, data):
        self._write(self)
    def __exit__(self, exc_type, exc_value, tb):
        return self._exit(self, exc_value)

class RaisesOnBool:
    def __init__(self, exc):
        self.exc = exc
    def __bool__(self):
        raise self.exc

def plain(m):
    raise E("A")

def after_b(m):
    # A raised while B is handled: A's context is B.
    try:
        raise m.b
    except E:
        raise E("A")

def after_c_after_b(m):
    try:
        try:
            raise m.b
        except E:
            raise E("C")
    except E:
        raise E("A")

def in_old_cycle(m):
    a, c = E("A"), E("C")
    a.__context__, c.__context__ = c, a
    raise a

def reraise(m, exc):
    raise exc

def raise_b(m, exc):
    raise m.b

CASES = {
    "same": (plain, reraise),
    "same-from-bool": (plain, lambda m, exc: RaisesOnBool(exc)),
    "new": (plain, raise_b),
    "new-in-chain": (after_b, raise_b),
    "new-deep-in-chain": (after_c_after_b, raise_b),
    "old-cycle": (in_old_cycle, raise_b),
}

def fresh(case):
    m = Manager(*CASES[case])
    m.b = E("B")
    return m

def chain(exc):
    out, seen = [], []
    while exc is not None:
        if any(exc is s for s in seen):
            out.append("back to " + exc.args[0])
            break
        seen.append(exc)
        out.append(exc.args[0])
        exc = exc.__context__
    return out

def native(case):
    global current
    current = fresh(case)
    try:
        mm._generate_tts("Hi.", "<manager>", "en-us")
    except E as exc:
        return chain(exc)

def python(case):
    with fresh(case) as f:
        f.write(b"\0\0\0")

def with_statement(case):
    try:
        python(case)
    except E as exc:
        return chain(exc)

print(json.dumps({case: [native(case), with_statement(case)] for case in CASES}))
"""


@pytest.fixture(scope="module")
def chains():
    done = run_child(WITH_CHILD)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.mark.parametrize(
    "case, expected",
    [
        # __exit__ raises the very exception it was given: it is not its own context.
        ("same", ["A"]),
        ("same-from-bool", ["A"]),
        ("new", ["B", "A"]),
        # B is already in A's chain: the link to it is cut rather than closed into a cycle.
        ("new-in-chain", ["B", "A"]),
        ("new-deep-in-chain", ["B", "A", "C"]),
        # A cycle that was there before is left alone, and the walk along it ends.
        ("old-cycle", ["B", "A", "C", "back to A"]),
    ],
)
def test_a_failing_exit_chains_like_the_with_statement(chains, case, expected):
    native, with_statement = chains[case]
    assert with_statement == expected
    assert native == expected


# Names the module interns for its parameters and holds nowhere else.
RECAP_NAMES = ["youtube_url", "segments_file", "speed_factor", "tts_voice", "output_dir"]


def test_a_function_gives_back_the_names_it_holds():
    # Interned before the import, so the module's names are these objects; mortal on 3.13 (as
    # sys.intern makes them), so their counts show every reference the module keeps.
    code = f"""
    import gc, json, sys
    names = [sys.intern("".join(n)) for n in {RECAP_NAMES!r}]
    before = [sys.getrefcount(n) for n in names]
    import montavo.montavo as mm
    held = [sys.getrefcount(n) for n in names]
    del mm.run_recap
    gc.collect()
    print(json.dumps([before, held, [sys.getrefcount(n) for n in names]]))
    """
    done = run_child(textwrap.dedent(code))
    assert done.returncode == 0, done.stderr
    before, held, after = json.loads(done.stdout)
    if any(count > 1 << 30 for count in before):
        pytest.skip("this interpreter makes interned names immortal")
    assert all(h > b for h, b in zip(held, before, strict=True))
    assert after == before


def compile_module_table(edit) -> subprocess.CompletedProcess:
    """Compiles native/module.cpp, with one change to its table, for syntax and checks only."""
    source = (NATIVE / "module.cpp").read_text()
    old, new = edit
    assert source.count(old) == 1, f"module.cpp no longer has {old!r}"
    source = source.replace(old, new)
    compiler = shutil.which("g++") or shutil.which("c++")
    if compiler is None:
        pytest.fail("no C++ compiler on PATH (run `make test`)")
    argv = [
        compiler, "-std=c++20", "-fsyntax-only", "-x", "c++", "-",
        f"-I{NATIVE}", f"-I{sysconfig.get_paths()['include']}",
    ]  # fmt: skip
    return subprocess.run(argv, input=source, capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize(
    "edit",
    [
        # A sixth parameter: the callable binds into five slots.
        (
            '{"output_dir", Kind::Text, 0}}',
            '{"output_dir", Kind::Text, 0}, {"extra", Kind::Text, 0}}',
        ),
        # A second real parameter: the callable converts into one.
        ('{"tts_voice", Kind::Text, 0}', '{"tts_voice", Kind::Real, 117}'),
    ],
    ids=["six-parameters", "two-reals"],
)
def test_a_table_the_callable_cannot_hold_does_not_compile(edit):
    done = compile_module_table(edit)
    assert done.returncode != 0
    assert "does not fit the callable's slots" in done.stderr, done.stderr
