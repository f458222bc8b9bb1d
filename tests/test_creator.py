"""What a creator asks of a short: captions, music and the source's sound under the voice,
loudness, framing, a cover and per-segment extras. Real ffmpeg, libass and fonts; levels and
pictures are measured on the results."""

import html
import json
import re
import subprocess
from pathlib import Path

import pytest

import montavo
from conftest import need_programs, probe
from montavo import _engine
from montavo.captions import escape

SAY = "Hello there, these are the captions of a short."


@pytest.fixture(autouse=True)
def _programs():
    need_programs("ffmpeg", "ffprobe", "espeak-ng")


@pytest.fixture
def engine(speech_service, tmp_path):
    def run(source, segments, out="out", **options):
        options.setdefault("speech_api", speech_service.origin)
        options.setdefault("cache_dir", tmp_path / "cache")
        return montavo.recap(source, segments, out=tmp_path / out, **options)

    return run


def seg(start="0", end="3.5", voiceover=SAY, **extra):
    return {"start": start, "end": end, "voiceover": voiceover, **extra}


def grey_frame(path: Path, t: float | None, crop: str = "1080:500:0:1100") -> bytes:
    """The frame at t as grey bytes, of the region given (default: the captions' lower third);
    t None: a still's one frame."""
    seek = [] if t is None else ["-ss", f"{t:.3f}"]
    return subprocess.run(
        ["ffmpeg", "-v", "error", *seek, "-i", str(path), "-frames:v", "1",
         "-vf", f"crop={crop},scale=270:100", "-f", "rawvideo", "-pix_fmt", "gray", "-"],
        capture_output=True, check=True,
    ).stdout  # fmt: skip


def difference(a: bytes, b: bytes) -> float:
    return sum(abs(x - y) for x, y in zip(a, b, strict=True)) / len(a)


def srt_cues(path: Path) -> list[tuple[float, float, str]]:
    def seconds(stamp: str) -> float:
        h, m, s = stamp.replace(",", ".").split(":")
        return int(h) * 3600 + int(m) * 60 + float(s)

    cues = []
    for block in path.read_text(encoding="utf-8").strip().split("\n\n"):
        lines = block.splitlines()
        start, end = lines[1].split(" --> ")
        cues.append((seconds(start), seconds(end), "\n".join(lines[2:])))
    return cues


def spoken_length(cache: Path) -> float:
    (audio,) = list(cache.glob("*.mp3"))
    return probe(audio)["duration"]


# Captions


def test_phrases_are_short_and_timed_over_the_narration():
    text = "One two three four five six seven, eight nine ten. Supercalifragilistic words too."
    cues = _engine.caption_cues(text, 2.0, 6.0, 100.0)
    assert cues[0]["start"] == 2.0 and cues[-1]["end"] == pytest.approx(8.0)
    for a, b in zip(cues, cues[1:], strict=False):
        assert a["end"] == pytest.approx(b["start"])  # no gap, no overlap
    for cue in cues:
        assert 1 <= len(cue["words"]) <= 4 and len(cue["lines"]) == 1  # broken by its width
        assert len(cue["lines"][0]) <= 2 * 18 or len(cue["words"]) == 1
        times = [t for _, _, s, e in cue["words"] for t in (s, e)]
        assert times == sorted(times)
    assert "".join((" " if s else "") + w for c in cues for w, s, _, _ in c["words"]) == text
    # cut at the segment's end: nothing shown after it
    cut = _engine.caption_cues(text, 2.0, 6.0, 4.0)
    assert cut[-1]["end"] == 4.0 and len(cut) < len(cues)


