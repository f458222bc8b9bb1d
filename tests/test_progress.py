"""How the command shows progress records: live bars on a terminal, lines, JSON, nothing."""

import io
import json

import pytest

from montavo.progress import display

RECORDS = [
    {"stage": "narrate", "segment": 0, "segments": 2, "fraction": 0.0},
    {"stage": "narrate", "segment": 1, "segments": 2, "fraction": 0.5},
    {"stage": "narrate", "segment": 2, "segments": 2, "fraction": 1.0},
    {"stage": "narrate", "warning": "segment 2: the narration (5.0 s) is longer than its stretch"},
    {"stage": "render", "fraction": 0.0, "seconds_left": None, "message": "libx264"},
    *({"stage": "render", "fraction": f / 100, "seconds_left": 3.0} for f in range(1, 100, 7)),
    {"stage": "render", "fraction": 1.0, "seconds_left": 0.0},
    {"stage": "done", "message": "/out/FINAL_RECAP.mp4", "fraction": 1.0},
]


class Terminal(io.StringIO):
    def isatty(self) -> bool:
        return True


def shown(mode: str, stream: io.StringIO, quiet: bool = False) -> str:
    with display(mode, quiet=quiet, stream=stream) as show:
        for record in RECORDS:
            show(record)
    return stream.getvalue()


def test_plain_lines_when_not_a_terminal():
    lines = shown("auto", io.StringIO()).splitlines()
    assert lines[:3] == [f"montavo: narration {n}/2" for n in range(3)]
    assert lines[3].startswith("montavo: warning: segment 2:")
    renders = [line for line in lines if "rendering" in line]
    assert renders[0] == "montavo: rendering 0%" and renders[-1] == "montavo: rendering 100%"
    assert len(renders) == 11 and "about 3 s left" in renders[1]


def test_json_lines_carry_every_record():
    assert [json.loads(line) for line in shown("json", Terminal()).splitlines()] == RECORDS


@pytest.mark.parametrize("mode", ["auto", "plain", "json"])
def test_quiet_shows_nothing(mode):
    assert shown(mode, Terminal(), quiet=True) == ""


def test_live_bars_on_a_terminal():
    out = shown("auto", Terminal())
    assert "Narrating 2/2" in out and "Rendering" in out and "100%" in out
    assert "segment 2: the narration (5.0 s)" in out
