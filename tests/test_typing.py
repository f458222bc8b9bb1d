"""The typing stubs: they match the real signatures, and mypy checks a host's code with them."""

import ast
import inspect
import subprocess
import sys
from pathlib import Path

import pytest

import montavo

HERE = Path(__file__).parent / "typing"


def stub_functions() -> dict[str, ast.FunctionDef]:
    stub = Path(montavo.__path__[0]) / "montavo.pyi"
    tree = ast.parse(stub.read_text())
    return {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}


def test_stubs_match_the_real_signatures(mm):
    stubs = stub_functions()
    assert sorted(stubs) == sorted(
        ["_download_video", "_generate_tts", "_build_atempo_chain", "run_recap"]
    )
    assert (Path(montavo.__path__[0]) / "py.typed").exists()
    for name, node in stubs.items():
        real = inspect.signature(getattr(mm, name))
        params = list(real.parameters.values())
        assert [a.arg for a in node.args.args] == [p.name for p in params], name
        assert [ast.unparse(a.annotation) for a in node.args.args] == [p.annotation for p in params]
        assert [ast.literal_eval(d) for d in node.args.defaults] == [
            p.default for p in params if p.default is not inspect.Parameter.empty
        ]
        assert ast.unparse(node.returns) == real.return_annotation


def test_the_engine_stubs_name_every_function_with_its_arity():
    # The extension's functions carry no signature of their own: each stub's arity is held
    # against the module by calls with one positional argument too few and one too many, made
    # from a call that works (a parser with keywords checks the values before the count).
    import re

    from test_engine_fuzz import CALLS

    from montavo import _engine

    working = {name: args for name, (args, _, _) in CALLS.items()}
    working |= {"speak": ["Hi.", "en-us"], "render_all": [[["true"]], 1]}
    tree = ast.parse((Path(montavo.__path__[0]) / "_engine.pyi").read_text())
    stubs = {n.name: n for n in tree.body if isinstance(n, ast.FunctionDef)}
    constants = {n.target.id for n in tree.body if isinstance(n, ast.AnnAssign)}
    public = {name for name in dir(_engine) if not name.startswith("_")}
    assert sorted(stubs) == sorted(n for n in public if callable(getattr(_engine, n)))
    assert sorted(constants) == sorted(n for n in public if not callable(getattr(_engine, n)))
    counted = re.compile(r"takes|given|missing|required")
    for name, node in stubs.items():
        positional = [*node.args.posonlyargs, *node.args.args]
        needed = len(positional) - len(node.args.defaults)
        defaults = [None] * needed + [_literal(d) for d in node.args.defaults]
        given = working.get(name, [])
        args = [*given, *defaults[len(given) :]]
        with pytest.raises(TypeError, match=counted):
            getattr(_engine, name)(*args, None)
        if needed:
            with pytest.raises(TypeError, match=counted):
                getattr(_engine, name)(*args[: needed - 1])


def _literal(node: ast.expr) -> object:
    try:
        return ast.literal_eval(node)
    except ValueError:
        return None  # `...`: no literal default


def mypy(path: Path) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--no-error-summary", str(path)],
        capture_output=True, text=True, cwd=HERE, timeout=300,
    )  # fmt: skip


def test_mypy_accepts_good_use_and_reports_misuse():
    good = mypy(HERE / "example.py")
    assert good.returncode == 0, good.stdout
    bad = mypy(HERE / "wrong.py")
    lines = sorted(
        int(line.split(":")[1]) for line in bad.stdout.splitlines() if ": error:" in line
    )
    assert lines == [5, 6, 7, 8], bad.stdout


def test_mypy_checks_hosts_of_the_engine_api():
    good = mypy(HERE / "recap_example.py")
    assert good.returncode == 0, good.stdout
    bad = mypy(HERE / "recap_wrong.py")
    lines = sorted(
        {int(line.split(":")[1]) for line in bad.stdout.splitlines() if ": error:" in line}
    )
    assert lines == [5, 6, 7, 8], bad.stdout