@pytest.mark.parametrize(
    "text",
    [
        "東京の夜は静かで、星が見えました。",
        "هذا نص عربي قصير للتجربة.",
        "שלום עולם, זה מבחן.",
        "Ünïcödé ñ ß",
    ],
)
def test_phrases_in_other_scripts(text):
    cues = _engine.caption_cues(text, 0.0, 3.0, 10.0)
    shown = "".join((" " if s else "") + w for c in cues for w, s, _, _ in c["words"])
    assert shown == text and cues[-1]["end"] == pytest.approx(3.0)
    # Words of a script without spaces are short: a phrase holds twice as many.
    most = 8 if "\u3000" <= text[0] <= "\u9fff" else 4
    assert all(len(c["words"]) <= most for c in cues)


@pytest.mark.parametrize(
    "typed,written",
    [("{\\i1}Look{\\i0}", "\\{\\i1\\}Look\\{\\i0\\}"), ("a\\Nb", "a\\\u2060Nb"),
     ("plain", "plain"), ("ends\\", "ends\\\u2060")],
)  # fmt: skip
def test_caption_text_is_never_read_as_styling(typed, written):
    assert escape(typed) == written


@pytest.mark.parametrize("speed", [1.0, 1.5])
def test_captions_burned_in_step_with_the_voice_and_written_as_files(
    engine, media_root, tmp_path, speed
):
    source = media_root / "source.mp4"
    plain = engine(source, [seg()], out="plain", speed=speed, cover=False, loudness=None)
    shown = engine(source, [seg()], out="shown", speed=speed, captions="boxed", loudness=None)
    cues = srt_cues(shown.with_suffix(".srt"))
    vtt = shown.with_suffix(".vtt").read_text(encoding="utf-8")
    assert vtt.startswith("WEBVTT") and vtt.count(" --> ") == len(cues)
    frame = 1 / 25
    # At 1.5x "Hello there," alone would be shown for half a second: it takes on the next words.
    assert cues[0][2].startswith("Hello there,")
    assert all(end - start >= 0.7 - frame for start, end, _ in cues), cues
    assert cues[0][0] == pytest.approx(0.0, abs=frame)
    assert cues[-1][1] == pytest.approx(spoken_length(tmp_path / "cache") / speed, abs=frame)
    for start, end, _ in cues:  # each phrase is in the picture while it is due
        t = (start + end) / 2
        assert difference(grey_frame(plain, t), grey_frame(shown, t)) > 4, t
    after = cues[-1][1] + 0.3  # the stretch goes on in silence: no caption
    assert after < 3.5 / speed
    assert difference(grey_frame(plain, after), grey_frame(shown, after)) < 2
    assert probe(shown.with_suffix(".jpg"))["streams"]["video"]["width"] == 1080


def test_the_word_style_highlights_the_word_being_spoken(engine, media_root):
    shown = engine(media_root / "source.mp4", [seg()], captions="word", loudness=None)
    (start, end, _), *_ = srt_cues(shown.with_suffix(".srt"))
    early, late = start + (end - start) * 0.2, start + (end - start) * 0.8
    # The same phrase, another word lit: the caption region changes within the phrase.
    assert difference(grey_frame(shown, early), grey_frame(shown, late)) > 1


@pytest.mark.parametrize(
    "text",
    ["Extraordinary circumstances demand remarkable patience.",
     "国際連合安全保障理事会の常任理事国は五か国です"],
)  # fmt: skip
def test_the_word_style_breaks_its_lines_where_the_phrase_does(tmp_path, text):
    import pysubs2

    from montavo import captions as cap

    cues = cap.cues_from(_engine.caption_cues(text, 0.0, 5.0, 5.0))
    cues = cap.write_burned(cues, tmp_path / "c.ass", "word", "lower", "DejaVu Sans")
    events = pysubs2.load(str(tmp_path / "c.ass")).events
    lines_by_event = [re.sub(r"\{[^}]*\}", "", e.text).split("\\N") for e in events]
    wanted = [c.lines for c in cues for w in c.words if w[3] > w[2]]
    assert lines_by_event == wanted and any(len(lines) == 2 for lines in wanted)


