"""A recap rendered in parts at once and joined by stream copy is the recap of one pass: frame
by frame the same source frames (a source whose every frame carries its number), the same
length, the sound in step with the picture to the last segment; a part that fails fails the
recap with its segment's number and leaves no file."""

from __future__ import annotations

import math
import re
import stat
import subprocess
from pathlib import Path

import pytest

import montavo
from montavo.errors import RenderError

FPS = 25
BITS = 10  # frame numbers up to 1023, one horizontal band per bit, from the top
BANDS = 16


@pytest.fixture(scope="module")
def numbered(tmp_path_factory) -> Path:
    """16 s at 25 fps, each frame's number written in bands across the whole width, so every
    crop and scale of it still shows the number."""
    path = tmp_path_factory.mktemp("numbered") / "numbered.mp4"
    lum = f"255*mod(floor(N/pow(2\\,floor({BANDS}*Y/H)))\\,2)"
    subprocess.run(
        ["ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i", f"color=gray:s=320x180:r={FPS}:d=16",
         "-f", "lavfi", "-i", "sine=frequency=300:duration=16",
         "-vf", f"geq=lum='{lum}':cb=128:cr=128", "-c:v", "libx264", "-preset", "ultrafast",
         "-qp", "0", "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac", str(path)],
        check=True, timeout=120,
    )  # fmt: skip
    return path


