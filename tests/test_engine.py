"""The recap engine, montavo.recap(): its checks before any work, its plan, and its one render
with real ffmpeg and ffprobe and the speech stand-in over HTTP on 127.0.0.1."""

import dataclasses
import json
import math
import os
import re
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

import montavo
from conftest import MONTAVO, need_programs, probe, python_env
from montavo import _engine
from montavo.engine import load_segments

GOOD = [{"start": "0.5", "end": "1.5", "voiceover": "One."}]


@pytest.fixture(autouse=True)
def _programs():
    need_programs("ffmpeg", "ffprobe", "espeak-ng")


@pytest.fixture
def engine(speech_service, tmp_path):
    """montavo.recap against the session's speech stand-in, with a cache of the test's own."""

    def run(source, segments, **options):
        options.setdefault("speech_api", speech_service.origin)
        options.setdefault("cache_dir", tmp_path / "cache")
        options.setdefault("out", tmp_path / "out")
        return montavo.recap(source, segments, **options)

    return run


# The plan, without running anything


@pytest.mark.parametrize(
    "text,seconds",
    [("12.5", 12.5), ("0", 0.0), ("00:01:10.250", 70.25), ("1:30", 90.0), ("500ms", 0.5),
     ("2s", 2.0), ("1.1234567", 1.123456), ("-1.5", -1.5), ("10:00:00", 36000.0)],
)  # fmt: skip
def test_times_in_ffmpeg_syntax(text, seconds):
    assert _engine.parse_time(text) == pytest.approx(seconds)


@pytest.mark.parametrize("text", ["", "abc", "1:2:3:4", "90:00", "1.5.5", "1:60", "12 ", "1e3"])
def test_texts_that_are_not_times(text):
    with pytest.raises(ValueError):
        _engine.parse_time(text)
    # ffmpeg refuses the same texts, so the engine refuses nothing ffmpeg would take
    done = subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "anullsrc", "-t", text,
                           "-f", "null", "-"], capture_output=True, timeout=30)  # fmt: skip
    assert done.returncode != 0


@pytest.mark.parametrize("speed", [0.1, 0.25, 0.3, 0.5, 0.7, 1.0, 1.5, 2.0, 3.0, 7.3, 10.0])
def test_tempo_chain_reaches_every_speed_in_factors_atempo_takes(speed):
    chain = _engine.atempo_chain(speed)
    factors = [float(f.removeprefix("atempo=")) for f in chain.split(",")]
    assert all(0.5 <= f <= 2.0 for f in factors), chain
    assert math.prod(factors) == pytest.approx(speed, rel=1e-3)


def plan(narrations, overflow="hold", speed=1.0, source_duration=60.0, framing="centre",
         **options):  # fmt: skip
    """The typed plan of stretches of 4 s, 10 s apart, each with a narration of the length given."""
    from montavo.engine.commands import Commands
    from montavo.engine.plan import Segment, build, lay_out

    stretches = [(10.0 * i, 10.0 * i + 4.0, d, speed) for i, d in enumerate(narrations)]
    layouts = lay_out(stretches, overflow, source_duration, 30.0, 30.0)
    segments = [Segment(layout, f"/w/voice_{i}.mp3", framing) for i, layout in enumerate(layouts)]
    return build(Path("/v/src.mp4"), segments, fps=30.0, source_fps=30.0, quality="fast",
                 hardware=False, output=Path("/o/out.part"), commands=Commands(work=Path("/w")),
                 **options)  # fmt: skip


@pytest.mark.parametrize(
    "overflow,narration,source_duration,take,hold",
    [
        ("hold", 2.0, 60, 4.0, 0.0),  # shorter: the stretch keeps its length, then silence
        ("hold", 7.0, 60, 4.0, 3.0),  # longer: the last frame is held until it ends
        ("cut", 7.0, 60, 4.0, 0.0),
        ("extend", 7.0, 60, 7.0, 0.0),  # the source runs on past end
        ("extend", 7.0, 5.0, 5.0, 2.0),  # as far as the video goes, then held
    ],
)
def test_overflow_rules_lay_out_each_segment(overflow, narration, source_duration, take, hold):
    p = plan([narration], overflow, speed=2.0, source_duration=source_duration)
    layout = p.segments[0].layout
    assert (layout.take, layout.hold) == pytest.approx((take, hold))
    assert p.duration == pytest.approx((take + hold) / 2.0)
    argv = p.main_run().argv
    assert argv[argv.index("-ss") + 1 : argv.index("-ss") + 4] == ["0", "-t", f"{take:g}"]


class Unreadable:
    def __bool__(self):
        raise RuntimeError("no truth here")