RLO, PDF, RLI, PDI = "\u202e", "\u202c", "\u2067", "\u2069"
SRT_TIMING = re.compile(r"\d\d:\d\d:\d\d,\d{3} --> \d\d:\d\d:\d\d,\d{3}")
VTT_TIMING = re.compile(r"\d\d:\d\d:\d\d\.\d{3} --> \d\d:\d\d:\d\d\.\d{3}")
VTT_STAMP = re.compile(r"<\d\d:\d\d:\d\d\.\d{3}>")  # a word's start within its cue


def strict_cues(text: str, kind: str) -> list[str]:
    """The cue texts of an SRT or WebVTT file read to the letter: blocks one blank line apart,
    each its number (SRT), its timing line and lines of text; no line break but LF anywhere,
    and no "-->" in a WebVTT cue's text."""
    assert "".join(line + "\n" for line in text.splitlines()) == text
    if kind == "vtt":
        assert text.startswith("WEBVTT\n\n")
        text = text.removeprefix("WEBVTT\n\n")
    assert text.endswith("\n\n") and "\n\n\n" not in text
    shown = []
    for n, block in enumerate(text[:-2].split("\n\n"), 1):
        lines = block.split("\n")
        if kind == "srt":
            assert lines.pop(0) == str(n)
        assert (SRT_TIMING if kind == "srt" else VTT_TIMING).fullmatch(lines.pop(0))
        assert lines and all(line.strip() for line in lines)
        if kind == "vtt":
            assert not any("-->" in line for line in lines)
            lines = [html.unescape(VTT_STAMP.sub("", line)) for line in lines]
        shown.append("\n".join(lines))
    return shown


@pytest.mark.parametrize(
    "typed,shown",
    [("One\ntwo.", ["One two."]),
     ("One\r\ntwo.", ["One two."]),
     ("A\u2028b\u2029c\x85d.", ["A b c d."]),
     ("One\n\ntwo.", ["One two."]),
     ("a --> b <c>&.", ["a --> b <c>&."]),
     # an override is closed where its phrase ends, and its closer in the next phrase dropped
     (f"Ab {RLO}cd. Ef gh.", [f"Ab {RLO}cd.{PDF}", "Ef gh."]),
     (f"Ab {RLO}cd. Ef{PDF} gh.", [f"Ab {RLO}cd.{PDF}", "Ef gh."]),
     (f"Ab{PDF} cd. {PDF}", ["Ab cd."]),
     (f"{RLI}Ab {RLO}cd. Ef{PDI} gh.", [f"{RLI}Ab {RLO}cd.{PDF}{PDI}", "Ef gh."]),
     (f"{RLI}Ab {RLO}c{PDI}d{PDF}.", [f"{RLI}Ab {RLO}c{PDI}d."])],
)  # fmt: skip
def test_caption_files_hold_each_phrase_whatever_the_narration_holds(tmp_path, typed, shown):
    import pysubs2

    from montavo import captions as cap

    cues = cap.cues_from(_engine.caption_cues(typed, 0.0, 4.0, 4.0))
    cap.write_text_files(cues, tmp_path / "c.srt", tmp_path / "c.vtt")
    for kind in ("srt", "vtt"):
        text = (tmp_path / f"c.{kind}").read_text(encoding="utf-8")
        assert strict_cues(text, kind) == shown
        # (pysubs2 reads a line with two of the words' own timestamps as a timing line)
        assert len(pysubs2.SSAFile.from_string(VTT_STAMP.sub("", text)).events) == len(shown)
    for style in ("bold", "word"):
        cap.write_burned(cues, tmp_path / "c.ass", style, "lower", "DejaVu Sans")
        events = pysubs2.load(str(tmp_path / "c.ass")).events
        burned = [re.sub(r"\{[^}]*\}", "", e.text).replace("\\N", "\n") for e in events]
        assert list(dict.fromkeys(burned)) == shown
    cap.write_cover(cues[0], tmp_path / "cover.ass", "boxed", "lower", "DejaVu Sans")
    cover = pysubs2.load(str(tmp_path / "cover.ass")).events
    assert [re.sub(r"\{[^}]*\}", "", e.text) for e in cover] == [shown[0]]


