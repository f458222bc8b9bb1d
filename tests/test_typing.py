"""The typing stubs: they match the real signatures, and mypy checks a host's code with them."""

import ast
import inspect
import subprocess
import sys
from pathlib import Path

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