@pytest.mark.parametrize(
    ("narrations", "level", "error", "says"),
    [
        ([], None, ValueError, "at least one"),  # it crashed the interpreter
        ([2.0], Unreadable(), RuntimeError, "no truth here"),  # it was a SystemError
    ],
)  # fmt: skip
def test_the_plan_refuses_what_it_cannot_plan(narrations, level, error, says):
    from montavo.engine.plan import Level

    with pytest.raises(error, match=says):
        plan(narrations, loudness=-14.0)
        Level(-14.0, gain=1.0, limit=level).chain()


def test_the_graph_drops_frames_before_it_crops_and_scales():
    p = plan([2.0, 5.0], speed=1.5)
    run = p.main_run()
    graph, argv = run.graph, run.argv
    head, tail = graph[: graph.index("concat=")], graph[graph.index("concat=") :]
    # each segment brought to the output's rate on its own, then one crop and scale for all
    assert head.count(",fps=30") == 2 and "crop=" not in head
    assert tail.index("crop=") < tail.index("scale=1080:1920")
    assert "setsar=1" in tail and graph.count("atempo=1.5") == 2
    assert argv[argv.index("-c:v") : argv.index("-c:v") + 6] == [
        "-c:v", "libx264", "-preset", "ultrafast", "-crf", "23"]  # fmt: skip
    assert ["-ar", "48000", "-ac", "2"] == argv[argv.index("-ar") : argv.index("-ar") + 4]
    assert "+faststart" in argv and argv[-1] == "/o/out.part"
    assert argv.count("-i") == 4  # each stretch read by input seeking, and its narration
    whitelists = [i for i, a in enumerate(argv) if a == "-protocol_whitelist"]
    assert len(whitelists) == 4 and all(argv[i + 1] == "file" for i in whitelists)
    # the graph by file, never on the command line
    assert argv[argv.index("-filter_complex_script") + 1] == str(run.graph_file)


def test_segments_file_with_or_without_byte_order_mark(tmp_path):
    for raw in (json.dumps(GOOD).encode(), b"\xef\xbb\xbf" + json.dumps(GOOD).encode()):
        (tmp_path / "s.json").write_bytes(raw)
        assert load_segments(tmp_path / "s.json") == GOOD


# Refusals before any work


def seg(start="0.5", end="1.5", voiceover="One."):
    return {"start": start, "end": end, "voiceover": voiceover}


BAD_INPUTS = [
    # (segments, options, message, segment number)
    ([seg(), seg("3", "2")], {}, "'start' (3) must be before 'end' (2)", 2),
    ([seg(start="1:2:3:4")], {}, "'start' is not a time: '1:2:3:4'", 1),
    ([seg(), seg(voiceover="   ")], {}, "the narration ('voiceover') is empty", 2),
    ([seg(voiceover="caf\ud800")], {}, "lone surrogate", 1),
    ([seg(start=True)], {}, "'start' must be a time text or a number of seconds, not a boolean", 1),
    ([seg(end=None)], {}, "'end' must be a time text or a number of seconds, not null", 1),
    ([seg(), seg(start=-1)], {}, "'start' is negative: -1", 2),
    ([seg(3, 2.5)], {}, "'start' (3) must be before 'end' (2.5)", 1),
    # Not from JSON, but from a list made in Python.
    ([seg(end=float("nan"))], {}, "'end' must be a finite number of seconds, not nan", 1),
    ([seg(end=float("inf"))], {}, "'end' must be a finite number of seconds, not inf", 1),
    ([seg(end=1e300)], {}, "'end' is too large to be a time: 1e+300", 1),
    ([seg(start=10**5000)], {}, "'start' is too large to be a time", 1),  # past str()'s limit
    ([seg(start=-(10**400))], {}, "'start' is negative", 1),
    ([seg(), {"start": "1", "end": "2"}], {}, "has no 'voiceover'", 2),
    ([], {}, "there are no segments", None),
    ([seg(), seg("3", "9")], {}, "'end' (9 s) is past the end of the video (4 s)", 2),
    ([seg("5", "6")], {}, "'start' (5 s) is past the end of the video", 1),
    ([seg()], {"speed": 0.05}, "the speed must be from 0.1 to 10, not 0.05", None),
    ([seg()], {"speed": float("nan")}, "the speed must be from 0.1 to 10", None),
    ([seg()], {"voice": "xx-nope"}, "unknown voice 'xx-nope'", None),
    # A voice of the segment's own is the segment's fault, even in a file of one segment.
    ([seg() | {"voice": "xx-nope"}], {"speech_api": None}, "unknown voice 'xx-nope'", 1),
    ([seg()], {"overflow": "loop"}, "overflow rule must be one of", None),
    ([seg()] * 3000, {}, "there are 3000 segments; a recap takes at most 1000", None),
    (
        [seg(), seg(voiceover="word " * 20_000)],
        {},
        "100000 characters long; a speech request takes at most 5000",
        2,
    ),
]