def burned_frames(ass: Path, times: list[float]) -> list[bytes]:
    """Grey frames of the captions alone, drawn small on black at the given times."""
    picks = "+".join(f"eq(n\\,{round(t * 10)})" for t in times)
    out = subprocess.run(
        ["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=black:s=270x480:r=10:d=12",
         "-vf", f"ass={ass},select='{picks}'", "-fps_mode", "passthrough",
         "-f", "rawvideo", "-pix_fmt", "gray", "-"],
        capture_output=True, check=True,
    ).stdout  # fmt: skip
    size = 270 * 480
    return [out[k : k + size] for k in range(0, len(out), size)]


def test_a_burned_override_turns_its_own_phrase_only(tmp_path):
    from montavo import captions as cap

    cues = cap.cues_from(_engine.caption_cues(f"Ab {RLO}cd. Ef\u2028gh.", 0.0, 4.0, 4.0))
    cap.write_burned(cues, tmp_path / "typed.ass", "bold", "middle", "DejaVu Sans")
    # What it must look like: the override's letters in reverse, then the next phrase as typed.
    first, second = cues
    looks = [cap.Cue(first.start, first.end, ["Ab .dc"], []),
             cap.Cue(second.start, second.end, ["Ef gh."], []),
             cap.Cue(10.0, 11.0, ["Ab cd."], [])]  # fmt: skip
    cap.write_burned(looks, tmp_path / "looks.ass", "bold", "middle", "DejaVu Sans")
    at = [(c.start + c.end) / 2 for c in cues]
    typed = burned_frames(tmp_path / "typed.ass", at)
    wanted = burned_frames(tmp_path / "looks.ass", [*at, 10.5])
    assert typed == wanted[:2]
    assert difference(typed[0], wanted[2]) > 0.1  # the override did turn its letters


# Sound


def band_level(path: Path, start: float, length: float, frequency: int) -> float:
    """The mean level in dB of a narrow band around frequency, over a stretch of the result."""
    err = subprocess.run(
        ["ffmpeg", "-hide_banner", "-ss", f"{start:.3f}", "-t", f"{length:.3f}", "-i", str(path),
         "-af", f"bandpass=f={frequency}:width_type=q:w=8,volumedetect", "-vn", "-f", "null", "-"],
        capture_output=True, text=True, check=True,
    ).stderr  # fmt: skip
    return float(re.search(r"mean_volume: (-?[\d.]+) dB", err).group(1))


def loudness_of(path: Path) -> tuple[float, float]:
    err = subprocess.run(
        ["ffmpeg", "-hide_banner", "-i", str(path), "-af", "ebur128=peak=true", "-vn",
         "-f", "null", "-"], capture_output=True, text=True, check=True,
    ).stderr  # fmt: skip
    integrated = float(re.findall(r"^\s*I:\s*(-?[\d.]+) LUFS", err, re.M)[-1])
    peak = float(re.findall(r"^\s*Peak:\s*(-?[\d.]+) dBFS", err, re.M)[-1])
    return integrated, peak


def tone(path: Path, frequency: int, seconds: float = 3.0) -> Path:
    subprocess.run(["ffmpeg", "-y", "-v", "error", "-f", "lavfi",
                    "-i", f"sine=frequency={frequency}:duration={seconds}", "-c:a", "libmp3lame",
                    str(path)], check=True)  # fmt: skip
    return path


