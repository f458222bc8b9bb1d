"""What the studio's timeline shows of a video: a strip of thumbnails, the sound's peaks, and
where the shots change and the sound falls silent.

Every function here runs ffmpeg on ``video``, which must be a file that passed the one media
check (``montavo.engine.probe``); each input is limited to the media demuxers besides, as the
engine's one builder of command lines limits them.
"""

from __future__ import annotations

import array
import math
import os
import re
import subprocess
import sys
import threading
from collections.abc import Iterator
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from .. import _engine
from ..errors import RenderError

THUMB_HEIGHT = 72
MAX_THUMBS = 120
PEAKS_PER_SECOND = 50
MAX_PEAKS = 20_000
SOUND_RATE = 8000  # samples a second the peaks are read at
RUNS_PER_PEAK = 8  # runs of samples kept for each peak: their bounds stray by an eighth at most
CHUNK = 1 << 16
FFMPEG_TIMEOUT = 600.0  # seconds, as for every other analysis
# scdet's score (0 to 100) past which a frame starts a new shot.
SCENE_THRESHOLD = 12.0
# Seconds of a video in each part read at once, at least: each part decodes from the keyframe
# before its start, so more parts cost more; and a part's decoding threads, as many as cost
# less than another part's keyframe would.
PART_SECONDS = 4.0
PART_THREADS = 2
LEAD = 0.5  # seconds read before a part's start, for the scene detection to compare
SILENCE_NOISE = "-35dB"
SILENCE_LENGTH = 0.6

_SCENE = re.compile(r"lavfi\.scd\.time:\s*(-?[0-9.]+)")
_FIRST_FRAME = re.compile(r"Parsed_showinfo.*\bn:\s*0\s+pts:\s*\S+\s+pts_time:(-?[0-9.]+)")
_SILENCE_START = re.compile(r"silence_start:\s*(-?[0-9.]+)")
_SILENCE_END = re.compile(r"silence_end:\s*(-?[0-9.]+)")


def _ffmpeg(video: Path, args: list[str], what: str, ffmpeg: str, loglevel: str = "error") -> str:
    from ..engine.commands import media_input

    at = args.index("-i")
    argv = [ffmpeg, "-nostdin", "-hide_banner", "-loglevel", loglevel, "-y",
            *media_input(video, args[:at]), *args[at + 1 :]]  # fmt: skip
    status, _, err, timed_out = _engine.run(argv, timeout=600)
    if status != 0 or timed_out:
        last = err.strip().splitlines()[-1] if err.strip() else f"exit status {status}"
        raise RenderError(f"ffmpeg could not {what} of {video.name}: {last}")
    return err