def test_every_fault_of_the_segments_is_a_value_in_its_place():
    from montavo.engine import check_segments, segment_faults

    segments = [seg(), seg("abc", "3", ""), "nope",
                seg("4", "2", "x") | {"speed": 99, "framing": "x=7", "voice": " "}]  # fmt: skip
    checked, faults = segment_faults(segments)
    assert [(f.segment, f.field, f.code) for f in faults] == [
        (2, "start", "time"), (2, "voiceover", "empty"), (3, None, "type"), (4, "end", "order"),
        (4, "speed", "range"), (4, "framing", "framing"), (4, "voice", "empty"),
    ]  # fmt: skip
    assert checked == [{"start": 0.5, "end": 1.5}, None, None, None]  # times known only there
    # the first is what a recap refuses with, word for word
    with pytest.raises(montavo.InputError) as caught:
        check_segments(segments)
    assert str(caught.value) == str(faults[0].error()) == "segment 2: 'start' is not a time: " \
        "'abc' (use seconds such as 12.5, or [HH:]MM:SS.mmm)"  # fmt: skip


@pytest.mark.parametrize(
    "start,end,seconds",
    [(0, 4, (0, 4)), (0.5, "1.5", (0.5, 1.5)), ("01:00", 61.25, (60, 61.25)), (-0.0, 2**40, (0, 2**40))],
)  # fmt: skip
def test_times_are_texts_or_numbers_of_seconds(start, end, seconds):
    (checked,) = _engine.check_segments([seg(start, end)])
    assert (checked["start"], checked["end"]) == seconds


@pytest.mark.parametrize("segments,options,message,number", BAD_INPUTS)
def test_bad_inputs_are_refused_before_any_request_or_file(
    engine, media_root, speech_service, tmp_path, segments, options, message, number
):
    out = tmp_path / "out"
    if "voice" in options:  # the bundled service knows its voices
        options["speech_api"] = None
    before = speech_service.requests_received
    with pytest.raises(montavo.InputError) as caught:
        engine(media_root / "source.mp4", segments, **options)
    assert message in str(caught.value) and caught.value.segment == number
    assert "\n" not in str(caught.value)
    assert speech_service.requests_received == before
    assert not out.exists()


def test_bad_sources_and_outputs_are_refused_before_any_request(
    engine, media_root, speech_service, tmp_path
):
    text = tmp_path / "notes.txt"
    text.write_text("not a video")
    sound_only = tmp_path / "sound.m4a"
    subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=duration=1",
                    str(sound_only)], check=True)  # fmt: skip
    earlier = tmp_path / "earlier"
    earlier.write_text("a file")
    # Files that name other files: ffmpeg would read whatever they list.
    outside = tmp_path / "outside"
    outside.mkdir()
    subprocess.run(["ffmpeg", "-v", "error", "-i", str(media_root / "source.mp4"), "-c", "copy",
                    "-f", "mpegts", str(outside / "seg.ts")], check=True)  # fmt: skip
    playlist = tmp_path / "film.mp4"
    playlist.write_text("#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4.0,\n"
                        f"file://{outside}/seg.ts\n#EXT-X-ENDLIST\n")  # fmt: skip
    script = tmp_path / "clip.mkv"
    script.write_text(f"ffconcat version 1.0\nfile '{outside}/seg.ts'\n")
    cases = [
        (dict(source=playlist), "film.mp4 is hls"),
        (dict(source=script), "clip.mkv"),
        (dict(source=tmp_path / "missing.mp4"), "no such video file"),
        (dict(source=text), "is not a video ffmpeg can read"),
        (dict(source=sound_only), "has no video stream"),
        (dict(source="ftp://example.org/v.mp4"), "unsupported source ftp://"),
        (dict(out=earlier / "sub"), "lies under a file"),
        (dict(out=earlier), "is not a folder"),
        (dict(segments=tmp_path / "none.json"), "segments file not found"),
    ]
    before = speech_service.requests_received
    for case, message in cases:
        options = {"source": media_root / "source.mp4", "segments": GOOD} | case
        with pytest.raises(montavo.InputError, match=message):
            engine(options.pop("source"), options.pop("segments"), **options)
    assert speech_service.requests_received == before
    assert earlier.read_text() == "a file" and not (tmp_path / "out").exists()


# The render


def streams(path: Path) -> tuple[float, float, dict]:
    info = probe(path)
    video, audio = info["streams"]["video"], info["streams"]["audio"]
    return float(video["duration"]), float(audio["duration"]), video | {"audio": audio}