def test_music_and_the_source_sound_duck_under_the_voice_at_the_target_loudness(engine, tmp_path):
    # Tones where the voice has next to no sound of its own: the source's at 9 kHz, the music's
    # at 50 Hz and shorter than the recap, so it loops.
    source = tmp_path / "tone.mp4"
    subprocess.run(["ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i", "testsrc=s=320x180:r=25:d=5",
                    "-f", "lavfi", "-i", "sine=frequency=9000:duration=5", "-c:v", "libx264",
                    "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "192k",
                    str(source)], check=True)  # fmt: skip
    music = tone(tmp_path / "music.mp3", 50, seconds=1.5)
    segments = [seg("0", "4", "Speak now, then stop.")]
    result = engine(source, segments, music=music, music_volume=12, source_audio=12,
                    cover=False)  # fmt: skip
    voice_end = spoken_length(tmp_path / "cache")
    assert voice_end + 1.2 < 4
    integrated, peak = loudness_of(result)
    assert integrated == pytest.approx(-14, abs=1) and peak <= -0.9
    for frequency in (9000, 50):
        under_voice = band_level(result, 0.3, voice_end - 0.6, frequency)
        after = band_level(result, voice_end + 0.5, 0.6, frequency)
        assert after - under_voice >= 8, (frequency, under_voice, after)


def window_loudness(path: Path, start: float, length: float) -> float:
    err = subprocess.run(
        ["ffmpeg", "-hide_banner", "-ss", f"{start:.3f}", "-t", f"{length:.3f}", "-i", str(path),
         "-af", "ebur128", "-vn", "-f", "null", "-"], capture_output=True, text=True, check=True,
    ).stderr  # fmt: skip
    return float(re.findall(r"^\s*I:\s*(-?[\d.]+) LUFS", err, re.M)[-1])


def test_music_sits_its_lu_under_the_voice_whatever_its_own_level(engine, tmp_path):
    source = tmp_path / "silent.mp4"
    subprocess.run(["ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i", "testsrc=s=160x90:r=25:d=5",
                    "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", str(source)],
                   check=True)  # fmt: skip
    segments = [seg("0", "5", "Speak now, then stop.")]
    found = []
    for name, gain in (("loud", -3), ("quiet", -28)):  # 25 dB apart
        music = tmp_path / f"{name}.mp3"
        subprocess.run(["ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i",
                        "anoisesrc=d=6:c=pink:a=0.5", "-af", f"volume={gain}dB", "-c:a",
                        "libmp3lame", str(music)], check=True)  # fmt: skip
        result = engine(source, segments, out=name, music=music, cover=False, loudness=None)
        voice_end = spoken_length(tmp_path / "cache")
        # The voice's words, and the music alone after them (before its fade-out).
        found.append((window_loudness(result, 0.1, voice_end - 0.2),
                      window_loudness(result, voice_end + 0.4, 3.4 - voice_end)))  # fmt: skip
    (voice, loud), (_, quiet) = found
    assert abs(loud - quiet) <= 1 and abs(voice - loud - 18) <= 2.5, found


def said_besides_the_small_source(records: list[dict]) -> list[tuple[str, str]]:
    """The warnings of a run, but the one every small test source earns (it is scaled up)."""
    return [(r["stage"], r["warning"]) for r in records
            if r.get("warning") and "will look soft" not in r["warning"]]  # fmt: skip


def tone_source(path: Path, seconds: float = 4.0) -> Path:
    """A small video with a steady 1 kHz tone at -18 dBFS: a sound under the voice whose peaks
    lie close to its loudness."""
    subprocess.run(["ffmpeg", "-y", "-v", "error", "-f", "lavfi",
                    "-i", f"testsrc=s=160x90:r=25:d={seconds}", "-f", "lavfi",
                    "-i", f"sine=frequency=1000:duration={seconds}", "-c:v", "libx264",
                    "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "192k",
                    str(path)], check=True)  # fmt: skip
    return path


LOUDNESS = [
    # options, target; the voice alone peaks about 14.5 dB over its loudness
    (dict(music="music", music_volume=12), -14),
    (dict(source_audio=12), -14),  # a quiet bed: the limiter takes about 11 dB
    (dict(), -24),  # gain alone
    (dict(source_audio=-6), -9),  # a dense bed over the voice carries the loudness
]