def frame_numbers(video: Path) -> list[int]:
    """The source frame each frame of the result shows."""
    rows = 64
    raw = subprocess.run(
        ["ffmpeg", "-v", "error", "-i", str(video), "-vf", f"scale=16:{rows}:flags=area",
         "-f", "rawvideo", "-pix_fmt", "gray", "-"],
        capture_output=True, check=True, timeout=120,
    ).stdout  # fmt: skip
    size, per = 16 * rows, rows // BANDS
    numbers = []
    for k in range(0, len(raw), size):
        frame = raw[k : k + size]
        bits = [frame[(b * per + per // 2) * 16 + 8] > 128 for b in range(BITS)]
        numbers.append(sum(1 << b for b, on in enumerate(bits) if on))
    return numbers


def sound_starts(video: Path) -> list[float]:
    err = subprocess.run(
        ["ffmpeg", "-hide_banner", "-nostats", "-i", str(video), "-map", "0:a",
         "-af", "silencedetect=n=-45dB:d=0.15", "-f", "null", "-"],
        capture_output=True, text=True, check=True, timeout=60,
    ).stderr  # fmt: skip
    return [float(t) for t in re.findall(r"silence_end: ([0-9.]+)", err)]


SEGMENTS = [
    {"start": "1", "end": "3", "voiceover": "One, at the start."},
    {"start": "5", "end": "6", "voiceover": "Two, held while it speaks on.", "framing": "x=0.1"},
    {"start": "8", "end": "11", "voiceover": "Three, twice as fast.", "speed": 2},
    {"start": "12", "end": "14.5", "voiceover": "Four.", "framing": "auto"},
]


def render(source: Path, out: Path, jobs: int, **options) -> Path:
    return montavo.recap(source, SEGMENTS, out=out, render_jobs=jobs, captions="word",
                         loudness=None, cover=False, hardware=False, **options)  # fmt: skip


def test_parts_joined_are_the_one_pass_frame_for_frame(numbered, tmp_path, speech_service):
    # One narration for both, from the cache: the sound is the same sound either way.
    spoken = dict(speech_api=speech_service.origin, cache_dir=tmp_path / "cache")
    one = render(numbered, tmp_path / "one", 1, **spoken)
    parts = render(numbered, tmp_path / "parts", 3, **spoken)
    in_one, in_parts = frame_numbers(one), frame_numbers(parts)
    assert in_parts == in_one  # no frame lost, doubled or shifted, at a join or anywhere
    # each segment starts on its stretch's first frame, right after the one before ends: within
    # a segment the frames run on by one (two at twice the speed) or hold
    firsts = [round(float(s["start"]) * FPS) for s in SEGMENTS]
    steps = [b - a for a, b in zip(in_one, in_one[1:], strict=False)]
    joins = [k + 1 for k, step in enumerate(steps) if step not in (0, 1, 2)]
    assert [in_one[0], *(in_one[k] for k in joins)] == firsts
    # the same sound in step with the same picture, to the last segment
    last_join = joins[-1] / FPS
    heard = [t for t in sound_starts(parts) if t > last_join - 0.5]
    assert heard and abs(heard[0] - last_join) < 1 / FPS + 0.03, (heard, last_join)
    assert sound_starts(parts) == pytest.approx(sound_starts(one), abs=1 / FPS)
    lengths = [streams(p) for p in (one, parts)]
    assert lengths[0] == pytest.approx(lengths[1], abs=1 / FPS)
    assert lengths[1][0] == pytest.approx(lengths[1][1], abs=1 / FPS)  # picture and sound


def streams(video: Path) -> list[float]:
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-show_entries", "stream=duration", "-of", "csv=p=0",
         str(video)],
        capture_output=True, text=True, check=True, timeout=60,
    ).stdout  # fmt: skip
    return [float(line) for line in out.split()]


def test_a_part_that_fails_fails_the_recap_with_its_segment(numbered, tmp_path):
    # ffmpeg itself, except for the second segment's picture
    wrapper = tmp_path / "ffmpeg"
    wrapper.write_text('#!/bin/sh\ncase "$*" in *chunk-0002.mp4*) echo "no room" >&2; exit 1;; '
                       'esac\nexec ffmpeg "$@"\n')  # fmt: skip
    wrapper.chmod(wrapper.stat().st_mode | stat.S_IXUSR)
    out = tmp_path / "out"
    with pytest.raises(RenderError, match="segment 2: .*no room"):
        render(numbered, out, 3, ffmpeg=str(wrapper))
    assert list(out.iterdir()) == []


def test_hundreds_of_tiny_segments_with_the_source_sound_at_a_loudness(numbered, tmp_path):
    # Every run's graph goes by file: the mix of 340 segments with the source sound is longer
    # than the kernel takes as one argument (128 KiB), and once failed with E2BIG on the
    # premix's command line. In one pass, whose picture is paced by no sound of its own.
    n = 340
    segments = [{"start": f"{(i % 60) * 0.25:.2f}", "end": f"{(i % 60) * 0.25 + 0.25:.2f}",
                 "voiceover": "Go."} for i in range(n)]  # fmt: skip
    result = montavo.recap(numbered, segments, out=tmp_path / "out", speed=4.0, overflow="cut",
                           source_audio=6.0, loudness=-16.0, cover=False, render_jobs=1)  # fmt: skip
    video, audio = streams(result)
    # each stretch in whole source frames (7 of 25 fps), sped up four times
    assert video == pytest.approx(n * math.ceil(0.25 * FPS) / FPS / 4, abs=0.05)
    assert audio == pytest.approx(video, abs=0.05)


def test_parts_and_one_pass_have_the_same_timestamps_and_captions_end_where_the_srt_says(
    tmp_path, speech_service
):
    # At 1.5x the fifth segment begins at 11.36 s: its captions, shifted there in seconds, once
    # moved one frame of the fourth part a tick on and made the part a frame longer.
    source = tmp_path / "black.mp4"
    subprocess.run(["ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i",
                    f"color=black:s=320x180:r={FPS}:d=30", "-c:v", "libx264", "-preset",
                    "ultrafast", "-pix_fmt", "yuv420p", str(source)], check=True)  # fmt: skip
    stretches = [(0, 4.3), (5.1, 9.7), (10.2, 13.9), (15, 19.4), (20.3, 24.1), (25, 29.5)]
    segments = [{"start": str(a), "end": str(b), "voiceover": f"Part {n}, said and then done."}
                for n, (a, b) in enumerate(stretches, 1)]  # fmt: skip
    made = {}
    for jobs in (1, 3):
        result = montavo.recap(source, segments, out=tmp_path / str(jobs), render_jobs=jobs,
                               speed=1.5, captions="bold", loudness=None, cover=False,
                               hardware=False, speech_api=speech_service.origin,
                               cache_dir=tmp_path / "cache")  # fmt: skip
        ticks = subprocess.run(
            ["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
             "stream=time_base:packet=pts", "-of", "csv=p=0", str(result)],
            capture_output=True, text=True, check=True, timeout=60,
        ).stdout.split()  # fmt: skip
        raw = subprocess.run(
            ["ffmpeg", "-v", "error", "-i", str(result), "-vf",
             "crop=1080:700:0:1000,scale=54:35:flags=area", "-f", "rawvideo", "-pix_fmt", "gray",
             "-"], capture_output=True, check=True, timeout=120,
        ).stdout  # fmt: skip
        inked = [max(raw[k : k + 54 * 35]) > 100 for k in range(0, len(raw), 54 * 35)]
        made[jobs] = (sorted(ticks, key=lambda t: (len(t), t)), inked,
                      result.with_suffix(".srt").read_text(encoding="utf-8"))  # fmt: skip
    assert made[1][0] == made[3][0]  # every frame on the same tick, the time base too
    for _, inked, srt in made.values():
        cues = [tuple(math.ceil(FPS * seconds(t) - 1e-6) for t in m)
                for m in re.findall(r"([\d:,]+) --> ([\d:,]+)", srt)]  # fmt: skip
        for k, (first, end) in enumerate(cues):
            assert inked[first] and inked[end - 1], (k, first, end)
            if k + 1 == len(cues) or cues[k + 1][0] > end:
                assert not inked[end], (k, first, end)  # gone on the frame the SRT says
            if k == 0 or cues[k - 1][1] < first:
                assert not inked[first - 1] or first == 0, (k, first, end)


def seconds(stamp: str) -> float:
    h, m, s = stamp.replace(",", ".").split(":")
    return int(h) * 3600 + int(m) * 60 + float(s)


@pytest.mark.parametrize(
    ("pixels", "jobs"),
    [(1080 * 1920, 8), (1080 * 1080, 10), (2160 * 3840, 3)],
)  # fmt: skip
def test_parts_at_once_leave_room_for_the_result_s_size(monkeypatch, pixels, jobs):
    from montavo.engine import render

    # Memory for eight 1080x1920 parts on 16 cores: a larger picture takes more a part.
    monkeypatch.setattr(render.os, "sched_getaffinity", lambda _: set(range(16)))
    monkeypatch.setattr(render, "available_memory", lambda: 8 * render.PART_MEMORY)
    assert render.picture_jobs(0, 20, False, pixels)[0] == jobs


def caption_rows(video: Path) -> list[bytes]:
    """Each frame's lower third (where the captions are), small and gray."""
    size = 27 * 16
    raw = subprocess.run(
        ["ffmpeg", "-v", "error", "-i", str(video), "-vf",
         "crop=1080:640:0:1280,scale=27:16:flags=area", "-f", "rawvideo", "-pix_fmt", "gray", "-"],
        capture_output=True, check=True, timeout=120,
    ).stdout  # fmt: skip
    return [raw[k : k + size] for k in range(0, len(raw), size)]


@pytest.mark.parametrize(
    "segments",
    [
        [{"start": "0.5", "end": "12.5", "voiceover": "One long stretch, said slowly, with a "
          "caption that runs on across the cuts of its parts.", "framing": "auto"}],
        [{"start": "1", "end": "9", "voiceover": "A long one first, framed on its subject.",
          "framing": "auto"},
         {"start": "10", "end": "15.5", "voiceover": "Then a fast one.", "speed": 2}],
    ],
    ids=["one long", "two long"],
)  # fmt: skip
def test_long_segments_cut_into_parts_are_the_one_pass(numbered, tmp_path, speech_service,
                                                       monkeypatch, segments):  # fmt: skip
    from montavo.engine import render as engine_render

    cut = []
    in_parts = engine_render.render_in_parts
    monkeypatch.setattr(engine_render, "render_in_parts",
                        lambda plan, *rest: cut.append(plan.pieces) or in_parts(plan, *rest))  # fmt: skip
    spoken = dict(speech_api=speech_service.origin, cache_dir=tmp_path / "cache", loudness=None,
                  cover=False, hardware=False, captions="word")  # fmt: skip
    one = montavo.recap(numbered, segments, out=tmp_path / "one", render_jobs=1, **spoken)
    parts = montavo.recap(numbered, segments, out=tmp_path / "parts", render_jobs=3, **spoken)
    # the first segment cut inside: more parts than segments
    assert len(cut) == 1 and sum(k == 0 for k, _, _ in cut[0]) >= 2, cut
    assert frame_numbers(parts) == frame_numbers(one)  # the same frames, none lost or doubled
    # the captions where the one pass has them, frame by frame, across every cut: a part's
    # cues at its own time in the recap
    shown = [caption_rows(v) for v in (one, parts)]
    assert len(shown[0]) == len(shown[1])
    worst = max(max(abs(a - b) for a, b in zip(x, y, strict=True))
                for x, y in zip(*shown, strict=True))  # fmt: skip
    assert worst < 40
    assert streams(parts) == pytest.approx(streams(one), abs=1 / FPS)