@pytest.mark.parametrize("speed", [0.3, 1.0, 1.5, 3.0])
def test_picture_and_sound_stay_together_at_every_speed(engine, media_root, speed):
    segments = [seg("0.4", "1.4", "One."), seg("2", "3.2", "The second stretch has more words.")]
    records = []
    result = engine(media_root / "source.mp4", segments, speed=speed, on_progress=records.append)
    (planned,) = [r["duration"] for r in records if "duration" in r]
    video, audio, info = streams(result)
    frame = 1 / 25
    assert planned >= 2.2 / speed
    assert video == pytest.approx(planned, abs=frame)
    assert audio == pytest.approx(video, abs=frame)
    assert (info["width"], info["height"], info["sample_aspect_ratio"]) == (1080, 1920, "1:1")
    assert info["r_frame_rate"] == "25/1" and info["codec_name"] == "h264"
    assert (info["audio"]["sample_rate"], info["audio"]["channels"]) == ("48000", 2)
    assert sorted(os.listdir(result.parent)) == ["FINAL_RECAP.jpg", "FINAL_RECAP.mp4"]
    assert [r["stage"] for r in records][-1] == "done"
    assert {"narrate", "render"} <= {r["stage"] for r in records}
    assert "fetch" not in {r["stage"] for r in records}  # a local file is used where it is


def numbered_source(path: Path) -> Path:
    """Each frame a flat grey a few levels above the one before, 10 fps, a single keyframe."""
    subprocess.run(
        ["ffmpeg", "-y", "-v", "error", "-f", "lavfi",
         "-i", "color=black:s=320x180:r=10:d=3.5,format=yuv420p,geq=lum='16+6*N':cb=128:cr=128",
         "-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo", "-t", "3.5",
         "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
         "-x264-params", "keyint=100:min-keyint=100:scenecut=0", "-c:a", "aac", str(path)],
        check=True,
    )  # fmt: skip
    return path


def levels(path: Path, at: float | None = None) -> list[int]:
    """The grey level of each frame (or of the one frame at a time)."""
    seek = ["-ss", f"{at:.3f}"] if at is not None else []
    frames = ["-frames:v", "1"] if at is not None else []
    raw = subprocess.run(
        ["ffmpeg", "-v", "error", *seek, "-i", str(path), *frames, "-vf", "scale=1:1",
         "-f", "rawvideo", "-pix_fmt", "gray", "-"],
        capture_output=True, check=True,
    ).stdout  # fmt: skip
    return list(raw)


def test_cuts_are_frame_accurate_between_keyframes(engine, tmp_path):
    source = numbered_source(tmp_path / "numbered.mp4")
    grey = levels(source)
    segments = [seg("0.5", "1.2", "A."), seg("2.3", "3.0", "B.")]
    result = engine(source, segments, overflow="cut")
    for t, frame in [(0.0, 5), (0.7, 23)]:  # each segment's first frame in the result
        (level,) = levels(result, t + 0.01)
        shown = min(range(len(grey)), key=lambda n: abs(grey[n] - level))
        assert abs(shown - frame) <= 1, (t, shown, frame)


def two_rate_source(tmp_path: Path) -> Path:
    """3 s at 30 fps, then 3 s at 15 fps, joined by stream copy; each frame's luma is 16 plus
    30 a second of its time."""
    parts = tmp_path / "parts.txt"
    for n, (rate, offset) in enumerate([(30, 0), (15, 3)]):
        subprocess.run(
            ["ffmpeg", "-y", "-v", "error", "-f", "lavfi",
             "-i", f"color=black:s=160x90:r={rate}:d=3,format=yuv420p,"
                   f"geq=lum='16+30*(T+{offset})':cb=128:cr=128",
             "-c:v", "libx264", "-preset", "ultrafast", "-g", str(rate),
             "-video_track_timescale", "90000", str(tmp_path / f"part{n}.mp4")],
            check=True,
        )  # fmt: skip
    parts.write_text("file part0.mp4\nfile part1.mp4\n")
    path = tmp_path / "two-rates.mp4"
    subprocess.run(["ffmpeg", "-y", "-v", "error", "-f", "concat", "-i", str(parts), "-c", "copy",
                    str(path)], check=True)  # fmt: skip
    return path


def test_a_source_that_changes_its_rate_renders_at_its_fastest_for_its_whole_length(
    engine, tmp_path
):
    source = two_rate_source(tmp_path)
    made = probe(source)["streams"]["video"]
    assert (made["r_frame_rate"], made["avg_frame_rate"]) == ("30/1", "45/2")  # really variable
    result = engine(source, [seg(0, 3, "First."), seg(3.0, 6, "Then slower.")])  # in seconds
    video, audio, info = streams(result)
    assert (info["r_frame_rate"], info["avg_frame_rate"]) == ("30/1", "30/1")
    assert video == pytest.approx(6.0, abs=1 / 30) and audio == pytest.approx(6.0, abs=1 / 30)
    for t in (1.0, 2.9, 3.5, 5.5):  # the picture keeps the source's time on both sides
        luma = subprocess.run(
            ["ffmpeg", "-v", "error", "-ss", f"{t:.3f}", "-i", str(result), "-frames:v", "1",
             "-vf", "crop=2:2,extractplanes=y,scale=1:1", "-f", "rawvideo", "-"],
            capture_output=True, check=True,
        ).stdout  # fmt: skip
        assert luma[0] == pytest.approx(16 + 30 * t, abs=3), t