@pytest.mark.parametrize("options,target", LOUDNESS, ids=["music", "source", "-24", "-9"])
def test_the_result_measures_its_target_loudness(engine, tmp_path, options, target):
    source = tone_source(tmp_path / "tone.mp4")
    if "music" in options:
        options["music"] = tone(tmp_path / "music.mp3", 300, seconds=1.5)
    records = []
    result = engine(source, [seg("0", "4", "Speak now, then stop.")], cover=False,
                    loudness=target, on_progress=records.append, **options)  # fmt: skip
    integrated, peak = loudness_of(result)
    assert integrated == pytest.approx(target, abs=0.5) and peak <= -1.0
    assert not said_besides_the_small_source(records)


def test_a_target_the_ceiling_puts_out_of_reach_is_said_with_the_level_reached(engine, media_root):
    records = []
    result = engine(media_root / "source.mp4", [seg("0", "2", "Much too loud, please.")],
                    cover=False, loudness=-7, on_progress=records.append)  # fmt: skip
    ((stage, warning),) = said_besides_the_small_source(records)
    assert stage == "render"  # said by the stage that found it
    said = re.fullmatch(r"loudness: -7 LUFS is out of reach under the -1 dBTP ceiling; "
                        r"the recap is at (-[\d.]+) LUFS, ([\d.]+) LU under it", warning)  # fmt: skip
    assert said, warning
    reached, short = float(said[1]), float(said[2])
    assert reached + short == pytest.approx(-7, abs=0.05) and short > 0.5
    integrated, peak = loudness_of(result)
    assert integrated == pytest.approx(reached, abs=0.5) and peak <= -1.0


# Picture


def marked_source(path: Path) -> Path:
    """Black 16:9 with a white left edge and a grey right edge."""
    subprocess.run(
        ["ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i", "color=black:s=640x360:r=25:d=2",
         "-vf", "drawbox=x=0:y=0:w=24:h=360:color=white:t=fill,"
                "drawbox=x=616:y=0:w=24:h=360:color=gray:t=fill",
         "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", str(path)],
        check=True,
    )  # fmt: skip
    return path


def column_levels(path: Path, t: float | None) -> list[int]:
    """The mean grey level of each of 54 columns across the frame's middle band."""
    raw = grey_frame(path, t, crop="1080:200:0:860")
    columns = [raw[i::270] for i in range(270)]
    means = [sum(c) / len(c) for c in columns]
    return [round(sum(means[k : k + 5]) / 5) for k in range(0, 270, 5)]


def test_framing_moves_the_window_or_fits_the_whole_picture(engine, tmp_path):
    source = marked_source(tmp_path / "marked.mp4")
    segments = [seg("0", "1.5", "Look.")]
    options = dict(cover=False, loudness=None, use_cache=True)
    centre = column_levels(engine(source, segments, out="c", **options), 0.5)
    left = column_levels(engine(source, segments, out="x0", framing="x=0", **options), 0.5)
    blur = column_levels(engine(source, segments, out="b", framing="blur", **options), 0.5)
    assert max(centre) < 40  # the edges lie outside the centred window
    # the white edge, at the left: 24 of the window's 202 source columns
    assert min(left[:5]) > 200 and max(left[8:]) < 40
    # the whole width fitted: white at the left, grey at the right, black between
    assert blur[0] > 200 and 80 < blur[-1] < 180 and max(blur[3:-3]) < 40
    assert centre != blur


