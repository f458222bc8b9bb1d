"""The README's Python examples run as written, in a folder holding what they name."""

import json
import re
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import make_video, need_programs, probe, python_env

README = Path(__file__).parent.parent / "README.md"


def python_examples() -> list[str]:
    section = README.read_text().split("## Using it from Python", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"```python\n(.*?)```", section, re.S)


@pytest.mark.parametrize("index", [0, 1], ids=["engine", "compatibility module"])
def test_readme_python_example_runs_as_written(tmp_path, index):
    need_programs("ffmpeg", "ffprobe", "wget", "espeak-ng")
    examples = python_examples()
    assert len(examples) == 2
    (tmp_path / "videos").mkdir()
    make_video(tmp_path / "videos" / "film.mp4")
    segments = [{"start": "0", "end": "2", "voiceover": "As the README says."}]
    (tmp_path / "segments.json").write_text(json.dumps(segments))
    # A sanitizer preload stays with this interpreter, not the programs the example starts.
    code = "import os; os.environ.pop('LD_PRELOAD', None)\n" + examples[index]
    done = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=python_env(),
                          capture_output=True, text=True, timeout=180)  # fmt: skip
    assert done.returncode == 0, done.stderr
    video = probe(tmp_path / "out" / "FINAL_RECAP.mp4")["streams"]["video"]
    assert (video["width"], video["height"]) == (1080, 1920)