def fast_source(path: Path, rate: int) -> Path:
    """One second of a small grey picture at ``rate`` frames a second, every frame in it."""
    subprocess.run(["ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i",
                    f"color=gray:s=32x32:r={rate}:d=1", "-c:v", "libx264", "-preset", "ultrafast",
                    "-pix_fmt", "yuv420p", str(path)], check=True)  # fmt: skip
    made = probe(path)["streams"]["video"]
    assert made["avg_frame_rate"] == f"{rate}/1"
    return path


@pytest.mark.parametrize(
    "rate,framing,refused",
    [(10000, "auto", True), (10000, "centre", True), (int(_engine.SOURCE_FPS_MAX), "auto", False)],
)  # fmt: skip
def test_a_source_faster_than_any_real_rate_is_refused_before_any_work(
    engine, speech_service, tmp_path, rate, framing, refused
):
    source = fast_source(tmp_path / "fast.mp4", rate)
    before = speech_service.requests_received
    segments = [seg("0.2", "0.6", "One.")]
    if not refused:
        _, _, info = streams(engine(source, segments, framing=framing))
        assert info["r_frame_rate"] == "60/1"
        return
    with pytest.raises(montavo.InputError) as caught:
        engine(source, segments, framing=framing)
    assert str(caught.value) == (
        "the source runs at 10000 frames a second on average; montavo takes at most 1000: fast.mp4"
    )
    assert speech_service.requests_received == before


def test_a_long_narration_is_kept_and_announced(engine, media_root):
    long_text = "This narration goes on for a good while, much longer than its half second."
    records = []
    result = engine(media_root / "source.mp4", [seg("1", "1.5", long_text)],
                    on_progress=records.append)  # fmt: skip
    # (the small test source is also said to be scaled up, by the render)
    (warning,) = [r["warning"] for r in records if r.get("warning") and r["stage"] == "narrate"]
    assert warning.startswith("segment 1: the narration (") and "(0.5 s)" in warning
    narration = float(warning.split("(")[1].split()[0])
    video, audio, _ = streams(result)
    assert video == pytest.approx(narration, abs=0.05) and audio == pytest.approx(video, abs=0.05)

    cut = engine(media_root / "source.mp4", [seg("1", "1.5", long_text)], overflow="cut",
                 out=result.parent.parent / "cut")  # fmt: skip
    assert streams(cut)[0] == pytest.approx(0.5, abs=0.05)


def test_narration_is_cached_so_another_speed_asks_for_nothing(
    engine, media_root, speech_service, tmp_path
):
    segments = [seg("0", "1", "Cached once."), seg("1", "2", "And again.")]
    before = speech_service.requests_received
    engine(media_root / "source.mp4", segments, speed=1.0)
    asked = speech_service.requests_received - before
    assert asked == 2
    engine(media_root / "source.mp4", segments, speed=2.0, out=tmp_path / "again")
    assert speech_service.requests_received - before == asked


def test_the_openai_speech_protocol_against_the_stand_in(engine, media_root, speech_service):
    result = engine(media_root / "source.mp4", GOOD, speech_protocol="openai", use_cache=False)
    assert streams(result)[1] > 0.5


def test_http_source_is_fetched_with_progress(engine, media_site):
    records = []
    result = engine(f"{media_site}/source.mp4", GOOD, on_progress=records.append)
    fetched = [r["fraction"] for r in records if r["stage"] == "fetch" and "fraction" in r]
    assert fetched[-1] == 1.0 and result.exists()


def test_a_web_video_page_is_fetched_with_ytdlp_in_process(engine, media_root, media_site):
    pytest.importorskip("yt_dlp", reason="the youtube extra is part of the test install")
    (media_root / "engine-page.html").write_text(
        '<html><body><video src="source.mp4" type="video/mp4"></video></body></html>'
    )
    records = []
    result = engine(f"{media_site}/engine-page.html", GOOD, on_progress=records.append)
    assert streams(result)[0] > 0.9 and records[0]["stage"] == "fetch"


def test_a_download_service_error_ends_the_wait_at_once(engine, download_service):
    with pytest.raises(montavo.DownloadError, match="the download failed: cannot fetch"):
        engine("http://127.0.0.1:9/film.mp4", GOOD, download_api=download_service.origin)


