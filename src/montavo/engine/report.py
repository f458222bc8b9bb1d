"""Progress records, as the command, the jobs and the studio each receive them."""

from __future__ import annotations

import logging
from collections.abc import Callable
from typing import Literal, TypedDict

log = logging.getLogger("montavo")

Stage = Literal["fetch", "narrate", "render", "publish", "done"]


class Progress(TypedDict, total=False):
    """One progress record. ``stage`` is always there; the rest where it applies."""

    stage: Stage
    segment: int  # 1-based, narrate
    segments: int
    fraction: float  # 0..1 of the stage (fetch, render, publish)
    seconds_left: float | None  # render: estimated from its pace so far
    message: str  # what the stage is doing: the URL fetched, the encoder, the result's path
    warning: str  # something the creator should know, such as a narration that overflows
    duration: float  # render: the result's planned length in seconds


ProgressCallback = Callable[[Progress], None]


class Reporter:
    """Hands progress records to the caller's callback; the engine's own failures in it are the
    caller's, so they pass through. A reporter ``held`` for work in another thread drops its
    progress and keeps its warnings until ``release`` says them in the caller's thread."""

    def __init__(self, callback: ProgressCallback | None, *, held: bool = False) -> None:
        self.callback = callback
        self.held = held
        self.kept: list[tuple[Stage, str]] = []
        self._last_fetch = -1.0

    def __call__(self, record: Progress) -> None:
        if self.callback is not None and not self.held:
            self.callback(record)

    def fetch(self, fraction: float) -> None:
        if fraction >= 1.0 or fraction - self._last_fetch >= 0.01:
            self._last_fetch = fraction
            self({"stage": "fetch", "fraction": min(fraction, 1.0)})

    def warn(self, text: str, stage: Stage) -> None:
        """Something the creator should know, with the stage that found it."""
        if self.held:
            self.kept.append((stage, text))
            return
        log.info("%s", text)
        self({"stage": stage, "warning": text})

    def holding(self) -> Reporter:
        """A reporter for work in another thread."""
        return Reporter(self.callback, held=True)

    def release(self, other: Reporter) -> None:
        """The warnings ``other`` kept, said now."""
        for stage, text in other.kept:
            self.warn(text, stage)
        other.kept = []
