"""How the command shows the engine's progress records: a live display on a terminal (rich),
plain lines otherwise, one JSON object per line, or nothing."""

from __future__ import annotations

import contextlib
import json
import sys
from collections.abc import Callable, Iterator
from typing import Any, TextIO

Show = Callable[[dict], None]

STAGE_TITLES = {"fetch": "Fetching", "narrate": "Narrating", "render": "Rendering"}


@contextlib.contextmanager
def display(mode: str = "auto", *, quiet: bool = False, stream: TextIO | None = None
            ) -> Iterator[Show]:  # fmt: skip
    out = stream or sys.stdout
    if quiet:
        yield lambda record: None
    elif mode == "json":
        yield _JSONLines(out)
    elif mode == "plain" or not out.isatty():
        yield _Lines(out)
    else:
        with _Live(out) as live:
            yield live


class _JSONLines:
    def __init__(self, out: TextIO) -> None:
        self.out = out

    def __call__(self, record: dict) -> None:
        self.out.write(json.dumps(record, ensure_ascii=False) + "\n")
        self.out.flush()


class _Lines:
    """One line per step worth reading: each segment spoken, every tenth of a fetch or render."""

    def __init__(self, out: TextIO) -> None:
        self.out = out
        self.shown: dict[str, int] = {}

    def __call__(self, record: dict) -> None:
        stage = record.get("stage", "")
        line = None
        if record.get("warning"):
            line = f"montavo: warning: {record['warning']}"
        elif stage == "narrate" and record.get("segments"):
            line = f"montavo: narration {record['segment']}/{record['segments']}"
        elif stage in ("fetch", "render") and "fraction" in record:
            tenth = int(record["fraction"] * 10)
            if self.shown.get(stage, -1) >= tenth:
                return
            self.shown[stage] = tenth
            line = f"montavo: {STAGE_TITLES[stage].lower()} {tenth * 10}%"
            left = record.get("seconds_left")
            if left and tenth < 10:
                line += f", about {left:.0f} s left"
        if line:
            self.out.write(line + "\n")
            self.out.flush()


class _Live:
    """rich's progress bars, one task per stage as it begins."""

    def __init__(self, out: TextIO) -> None:
        from rich.console import Console
        from rich.progress import (
            BarColumn,
            Progress,
            TaskProgressColumn,
            TextColumn,
            TimeRemainingColumn,
        )

        self.console = Console(file=out)
        self.bars = Progress(
            TextColumn("[bold]{task.description}"),
            BarColumn(),
            TaskProgressColumn(),
            TimeRemainingColumn(),
            console=self.console,
            transient=False,
        )
        self.tasks: dict[str, Any] = {}

    def __enter__(self) -> _Live:
        self.bars.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self.bars.stop()

    def __call__(self, record: dict) -> None:
        stage = record.get("stage", "")
        if record.get("warning"):
            self.console.print(f"[yellow]warning:[/] {record['warning']}", markup=True,
                               highlight=False)  # fmt: skip
            return
        if stage not in STAGE_TITLES:
            return
        title = STAGE_TITLES[stage]
        if stage == "narrate":
            total = record.get("segments") or 1
            done = record.get("segment", 0)
            title = f"{title} {done}/{total}"
        else:
            total, done = 100, round(100 * record.get("fraction", 0.0))
        task = self.tasks.get(stage)
        if task is None:
            task = self.tasks[stage] = self.bars.add_task(title, total=total)
        self.bars.update(task, completed=done, total=total, description=title)