# Atomic output


def fake_ffmpeg(tmp_path: Path, body: str) -> Path:
    """A stand-in ffmpeg on PATH: the real one, except for what body does first."""
    real = subprocess.run(["which", "ffmpeg"], capture_output=True, text=True).stdout.strip()
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    script = bin_dir / "ffmpeg"
    script.write_text(f'#!/bin/bash\n{body}\nexec {real} "$@"\n')
    script.chmod(0o755)
    return script


def test_a_failed_render_leaves_the_earlier_result_and_no_partial_file(
    engine, media_root, tmp_path
):
    out = tmp_path / "out"
    out.mkdir()
    earlier = {"FINAL_RECAP.mp4": b"an earlier good result", "FINAL_RECAP.srt": b"its captions"}
    for name, data in earlier.items():
        (out / name).write_bytes(data)
    # Writes half a file where it was told to, then fails, as a full disk would.
    broken = fake_ffmpeg(
        tmp_path,
        'if [[ "$*" == *vout* ]]; then echo junk > "${@: -1}"; '
        'echo "No space left on device" >&2; exit 1; fi',
    )
    with pytest.raises(montavo.RenderError, match="exit status 1: No space left on device"):
        engine(media_root / "source.mp4", GOOD, ffmpeg=str(broken))
    assert {p.name: p.read_bytes() for p in out.iterdir()} == earlier


def test_a_run_owns_the_final_names_and_leaves_the_rest(engine, media_root, tmp_path):
    out = tmp_path / "out"
    engine(media_root / "source.mp4", GOOD, out=out, captions="bold")
    (out / "notes.txt").write_text("the creator's own")
    finals = ["FINAL_RECAP.jpg", "FINAL_RECAP.mp4", "FINAL_RECAP.srt", "FINAL_RECAP.vtt"]
    assert sorted(os.listdir(out)) == [*finals, "notes.txt"]
    # Captions and a cover of another video must not ship beside the new one.
    engine(media_root / "source.mp4", GOOD, out=out, cover=False)
    assert sorted(os.listdir(out)) == ["FINAL_RECAP.mp4", "notes.txt"]


def test_a_refused_voice_is_named_and_a_segment_only_when_it_is_at_fault(media_root, tmp_path):
    from montavo.services.speech import SpeechService

    two = [seg(), seg("1.5", "2.5", "Two, and rather more to say than the service takes.")]
    with SpeechService(max_text=20) as service:
        for voice, number, says in [("alloy", None, "for voice 'alloy'"),
                                    ("en-us", 2, "HTTP 413")]:  # fmt: skip
            with pytest.raises(montavo.SpeechError, match=says) as caught:
                montavo.recap(media_root / "source.mp4", two, voice=voice, out=tmp_path / "o",
                              speech_api=service.origin, use_cache=False)  # fmt: skip
            assert caught.value.segment == number


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM])
def test_a_render_stopped_by_a_signal_leaves_no_partial_file(media_root, tmp_path, signum):
    out = tmp_path / "out"
    out.mkdir()
    (out / "FINAL_RECAP.mp4").write_bytes(b"an earlier good result")
    segments = tmp_path / "segments.json"
    segments.write_text(json.dumps([seg("0", "3.5", "Slow.")]))
    argv = [*MONTAVO, "recap", str(media_root / "source.mp4"), str(segments), "--out", str(out),
            "--speed", "0.1", "--progress", "json", "--cache-dir", str(tmp_path / "c")]  # fmt: skip
    with subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          env=python_env()) as proc:  # fmt: skip
        try:
            deadline = time.monotonic() + 120
            for line in proc.stdout:
                record = json.loads(line)
                if record["stage"] == "render" and record.get("fraction", 0) > 0.05:
                    break
                assert time.monotonic() < deadline
            partial = [p for p in os.listdir(out) if p.endswith(".part")]
            assert partial, "the render writes under a temporary name"
            proc.send_signal(signum)
            assert proc.wait(timeout=30) == 130
            assert "interrupted" in proc.stderr.read()
        finally:
            proc.kill()
    assert os.listdir(out) == ["FINAL_RECAP.mp4"]
    assert (out / "FINAL_RECAP.mp4").read_bytes() == b"an earlier good result"
    left = subprocess.run(["pgrep", "-f", partial[0]], capture_output=True)
    assert left.returncode == 1, "the render child was stopped too"


