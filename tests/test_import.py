"""Rules that concern the whole process: each runs in a fresh interpreter."""

import textwrap

import pytest

from conftest import run_child

# Hides an installed package from the import system, as if it were not installed.
HIDE = """
import sys
class Hide:
    def __init__(self, name): self.name = name
    def find_spec(self, name, path=None, target=None):
        if name == self.name or name.startswith(self.name + "."):
            raise ModuleNotFoundError(f"No module named {name!r}", name=name)
"""


def child(code: str) -> str:
    done = run_child(textwrap.dedent(code))
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_missing_requests_fails_the_import_and_a_later_import_succeeds():
    out = child(
        HIDE
        + """
import traceback
hider = Hide("requests")
sys.meta_path.insert(0, hider)
try:
    import montavo.montavo
except ModuleNotFoundError as exc:
    print(exc)
    print([(f.f_code.co_name, f.f_code.co_filename, n) for f, n in traceback.walk_tb(exc.__traceback__)
           if f.f_code.co_filename == "montavo/montavo"])
print("montavo.montavo" in sys.modules)
sys.meta_path.remove(hider)
import montavo.montavo as m
print(m._build_atempo_chain(3.0))
"""
    )
    assert out.splitlines() == [
        "No module named 'requests'",
        "[('init montavo.montavo', 'montavo/montavo', 15)]",
        "False",
        "atempo=2.0,atempo=1.5000",
    ]


def test_a_missing_builtin_fails_the_import_at_line_1():
    out = child(
        """
import builtins, traceback
saved = builtins.enumerate
del builtins.enumerate
try:
    import montavo.montavo
except NameError as exc:
    print(exc, [n for f, n in traceback.walk_tb(exc.__traceback__)
                if f.f_code.co_name == "init montavo.montavo"])
builtins.enumerate = saved
import montavo.montavo
print("ok")
"""
    )
    assert out.splitlines() == ["name 'enumerate' is not defined [1]", "ok"]


def test_reimport_and_reload_give_the_same_module_and_repeat_nothing():
    out = child(
        """
import importlib, sys
import montavo.montavo as first
first.marker = 1
del sys.modules["montavo.montavo"]
import montavo.montavo as second
print(second is first, second.marker)
third = importlib.reload(second)
print(third is first, list(vars(third)).count("json"))
"""
    )
    assert out.splitlines() == ["True 1", "True 1"]


def test_another_module_object_is_refused():
    out = child(
        """
import importlib.util, sys
import montavo
path = next(p for p in __import__("glob").glob(montavo.__path__[0] + "/montavo*.so"))
spec_a = importlib.util.spec_from_file_location("montavo.montavo", path)
spec_b = importlib.util.spec_from_file_location("montavo.montavo", path)
a = importlib.util.module_from_spec(spec_a)
b = importlib.util.module_from_spec(spec_b)
print(a is b)
spec_b.loader.exec_module(b)
try:
    spec_a.loader.exec_module(a)
except RuntimeError as exc:
    print(exc)
"""
    )
    assert out.splitlines() == [
        "False",
        "Module 'montavo' has already been imported. Re-initialisation is not supported.",
    ]


def test_loaded_under_another_name_it_registers_its_own_name():
    out = child(
        """
import importlib.util, sys, glob
import montavo
path = glob.glob(montavo.__path__[0] + "/montavo*.so")[0]
spec = importlib.util.spec_from_file_location("montavo", path)
m = importlib.util.module_from_spec(spec)
spec.loader.exec_module(m)
print(sys.modules["montavo.montavo"] is m, m.__name__)
"""
    )
    assert out.splitlines() == ["True montavo"]


def test_a_second_interpreter_is_refused():
    _interpreters = pytest.importorskip("_interpreters")
    del _interpreters
    out = child(
        """
import _interpreters
import montavo.montavo
interp = _interpreters.create()
err = _interpreters.exec(interp, "import montavo.montavo")
print(err.type.__name__, err.msg)
"""
    )
    assert out.splitlines() == [
        "ImportError Interpreter change detected - this module can only be loaded into one "
        "interpreter per process."
    ]


def test_warnings_as_errors_do_not_affect_a_matching_interpreter():
    child("import warnings; warnings.simplefilter('error'); import montavo.montavo")


def test_a_failed_import_under_another_name_leaves_no_entry_behind():
    out = child(
        HIDE
        + """
import glob, importlib.util
import montavo
path = glob.glob(montavo.__path__[0] + "/montavo*.so")[0]
hider = Hide("requests")
sys.meta_path.insert(0, hider)
spec = importlib.util.spec_from_file_location("montavo", path)
m = importlib.util.module_from_spec(spec)
try:
    spec.loader.exec_module(m)
except ModuleNotFoundError:
    print("failed")
print("montavo.montavo" in sys.modules)
sys.meta_path.remove(hider)
import montavo.montavo as again
print(again is not m, hasattr(again, "run_recap"))
"""
    )
    assert out.splitlines() == ["failed", "False", "True True"]