@pytest.mark.parametrize(
    ("options", "size", "edges"),
    [(dict(aspect="16:9"), (1920, 1080), True),  # the whole 16:9 picture
     (dict(aspect="1:1", height=720), (720, 720), False),  # its middle square
     (dict(aspect="4:5", framing="blur"), (1080, 1350), True)],  # fitted over its blur
)  # fmt: skip
def test_each_shape_frames_captions_and_covers_at_its_size(engine, tmp_path, options, size, edges):
    source = marked_source(tmp_path / "marked.mp4")
    result = engine(source, [seg("0", "1.5", "Look at this.")], captions="bold", loudness=None,
                    use_cache=True, **options)  # fmt: skip
    cover = result.with_suffix(".jpg")
    for made in (result, cover):
        info = probe(made)
        assert (info["streams"]["video"]["width"], info["streams"]["video"]["height"]) == size
    # A band across the middle, above the captions: the source's white edge at the left.
    raw = subprocess.run(
        ["ffmpeg", "-v", "error", "-ss", "0.5", "-i", str(result), "-frames:v", "1", "-vf",
         f"crop={size[0]}:{size[1] // 10}:0:{size[1] // 3},scale=100:10", "-f", "rawvideo",
         "-pix_fmt", "gray", "-"], capture_output=True, check=True).stdout  # fmt: skip
    left = sum(raw[k * 100] for k in range(10)) / 10
    assert (left > 150) == edges, left
    # The captions keep to the shape's safe area: none in the bottom part it keeps clear
    # (between the source's edges).
    from montavo import captions as cap
    from montavo.options import RecapOptions

    canvas = cap.canvas_of(RecapOptions(**{k: v for k, v in options.items() if k != "framing"}))
    bottom = canvas.safe.box(*size)[3]
    below = grey_frame(
        result, 0.5, f"{size[0] * 8 // 10}:{size[1] - bottom}:{size[0] // 10}:{bottom}"
    )
    above = grey_frame(
        result, 0.5, f"{size[0] * 8 // 10}:{bottom // 3}:{size[0] // 10}:{bottom * 2 // 3}"
    )
    assert max(above) > 200  # the caption, just over it
    assert max(below) < 60


def boxed_source(path: Path, size: str, inside: str, at: str) -> Path:
    """A bright moving picture of size ``inside`` padded with black to ``size`` at ``at``."""
    subprocess.run(
        ["ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i", f"testsrc2=s={inside}:r=25:d=3",
         "-vf", f"pad={size.replace('x', ':')}:{at}", "-c:v", "libx264", "-preset", "ultrafast",
         "-pix_fmt", "yuv420p", str(path)],
        check=True,
    )  # fmt: skip
    return path


@pytest.mark.parametrize("framing", ["centre", "x=0.2", "blur", "auto"])
def test_a_letterboxed_source_is_framed_on_its_picture_not_its_bars(engine, tmp_path, framing):
    # A 2.39:1 picture in a 16:9 frame: its bars would be the top and bottom of the result.
    source = boxed_source(tmp_path / "letterboxed.mp4", "640x360", "640x268", "0:46")
    segments = [seg("0", "2", "Look.")]

    def top(**options) -> float:
        result = engine(source, segments, out=f"o{len(options)}", framing=framing,
                        loudness=None, use_cache=True, **options)  # fmt: skip
        for made, t in ((result, 1.0), (result.with_suffix(".jpg"), None)):
            band = grey_frame(made, t, "1080:96:0:0")
            yield sum(band) / len(band)

    inside, kept = list(top()), list(top(keep_borders=True))
    assert min(inside) > 40 and max(kept) < 25, (inside, kept)


def test_a_small_source_is_said_to_be_scaled_up(engine, clips):
    source = clips["carphone"]  # 176x144, real footage
    records: list[dict] = []
    engine(source, [seg("0", "2", "Look.")], cover=False, loudness=None, use_cache=True,
           on_progress=records.append)  # fmt: skip
    (said,) = [r["warning"] for r in records if r.get("warning")]
    assert "176x144" in said and "13.3x" in said and "1080x1920" in said


def test_the_cover_is_framed_as_the_segment_it_shows(engine, tmp_path):
    source = marked_source(tmp_path / "marked.mp4")
    segments = [seg("0", "1", "Look.") | {"framing": "x=0"}, seg("1", "2", "Then.")]
    result = engine(source, segments, loudness=None, use_cache=True)  # the recap centred
    left = column_levels(result.with_suffix(".jpg"), None)  # its moment: the first segment's
    assert min(left[:5]) > 200 and max(left[8:]) < 40