def test_a_render_in_parts_stopped_by_a_signal_stops_the_sound_it_makes_beside(
    media_root, tmp_path
):
    # The sound is measured and made in a thread of its own, which signals do not reach; its
    # encode is held to real time here, so it is still running when the signal comes.
    real = shutil.which("ffmpeg")
    stand_in = fake_ffmpeg(tmp_path, f'case "$*" in *sound.m4a*) exec {real} -re "$@";; esac')
    work = tmp_path / "tmp"
    work.mkdir()
    code = (
        "import montavo\n"
        f"montavo.recap({str(media_root / 'source.mp4')!r}, "
        "[{'start': '0', 'end': '3.5', 'voiceover': 'Slow.'}, "
        "{'start': '0.5', 'end': '3.5', 'voiceover': 'Slower.'}], "
        f"out={str(tmp_path / 'out')!r}, speed=0.1, render_jobs=2, ffmpeg={str(stand_in)!r}, "
        "on_progress=lambda r: print(r.get('stage'), r.get('fraction'), flush=True))\n"
    )
    env = python_env() | {"TMPDIR": str(work)}
    with subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, env=env) as proc:  # fmt: skip
        try:
            deadline = time.monotonic() + 120
            while not _running(f"{work}/.*sound.m4a"):
                assert proc.poll() is None and time.monotonic() < deadline, proc.stderr.read()
                time.sleep(0.05)
            proc.send_signal(signal.SIGINT)
            proc.wait(timeout=30)
            assert "KeyboardInterrupt" in proc.stderr.read()
        finally:
            proc.kill()
    assert not _running(str(work)), "every child was stopped, the sound's too"
    assert not list((tmp_path / "out").glob("*.part"))


def _running(pattern: str) -> bool:
    return subprocess.run(["pgrep", "-f", pattern], capture_output=True).returncode == 0


# Encoders


def test_the_hardware_encoder_is_tried_once_and_the_software_one_renders(engine, media_root):
    from montavo.engine import hardware_encoder

    usable, reason = hardware_encoder("ffmpeg")
    assert not usable and reason  # no GPU here: why, for --debug
    records = []
    engine(media_root / "source.mp4", GOOD, on_progress=records.append)
    rendered = [r["message"] for r in records if r["stage"] == "render" and "duration" in r]
    assert rendered == ["libx264"]


def test_the_hardware_answer_is_kept_for_the_machine_and_the_ffmpeg_build(tmp_path):
    tries = tmp_path / "tries"
    stand_in = fake_ffmpeg(tmp_path, f'case "$*" in *h264_nvenc*) echo >> {tries};; esac')
    env = python_env() | {"XDG_CACHE_HOME": str(tmp_path / "cache")}
    # (the build's mtime, the host's name): tried again for another build or another host
    asked = [(0, "one"), (0, "one"), (10**18, "one"), (10**18, "two"), (10**18, "one")]
    for build, host in asked:
        os.utime(stand_in, ns=(build, build))
        ask = [sys.executable, "-c", f"import socket; socket.gethostname = lambda: {host!r}; "
               "from montavo.engine import hardware_encoder; "
               f"assert not hardware_encoder({str(stand_in)!r})[0]"]  # fmt: skip
        subprocess.run(ask, env=env, check=True, timeout=60)
    assert tries.read_text().count("\n") == 3


@pytest.mark.parametrize("jobs", [1, 2], ids=["one pass", "parts"])
def test_a_hardware_encoder_that_fails_to_render_gives_way_to_libx264(
    engine, media_root, tmp_path, jobs
):
    # It passes the one-frame test, then fails as an encoder without a free session does.
    tests = tmp_path / "tests"
    stand_in = fake_ffmpeg(tmp_path, f'case "$*" in *color=black*) echo >> {tests}; exit 0;; '
                           '*h264_nvenc*) echo "OpenEncodeSessionEx failed: out of memory" >&2; '
                           'exit 1;; esac')  # fmt: skip
    two = [seg("0.5", "1.5", "One."), seg("2", "3", "Two.")]
    for expected in (["h264_nvenc", "libx264"], ["libx264"]):
        records = []
        result = engine(media_root / "source.mp4", two, ffmpeg=str(stand_in), render_jobs=jobs,
                        on_progress=records.append)  # fmt: skip
        tried = [r["message"].split(",")[0] for r in records if "duration" in r]
        assert tried == expected  # the failure kept: the second recap goes to libx264 at once
        assert streams(result)[2]["codec_name"] == "h264"
    # kept for the next process too, with the encoder's own words, and not tested again
    ask = [sys.executable, "-c", "from montavo.engine import hardware_encoder; "
           f"print(hardware_encoder({str(stand_in)!r}))"]  # fmt: skip
    said = subprocess.run(ask, env=python_env(), capture_output=True, text=True, check=True,
                          timeout=60).stdout  # fmt: skip
    assert re.fullmatch(r"\(False, '.*OpenEncodeSessionEx failed: out of memory'\)\n", said)
    assert tests.read_text().count("\n") == 1


