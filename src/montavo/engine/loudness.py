"""The recap's loudness: the gain (and where needed the limiting) that brings its mix to a
target in LUFS under a true-peak ceiling, found by measuring the sound alone with ffmpeg's
EBU R128 meter. Only the sound's level changes; nothing else is planned again."""

from __future__ import annotations

import dataclasses
import math
import re
import threading

from .. import _engine
from ..errors import RenderError
from .commands import Run
from .plan import Level, Plan
from .report import Reporter

# The most the limiter may take off the loudest peaks: about the depth of the ducking, past
# which what lies under the voice would come up to it.
_MOST_LIMITING = 15.0
# Measurements of the limited sound at most: the search needs three or four.
_LIMITED_TRIES = 6


def find_level(plan: Plan, report: Reporter, stop: threading.Event | None = None) -> Level | None:
    """The gain that brings the mix to ``target`` LUFS, found by rendering the sound alone (the
    picture is not touched) and measuring it with ffmpeg's EBU R128 meter. Where the true peaks
    leave room, the gain alone does it. Otherwise a limiter holds them under -1 dBTP and the
    gain is searched for by measuring the limited sound again: what the limiter takes grows
    with the gain, and the meter's gate lets in quieter parts as they come up, so no single
    correction hits. A target out of reach even with the most limiting allowed is said, with
    the level reached. The mix is made once, as floats, and measured at each gain tried.
    ``stop``, once set, ends the work within a tenth of a second (for work in another thread,
    which signals do not reach)."""
    assert plan.level is not None
    report({"stage": "render", "fraction": 0.0, "message": "measuring loudness"})
    _engine.render(plan.premix_run().write(), plan.duration, check=lambda: check(stop))
    level = plan.level
    target, ceiling = level.target, level.true_peak
    loudness, peak = _loudness_of(plan.measure_run(level), stop)
    if not math.isfinite(loudness) or loudness < -70:
        return None  # silence: nothing to bring up
    gain = target - loudness
    headroom = ceiling - peak
    if gain <= headroom:
        return dataclasses.replace(level, gain=gain, limit=False)

    def limited(g: float) -> float:
        # The loudness alone: the limiter holds the peaks, and the true peak costs the most.
        limited = dataclasses.replace(level, gain=g, limit=True, peak=False)
        found, _ = _loudness_of(plan.measure_run(limited), stop, peak=False)
        return found

    top = headroom + _MOST_LIMITING
    # Below the target: where the limiter starts (as gain alone would have it), then each gain
    # measured short of it; above: the first gain measured past it.
    below, above = (headroom, loudness + headroom), None
    last = below
    g = min(gain, top)
    best: tuple[float, float] | None = None
    for _ in range(_LIMITED_TRIES):
        found = limited(g)
        if best is None or abs(found - target) < abs(best[1] - target):
            best = (g, found)
        if abs(found - target) <= 0.1:
            break
        if found < target:
            if g >= top:
                break
            last, below = below, (g, found)
        else:
            above = (g, found)
        if above is None:
            # On from the last two below it, as the loudness rose between them.
            slope = (below[1] - last[1]) / (below[0] - last[0]) if below[0] > last[0] else 1.0
            g = min(top, below[0] + (target - below[1]) / min(1.0, max(0.1, slope)))
        else:
            if above[0] - below[0] < 0.05:
                break  # a step of the gate: no gain between them lands nearer
            share = (target - below[1]) / (above[1] - below[1])
            g = below[0] + min(0.9, max(0.1, share)) * (above[0] - below[0])
    assert best is not None
    gain, reached = best
    if abs(reached - target) > 0.5:
        if reached < target and gain >= top:
            report.warn(
                f"loudness: {target:g} LUFS is out of reach under the {ceiling:g} dBTP ceiling; "
                f"the recap is at {reached:.1f} LUFS, {target - reached:.1f} LU under it",
                "render",
            )
        else:
            report.warn(
                f"loudness: the nearest to {target:g} LUFS is {reached:.1f} LUFS, "
                f"{abs(target - reached):.1f} LU from it",
                "render",
            )
    return dataclasses.replace(level, gain=gain, limit=True)


class Stopped(Exception):
    """The render the loudness was measured for is over."""


def check(stop: threading.Event | None) -> None:
    if stop is not None and stop.is_set():
        raise Stopped


def _loudness_of(run: Run, stop: threading.Event | None, peak: bool = True
                 ) -> tuple[float, float]:  # fmt: skip
    status, _, err, _ = _engine.run(run.write(), timeout=600, check=lambda: check(stop))
    if status != 0:
        raise RenderError(f"ffmpeg could not measure the loudness: {err.strip()[-300:]}")
    # The meter's summary comes last: its integrated loudness, then its true peak.
    found = re.findall(r"^\s*I:\s*(-?[\d.]+|-inf) LUFS", err, re.M)
    peaks = re.findall(r"^\s*Peak:\s*(-?[\d.]+|-inf) dBFS", err, re.M)
    if not found or (peak and not peaks):
        raise RenderError("ffmpeg's loudness meter gave no summary")
    return float(found[-1]), float(peaks[-1]) if peaks else math.nan


# A bed quieter than this is silence: no gain brings it under the voice.
SILENT_LUFS = -70.0


def integrated(run: Run, stop: threading.Event | None = None) -> float:
    """The integrated loudness a loudness run measures (LUFS; -inf for silence)."""
    return _loudness_of(run, stop, peak=False)[0]


def under(voice: float, bed: float, lu: float) -> float | None:
    """The gain (dB) that sets a bed of loudness ``bed`` ``lu`` LU under a voice of loudness
    ``voice``; None for a silent bed."""
    if not bed > SILENT_LUFS or not voice > SILENT_LUFS:
        return None
    return max(-60.0, min(40.0, voice - lu - bed))