def read_video(video: Path, duration: float, dest: Path | None = None,
               threshold: float | None = SCENE_THRESHOLD, ffmpeg: str = "ffmpeg",
               parts: int | None = None) -> tuple[dict | None, list[float]]:  # fmt: skip
    """One read of the video for both what the timeline shows of its pictures: the sprite of
    thumbnails (written to ``dest`` as JPEG; left out without one) and the times (in seconds)
    where a new shot starts (by ffmpeg's scene detection; left out without a ``threshold``).

    A decode is mostly one core's work, so the video is read in parts at once, each from a
    little before its start so that a cut on its first frame is seen. Each part makes the
    thumbnails of its own whole number of them, and the parts' strips are joined. Frames are
    compared small: a cut changes the whole picture."""
    count = max(1, min(MAX_THUMBS, round(duration)))
    every = duration / count
    width = round(THUMB_HEIGHT * 16 / 9)
    cores = os.cpu_count() or 1
    if parts is None:
        parts = max(1, min(cores // PART_THREADS, math.ceil(duration / PART_SECONDS)))
    parts = max(1, min(parts, count))
    firsts = [count * k // parts for k in range(parts + 1)]
    bounds = [first * every for first in firsts]
    bounds[-1] = duration
    # The parts' threads fill the cores, no more: each thread holds frames of its own.
    threads = max(1, cores // parts)

    def run(k: int, since: float) -> tuple[str, float | None]:
        a, b = firsts[k], firsts[k + 1]
        # Without -copyts the times start at the seek, whatever the file's own start time.
        seek = ["-ss", f"{since:.6f}", "-t", f"{bounds[k + 1] - since:.6f}"] if parts > 1 else []
        # The first frame's time, told by showinfo: where the seek has really taken the read.
        branches, outputs = ["trim=end_frame=1,showinfo"], [["-f", "null", "-"]]
        if threshold is not None:
            branches.append(f"scale=192:-2:flags=fast_bilinear,scdet=threshold={threshold}")
            outputs.append(["-f", "null", "-"])
        if dest is not None:
            out = strip_of(k)
            lead = bounds[k] - since
            # From the part's first thumbnail's time, the fps filter picks the same frames as
            # one pass from the start would.
            skip = f"trim=start={lead:.6f},setpts=PTS-{lead:.6f}/TB," if lead else ""
            branches.append(
                f"{skip}fps={count}/{duration:.6f},scale={width}:{THUMB_HEIGHT}:"
                "force_original_aspect_ratio=decrease:flags=fast_bilinear,"
                f"pad={width}:{THUMB_HEIGHT}:-1:-1,tile={b - a}x1"
            )
            codec = ["-c:v", "png"] if parts > 1 else ["-q:v", "5", "-c:v", "mjpeg"]
            outputs.append(["-frames:v", "1", *codec, "-f", "image2", str(out)])
        n = len(branches)
        graph = f"[0:v:0]split={n}{''.join(f'[i{i}]' for i in range(n))};" + ";".join(
            f"[i{i}]{branch}[o{i}]" for i, branch in enumerate(branches)
        )
        mapped = [arg for i, o in enumerate(outputs) for arg in ("-map", f"[o{i}]", *o)]
        err = _ffmpeg(
            video,
            ["-nostats", *seek, "-skip_loop_filter", "all", "-threads", str(threads), "-i",
             "-filter_complex", graph, *mapped],
            "read the pictures", ffmpeg, loglevel="info",
        )  # fmt: skip
        first = _FIRST_FRAME.search(err)
        return err, since + float(first.group(1)) if first else None

    def strip_of(k: int) -> Path:
        assert dest is not None
        return dest.with_name(f"{dest.stem}-{k}.png") if parts > 1 else dest

    def part(k: int) -> list[float]:
        lead = LEAD
        while True:
            since = max(0.0, bounds[k] - lead) if k else 0.0
            err, first = run(k, since)
            # A seek may land past the keyframe asked for (a file without an index, read by
            # searching), or a slow video have no frame in the lead: read from further back.
            if not since or (first is not None and first <= bounds[k] - lead / 2):
                break
            lead *= 4
        if dest is not None and not strip_of(k).is_file():
            raise RenderError(f"ffmpeg made no thumbnails of {video.name}")
        found = (since + float(t) for t in _SCENE.findall(err))
        last = k == parts - 1
        return [t for t in found if t > 0 and bounds[k] <= t and (last or t < bounds[k + 1])]

    with ThreadPoolExecutor(parts) as pool:
        made = list(pool.map(part, range(parts)))
    cuts = sorted({round(t, 6) for found in made for t in found})
    if dest is None:
        return None, cuts
    if parts > 1:
        strips = [strip_of(k) for k in range(parts)]
        try:
            _join(strips, dest, ffmpeg)
        finally:
            for strip in strips:
                strip.unlink(missing_ok=True)
    if not dest.is_file():
        raise RenderError(f"ffmpeg made no thumbnails of {video.name}")
    return {"count": count, "every": every, "width": width, "height": THUMB_HEIGHT}, cuts


def shot_changes(video: Path, duration: float, ffmpeg: str = "ffmpeg",
                 threshold: float = SCENE_THRESHOLD,
                 parts: int | None = None) -> list[float]:  # fmt: skip
    """The times (in seconds) where a new shot starts, by ffmpeg's scene detection."""
    return read_video(video, duration, threshold=threshold, ffmpeg=ffmpeg, parts=parts)[1]


def thumbnails(video: Path, dest: Path, duration: float, ffmpeg: str = "ffmpeg",
               parts: int | None = None) -> dict:  # fmt: skip
    """A sprite of thumbnails side by side, one for each equal part of the video, written to
    ``dest`` as JPEG; what the page needs to cut it up."""
    made, _ = read_video(video, duration, dest, threshold=None, ffmpeg=ffmpeg, parts=parts)
    assert made is not None
    return made


def silences(video: Path, ffmpeg: str = "ffmpeg", noise: str = SILENCE_NOISE,
             length: float = SILENCE_LENGTH, duration: float | None = None,
             ) -> list[tuple[float, float]]:  # fmt: skip
    """The stretches of the first sound stream quieter than ``noise`` for at least ``length``
    seconds, as (start, end); one that lasts to the end ends at ``duration``."""
    err = _ffmpeg(
        video,
        ["-i", "-vn", "-sn", "-dn", "-map", "0:a:0",
         "-af", f"silencedetect=noise={noise}:d={length}", "-f", "null", "-"],
        "find the silences", ffmpeg, loglevel="info",
    )  # fmt: skip
    return _silences_of(err, duration)


def _silences_of(told: str, duration: float | None) -> list[tuple[float, float]]:
    found: list[tuple[float, float]] = []
    start: float | None = None
    for line in told.splitlines():
        if m := _SILENCE_START.search(line):
            start = max(0.0, float(m.group(1)))
        elif (m := _SILENCE_END.search(line)) and start is not None:
            found.append((start, float(m.group(1))))
            start = None
    if start is not None and duration:
        found.append((start, duration))
    return found


def _join(strips: list[Path], dest: Path, ffmpeg: str) -> None:
    # The strips are this module's own PNGs, not a source: read as images, nothing else.
    inputs = [arg for made in strips for arg in ("-f", "image2", "-c:v", "png", "-i", str(made))]
    argv = [ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "error", "-y", *inputs,
            "-filter_complex", f"hstack=inputs={len(strips)}", "-frames:v", "1", "-q:v", "5",
            "-c:v", "mjpeg", "-f", "image2", str(dest)]  # fmt: skip
    status, _, err, timed_out = _engine.run(argv, timeout=FFMPEG_TIMEOUT)
    if status != 0 or timed_out:
        last = err.strip().splitlines()[-1] if err.strip() else f"exit status {status}"
        raise RenderError(f"ffmpeg could not join the thumbnails of {dest.parent.name}: {last}")


def _peaks_of(chunks: Iterator[bytes], expected: int, bins: int) -> list[float]:
    """The peaks of 16-bit little-endian samples as they arrive: each run of samples is
    reduced to its loudest at once, so only the runs' peaks are kept, never the sound. A run
    is a small part of a bin (``expected`` is about how many samples come), and the bins are
    cut from the runs by the count that came, as they would be from the samples. Far more
    sound than ``expected`` (a file whose length is not what it says) makes the runs longer,
    never the list of them."""
    run = max(1, expected // (bins * RUNS_PER_PEAK))
    size = 2 * run
    most = 2 * bins * RUNS_PER_PEAK  # even, so runs always merge in pairs
    loudest = array.array("H")  # 32768 fits: the loudest of -32768 is 32768
    pending = bytearray()
    for chunk in chunks:
        pending += chunk
        whole = len(pending) // size * size
        if not whole:
            continue
        samples = array.array("h")
        samples.frombytes(pending[:whole])
        del pending[:whole]
        if sys.byteorder == "big":
            samples.byteswap()
        for at in range(0, len(samples), run):
            part = samples[at : at + run]
            loudest.append(max(max(part), -min(part)))
            if len(loudest) == most:
                loudest = array.array("H", map(max, loudest[0::2], loudest[1::2]))
                run, size = 2 * run, 2 * size
    if len(pending) >= 2:  # the last run, shorter than the others
        samples = array.array("h")
        samples.frombytes(pending[: len(pending) // 2 * 2])
        if sys.byteorder == "big":
            samples.byteswap()
        loudest.append(max(max(samples), -min(samples)))
    if not loudest:
        return [0.0] * bins
    per = len(loudest) / bins
    out = []
    for i in range(bins):
        part = loudest[int(i * per) : max(int((i + 1) * per), int(i * per) + 1)]
        out.append(round(max(part) / 32768, 3) if part else 0.0)
    return out


def peaks(video: Path, work: Path, duration: float, ffmpeg: str = "ffmpeg") -> list[float]:
    """The loudest sample (0 to 1) of each of ``PEAKS_PER_SECOND`` parts of each second of the
    first sound stream: enough for a waveform's outline."""
    return sound(video, work, duration, ffmpeg, noise=None)[0]


def sound(video: Path, work: Path, duration: float, ffmpeg: str = "ffmpeg",
          noise: str | None = SILENCE_NOISE, length: float = SILENCE_LENGTH,
          ) -> tuple[list[float], list[tuple[float, float]]]:  # fmt: skip
    """One read of the first sound stream for the waveform's :func:`peaks` and its
    :func:`silences` (left out without a ``noise``). The peaks are read at a low rate from
    ffmpeg's output as it comes, so a long video takes no more memory than a short one; the
    silences are found on the sound as it is."""
    from ..engine.commands import media_input

    bins = max(1, min(MAX_PEAKS, round(duration * PEAKS_PER_SECOND)))
    wave = ["-ac", "1", "-ar", str(SOUND_RATE), "-f", "s16le", "-c:a", "pcm_s16le", "pipe:1"]
    if noise is None:
        loglevel, mapped = "error", ["-map", "0:a:0", *wave]
    else:
        loglevel = "info"
        graph = f"[0:a:0]asplit[w][q];[q]silencedetect=noise={noise}:d={length},anullsink"
        mapped = ["-filter_complex", graph, "-map", "[w]", *wave]
    argv = [ffmpeg, "-nostdin", "-hide_banner", "-nostats", "-loglevel", loglevel,
            *media_input(video), "-vn", "-sn", "-dn", *mapped]  # fmt: skip
    errors = work / "ffmpeg-errors.txt"
    with open(errors, "wb") as err:
        # Its own process group, as the engine starts ffmpeg: a Ctrl-C is the studio's to handle.
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=err, process_group=0)  # fmt: skip
    assert proc.stdout is not None
    timed_out = threading.Event()

    def stop() -> None:
        timed_out.set()
        proc.kill()

    late = threading.Timer(FFMPEG_TIMEOUT, stop)
    late.start()
    try:
        found = _peaks_of(iter(lambda: proc.stdout.read(CHUNK), b""),
                          round(duration * SOUND_RATE), bins)  # fmt: skip
        status = proc.wait()
    finally:
        late.cancel()
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stdout.close()
    if status != 0:
        with open(errors, "rb") as f:
            f.seek(max(0, errors.stat().st_size - 4096))
            told = f.read().decode("utf-8", "replace").strip()
        if timed_out.is_set():
            told = f"it ran for more than {FFMPEG_TIMEOUT:g} seconds"
        last = told.splitlines()[-1] if told else f"exit status {status}"
        raise RenderError(f"ffmpeg could not read the sound of {video.name}: {last}")
    if noise is None:
        return found, []
    # What ffmpeg tells at this level is a few lines for the file and one for each silence.
    return found, _silences_of(errors.read_text("utf-8", "replace"), duration)


__all__ = ["peaks", "read_video", "shot_changes", "silences", "sound", "thumbnails"]