def test_a_working_hardware_encoder_is_used(engine, media_root, tmp_path):
    # A stand-in for a machine with the encoder: h264_nvenc and its options go to libx264.
    stand_in = fake_ffmpeg(
        tmp_path,
        'args=(); for a in "$@"; do case "$a" in h264_nvenc) a=libx264;; p1) a=ultrafast;; '
        '-cq) a=-crf;; esac; args+=("$a"); done; set -- "${args[@]}"',
    )
    records = []
    result = engine(media_root / "source.mp4", GOOD, ffmpeg=str(stand_in),
                    on_progress=records.append)  # fmt: skip
    assert [r["message"] for r in records if "duration" in r] == ["h264_nvenc"]
    assert streams(result)[2]["codec_name"] == "h264"


# The kernel's limit on one argument (MAX_ARG_STRLEN: 32 pages of 4 KiB).
ARGUMENT_LIMIT = 32 * 4096


@pytest.mark.parametrize("jobs", [1, 8], ids=["one pass", "parts"])
def test_the_largest_recap_fits_on_a_command_line(tmp_path, jobs):
    # Every run of a recap of the most segments with every feature, whose graphs are longer
    # than the limit: no argument may reach it, and the kernel must start each (`true` with
    # the run's own arguments), since it refuses before any program runs.
    from montavo.engine import MAX_SEGMENTS
    from montavo.engine.commands import Commands
    from montavo.engine.plan import Level, Segment, build, lay_out

    shots = tuple((k * 3, 0.2 + 0.6 * (k % 2)) for k in range(4))
    stretches = [(0.5 * i, 0.5 * i + 0.4, 0.3, 1.5) for i in range(MAX_SEGMENTS)]
    layouts = lay_out(stretches, "hold", 0.5 * MAX_SEGMENTS, 30.0, 30.0)
    segments = [Segment(layout, f"{tmp_path}/voice-{i}/voice_1.mp3",
                        ("auto", "blur", "x=0.3")[i % 3], shots if i % 3 == 0 else ())
                for i, layout in enumerate(layouts)]  # fmt: skip
    planned = build(
        tmp_path / "a source whose name is long, as names of downloaded videos are.mp4",
        segments, fps=30.0, source_fps=30.0, quality="fast", hardware=False,
        output=tmp_path / "out.part", commands=Commands(work=tmp_path), loudness=-14.0,
        captions=f"{tmp_path}/captions.ass", music=f"{tmp_path}/music.mp3", source_audio=-12.0,
        jobs=jobs, part_threads=2,
    )  # fmt: skip
    found = Level(-14.0, gain=3.0, limit=True)
    runs = [planned.premix_run(), planned.measure_run(found)]
    with_level = dataclasses.replace(planned, level=found)
    if jobs == 1:
        runs.append(with_level.main_run())
    else:
        runs += [with_level.sound_run(), *with_level.part_runs()[:3], with_level.join_run()]
    assert max(len(r.graph or "") for r in runs) > ARGUMENT_LIMIT
    for run in runs:
        argv = run.write()
        assert max(len(a.encode()) for a in argv) < ARGUMENT_LIMIT
        assert run.graph is None or Path(argv[argv.index(str(run.graph_file))]).read_text() \
            == run.graph  # fmt: skip
        assert _engine.run(["true", *argv[1:]], timeout=60)[0] == 0


def test_the_command_refuses_with_one_line_and_status_two(tmp_path, media_root):
    segments = tmp_path / "s.json"
    segments.write_text(json.dumps([seg(), seg("3", "2")]))
    done = subprocess.run([*MONTAVO, "recap", str(media_root / "source.mp4"), str(segments),
                           "--out", str(tmp_path / "out")], capture_output=True, text=True,
                          env=python_env(), timeout=120)  # fmt: skip
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr == "montavo recap: error: segment 2: 'start' (3) must be before 'end' (2)\n"
    assert not (tmp_path / "out").exists()


def test_the_command_with_names_that_look_like_options(tmp_path, media_root):
    shutil.copy(media_root / "source.mp4", tmp_path / "-film.mp4")
    (tmp_path / "s.json").write_text(json.dumps(GOOD))
    done = subprocess.run([*MONTAVO, "recap", "--out=-x", "--progress", "plain", "--debug",
                           "--cache-dir", "cache", "--", "-film.mp4", "s.json"], cwd=tmp_path,
                          capture_output=True, text=True, env=python_env(), timeout=120)  # fmt: skip
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "-x" / "FINAL_RECAP.mp4").exists()
    lines = done.stdout.splitlines()
    assert "montavo: narration 1/1" in lines and "montavo: rendering 100%" in lines
    assert lines[-1] == f"montavo: recap written to {tmp_path}/-x/FINAL_RECAP.mp4"
    assert "montavo: hardware encoder h264_nvenc not used: " in done.stderr