def test_the_cover_carries_the_caption_of_its_own_moment(engine, tmp_path):
    source = tmp_path / "black.mp4"
    subprocess.run(["ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i",
                    "color=black:s=640x360:r=25:d=4", "-c:v", "libx264", "-preset", "ultrafast",
                    "-pix_fmt", "yuv420p", str(source)], check=True)  # fmt: skip
    segments = [seg("0", "2", "Look."), seg("2", "4", "Then we go on, far along the road.")]

    def ink(at):
        result = engine(source, segments, out=f"at{at}", cover_at=at, captions="bold",
                        loudness=None, use_cache=True)  # fmt: skip
        return sum(v > 128 for v in grey_frame(result.with_suffix(".jpg"), None))

    first, silent, second = ink(0.1), ink(1.8), ink(2.1)
    # "Look." is said in half a second: at 1.8 s nothing is shown, and at 2.1 s the next phrase.
    assert silent == 0 and 0 < first < second, (first, silent, second)


def test_per_segment_extras_and_other_scripts(engine, media_root, tmp_path):
    segments = [
        seg("0", "1", "Fast.", speed=2),
        seg("1", "2.5", "Zweiter Teil.", voice="de", framing="blur"),
        seg("2.5", "4", "Shown instead.", caption="東京 — مرحبا بالعالم"),
    ]
    result = engine(media_root / "source.mp4", segments, speed=1.0, captions="bold",
                    loudness=None)  # fmt: skip
    cues = srt_cues(result.with_suffix(".srt"))
    assert cues[-1][2].replace("\n", " ") == "東京 — مرحبا بالعالم"  # the dash goes with its word
    info = probe(result)
    video = float(info["streams"]["video"]["duration"])
    assert video == pytest.approx(float(info["streams"]["audio"]["duration"]), abs=0.05)
    assert video < 4.0  # the first second played twice as fast


BAD = [
    (dict(framing="x=1.5"), [seg()], "framing must be centre, blur, auto or x=FRACTION", None),
    (dict(framing="zoom"), [seg()], "framing must be", None),
    (dict(), [seg(framing="x=-1")], "'framing' must be centre, blur, auto or x=FRACTION", 1),
    (dict(captions="bold", captions_font="No Such Font Family"), [seg()], "is not installed", None),
    (dict(captions="neon"), [seg()], "captions style must be one of", None),
    (dict(), [seg(), seg(caption="bell\u0007")], "'caption' holds a control character (U+0007)", 2),
    (dict(), [seg(speed=0)], "'speed' must be a number from 0.1 to 10", 1),
    (dict(), [seg(speed="fast")], "'speed' must be a number", 1),
    (dict(music_volume=99), [seg()], "music level must be from -20 to 60 LU", None),
    (dict(loudness=0), [seg()], "loudness must be from -40 to -5 LUFS", None),
    (dict(cover_at="soon"), [seg()], "the cover's time is not a time", None),
]


@pytest.mark.parametrize("options,segments,message,number", BAD)
def test_bad_creator_inputs_are_refused_before_any_work(
    engine, media_root, speech_service, tmp_path, options, segments, message, number
):
    before = speech_service.requests_received
    with pytest.raises(montavo.InputError) as caught:
        engine(media_root / "source.mp4", segments, **options)
    assert message in str(caught.value) and caught.value.segment == number
    assert speech_service.requests_received == before and not (tmp_path / "out").exists()


@pytest.mark.parametrize(
    "content", [json.dumps({"not": "audio"}), "ffconcat version 1.0\nfile '/etc/passwd'\n"]
)
def test_a_music_file_that_is_not_audio_is_refused(engine, media_root, tmp_path, content):
    text = tmp_path / "song.mp3"
    text.write_text(content)
    with pytest.raises(montavo.InputError, match="the music file is not a sound"):
        engine(media_root / "source.mp4", [seg()], music=text)
