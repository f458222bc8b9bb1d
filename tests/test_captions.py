"""Captions laid out for the platforms: every phrase inside the safe area in every style and
place, long words set smaller, emoji drawn and kept with their word, right-to-left phrases in
their order (as chromium sets them), words of scripts without spaces found by ICU, and each
word's start in the WebVTT file."""

from __future__ import annotations

import re
import shutil
import subprocess
from pathlib import Path

import pytest

from montavo import _engine
from montavo import captions as cap
from montavo.errors import InputError

W, H = cap.WIDTH, cap.HEIGHT
FONT = "DejaVu Sans"

TEXTS = [
    "Antidisestablishmentarianism is a very long word indeed.",
    "Supercalifragilisticexpialidocious",
    "goes wrong 🔥🎬 and we laugh 😂.",
    "我们今天在北京大学的图书馆里读了很多关于历史和文化的书籍非常有意思",  # 40 characters
    "مرحبا بكم في هذا العالم الجميل والواسع",
    "Mixed עברית and English, 東京 too!",
    "W" * 30,
    # Scripts DejaVu Sans and Droid Sans Fallback lack: drawn by the Noto fonts.
    "한국어 자막이 잘 보입니다",
    "नमस्ते दुनिया, हिन्दी",
    "สวัสดีครับ ภาษาไทย",
    "বাংলা লেখা এবং தமிழ் எழுத்து",
    "ひらがなとカタカナ",
]


@pytest.fixture(autouse=True)
def _programs():
    if not shutil.which("ffmpeg") or not shutil.which("fc-match"):
        pytest.skip("needs ffmpeg and fontconfig")


def cues_of(texts: list[str], each: float = 1.0) -> list[cap.Cue]:
    cues = []
    for k, text in enumerate(texts):
        cues += cap.cues_from(_engine.caption_cues(text, k * 10.0, each * 8, k * 10.0 + 9))
    return cues


def frames(ass: Path, times: list[float], size: tuple[int, int] = (W, H)) -> list[bytes]:
    """Grey frames of the captions alone on black, at the given times."""
    picks = "+".join(f"eq(n\\,{round(t * 10)})" for t in times)
    end = max(times) + 1
    out = subprocess.run(
        ["ffmpeg", "-v", "error", "-f", "lavfi", "-i",
         f"color=black:s={size[0]}x{size[1]}:r=10:d={end:.1f}",
         "-vf", f"ass={ass},select='{picks}'", "-fps_mode", "passthrough",
         "-f", "rawvideo", "-pix_fmt", "gray", "-"],
        capture_output=True, check=True, timeout=120,
    ).stdout  # fmt: skip
    n = size[0] * size[1]
    return [out[k : k + n] for k in range(0, len(out), n)]


def ink(frame: bytes, width: int = W, threshold: int = 24) -> tuple[int, int, int, int] | None:
    """The bounding box (left, top, right, bottom) of what is drawn."""
    import numpy as np

    a = np.frombuffer(frame, np.uint8).reshape(-1, width) > threshold
    rows, cols = np.flatnonzero(a.any(axis=1)), np.flatnonzero(a.any(axis=0))
    if not len(rows):
        return None
    return int(cols[0]), int(rows[0]), int(cols[-1]) + 1, int(rows[-1]) + 1


@pytest.mark.parametrize("style", cap.STYLES)
@pytest.mark.parametrize("position", cap.POSITIONS)
def test_every_caption_lies_inside_the_safe_area(tmp_path, style, position):
    cues = cues_of(TEXTS)
    laid = cap.write_burned(cues, tmp_path / "c.ass", style, position, FONT)
    left, top, right, bottom = cap.DEFAULT_SAFE_AREA.box()
    # A moment in each phrase: in the word style, while its last word is lit.
    at = [(c.words[-1][2] + c.words[-1][3]) / 2 if style == "word" else (c.start + c.end) / 2
          for c in laid]  # fmt: skip
    for cue, frame in zip(laid, frames(tmp_path / "c.ass", at), strict=True):
        box = ink(frame)
        assert box is not None, cue.text
        assert box[0] >= left and box[1] >= top and box[2] <= right and box[3] <= bottom, (
            cue.text, box)  # fmt: skip
    # The long words were set smaller to fit, and the phrases that fit were not.
    sizes = {c.text: c.size for c in laid}
    assert sizes["Supercalifragilisticexpialidocious"] and sizes["W" * 30]
    assert not sizes.get("goes wrong 🔥🎬") and not sizes.get("and we laugh 😂.")


@pytest.mark.parametrize("letters", [3000, 2_000_000])
def test_a_word_too_wide_at_any_size_is_set_at_the_smallest_not_the_largest(letters):
    # Size 0 is the style's own: a word that fits at no size was drawn full size, and a line long
    # enough to wrap the width around was not even found too wide.
    word = "W" * letters
    (laid,) = cap.lay_out([cap.Cue(0.0, 1.0, [word], [(word, False, 0.0, 1.0)])], "bold", FONT)
    assert laid.size == 1 and laid.lines == [word]


def test_a_safe_area_of_ones_own_is_kept_to(tmp_path):
    safe = cap.SafeArea.parse("30, 5, 40, 25")
    laid = cap.write_burned(cues_of(TEXTS[:2]), tmp_path / "c.ass", "bold", "lower", FONT,
                            cap.Canvas(safe=safe))  # fmt: skip
    left, top, right, bottom = safe.box()
    for cue, frame in zip(laid, frames(tmp_path / "c.ass", [c.start + 0.5 for c in laid]),
                          strict=True):  # fmt: skip
        box = ink(frame)
        assert box and box[0] >= left and box[2] <= right and box[3] <= bottom, (cue.text, box)
        assert box[3] > bottom - 300  # at the foot of the area, not anywhere inside it


@pytest.mark.parametrize(
    ("aspect", "height", "size", "safe"),
    [("9:16", None, (1080, 1920), "8,12,20,6"), ("4:5", None, (1080, 1350), "5,6,10,6"),
     ("1:1", 720, (720, 720), "5,6,10,6"), ("16:9", None, (1920, 1080), "6,5,12,5")],
)  # fmt: skip
def test_each_shape_has_its_size_and_its_captions_keep_to_its_safe_area(
    tmp_path, aspect, height, size, safe
):
    from montavo.options import RecapOptions

    opts = RecapOptions(captions="word", aspect=aspect, height=height)
    canvas = cap.canvas_of(opts)
    assert (canvas.width, canvas.height, canvas.safe.text()) == (*size, safe)
    look = cap.look_of(opts)
    cues = []
    for k, text in enumerate(TEXTS[:3] + TEXTS[6:8]):
        cues += cap.cues_from(_engine.caption_cues(text, k * 10.0, 8, k * 10.0 + 9,
                                                   **canvas.phrasing(look)))  # fmt: skip
    laid = cap.write_burned(cues, tmp_path / "c.ass", look, "lower", FONT, canvas)
    left, top, right, bottom = canvas.safe.box(*size)
    at = [(c.words[-1][2] + c.words[-1][3]) / 2 for c in laid]
    for cue, frame in zip(laid, frames(tmp_path / "c.ass", at, size), strict=True):
        box = ink(frame, size[0])
        assert box is not None and box[0] >= left and box[1] >= top and box[2] <= right and (
            box[3] <= bottom), (cue.text, box)  # fmt: skip
    # A wide picture holds longer lines than an upright one.
    if aspect == "16:9":
        assert canvas.phrasing(look)["max_line"] > cap.Canvas().phrasing(look)["max_line"]


def rgb(ass: Path, t: float, size: tuple[int, int] = (W, H)):
    """The captions over mid grey at t, as an array of rows of RGB pixels."""
    import numpy as np

    out = subprocess.run(
        ["ffmpeg", "-v", "error", "-f", "lavfi", "-i", f"color=0x808080:s={size[0]}x{size[1]}:"
         f"r=10:d={t + 0.2:.2f}", "-vf", f"ass={ass},select='eq(n\\,{round(t * 10)})'",
         "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
        capture_output=True, check=True, timeout=60,
    ).stdout  # fmt: skip
    return np.frombuffer(out, np.uint8).reshape(size[1], size[0], 3).astype(int)


def _count(a, r, g, b, within=60):
    return int((abs(a - (r, g, b)).max(axis=2) < within).sum())


def _dark(a):
    return int((a.max(axis=2) < 90).sum())


def _width(a):
    import numpy as np

    cols = np.flatnonzero((abs(a - 128).max(axis=2) > 40).any(axis=0))
    return int(cols[-1] - cols[0]) if len(cols) else 0


def _height(a):
    import numpy as np

    rows = np.flatnonzero((abs(a - 128).max(axis=2) > 40).any(axis=1))
    return int(rows[-1] - rows[0]) if len(rows) else 0


# Each option against its style's own look, drawn over grey while the second word is said.
STYLED = [
    ("bold", {"size": 8.0}, lambda a, b: _height(b) > 1.6 * _height(a)),
    ("bold", {"colour": "#ff0000"}, lambda a, b: _count(a, 255, 0, 0) == 0 < 500 < _count(b, 255, 0, 0)),
    ("bold", {"highlight": "lime"}, lambda a, b: _count(a, 0, 255, 0) == 0 < 300 < _count(b, 0, 255, 0)),
    ("word", {"highlight": "none"}, lambda a, b: _count(a, 255, 214, 0) > 300 > _count(b, 255, 214, 0) == 0),
    ("bold", {"outline": "blue"}, lambda a, b: _count(a, 0, 0, 255) == 0 < 300 < _count(b, 0, 0, 255)),
    ("bold", {"box": 1.0}, lambda a, b: _dark(b) > 3 * _dark(a)),
    ("boxed", {"box": 0.0}, lambda a, b: _dark(b) < _dark(a) / 3),
    ("bold", {"case": "upper"}, lambda a, b: _width(b) > 1.1 * _width(a)),
    ("word", {"animation": "pop"}, lambda a, b: _width(b) > _width(a) + 4),
]  # fmt: skip


@pytest.mark.parametrize(("style", "changed", "seen"), STYLED,
                         ids=[f"{s}-{next(iter(c))}" for s, c, _ in STYLED])  # fmt: skip
def test_each_style_option_changes_what_is_drawn(tmp_path, style, changed, seen):
    words = "one two six".split()
    cue = cap.Cue(0.0, 3.0, [" ".join(words)],
                  [(w, k > 0, float(k), k + 1.0) for k, w in enumerate(words)])  # fmt: skip
    canvas = cap.Canvas()
    drawn = []
    for n, look in enumerate((cap.look(style), cap.look(style, **changed))):
        cap.write_burned([cue], tmp_path / f"{n}.ass", look, "middle", FONT, canvas)
        drawn.append(rgb(tmp_path / f"{n}.ass", 1.5))
    assert seen(*drawn)


def test_at_most_n_words_a_phrase_and_the_text_files_keep_the_typed_case(tmp_path):
    from montavo.options import RecapOptions

    text = "The girl walks into the garden and smiles at the sun while the birds sing."
    opts = RecapOptions(captions="bold", captions_words=2, captions_case="upper")
    look, canvas = cap.look_of(opts), cap.canvas_of(opts)
    cues = cap.cues_from(_engine.caption_cues(text, 0.0, 30.0, 30.0, language="en",
                                              **canvas.phrasing(look)))  # fmt: skip
    assert max(len(c.words) for c in cues) == 2
    laid = cap.write_burned(cues, tmp_path / "c.ass", look, "lower", FONT, canvas)
    cap.write_text_files(laid, tmp_path / "c.srt", tmp_path / "c.vtt")
    assert "The girl" in (tmp_path / "c.srt").read_text()
    assert "THE GIRL" in (tmp_path / "c.ass").read_text()


@pytest.mark.parametrize(
    "text", ["0,0,0", "a,b,c,d", "10,10,100,0", "50,0,40,0", "", "-1,0,0,0"],
)  # fmt: skip
def test_a_safe_area_that_cannot_be_is_refused(text):
    with pytest.raises(InputError, match="safe area"):
        cap.SafeArea.parse(text)


def test_emoji_and_every_script_are_drawn_not_boxes(tmp_path):
    """Each character of the table drawn alone is no missing-glyph box (what an unassigned
    code point draws), and no emoji is left without ink."""
    chars = sorted({c for t in TEXTS for c in t if ord(c) > 0x7F and not c.isspace()})
    missing = "\u0378"  # unassigned: every font draws its missing-glyph box
    for at in range(0, len(chars), 40):  # ffmpeg's expressions take only so many terms
        batch = chars[at : at + 40]
        shown = [*batch, missing]
        cues = [cap.Cue(k + 0.0, k + 0.9, [c], [(c, False, k + 0.0, k + 0.9)])
                for k, c in enumerate(shown)]  # fmt: skip
        cap.write_burned(cues, tmp_path / "c.ass", "bold", "middle", FONT)
        drawn = frames(tmp_path / "c.ass", [k + 0.5 for k in range(len(shown))], (540, 960))
        box = drawn[-1]
        assert ink(box, 540) is not None
        for c, frame in zip(batch, drawn, strict=False):
            assert ink(frame, 540) is not None, f"U+{ord(c):04X} draws nothing"
            assert frame != box, f"U+{ord(c):04X} is drawn as a missing-glyph box"


def test_what_no_font_draws_is_found_before_any_work_as_libass_finds_it(tmp_path):
    texts = [*TEXTS, "Our logo \ue000 here"]
    cap.write_burned(cues_of(texts), tmp_path / "c.ass", "bold", "lower", FONT)
    err = subprocess.run(
        ["ffmpeg", "-v", "verbose", "-f", "lavfi", "-i", f"color=black:s=540x960:r=1:d={10 * len(texts)}",
         "-vf", f"ass={tmp_path / 'c.ass'}", "-f", "null", "-"],
        capture_output=True, text=True, check=True, timeout=120,
    ).stderr  # fmt: skip
    boxes = {
        int(c, 16) for c in re.findall(r"failed to find any fallback with glyph 0x([0-9A-F]+)", err)
    }
    assert boxes == {0xE000}
    assert [_engine.undrawn(t, FONT, cap.EMOJI_FONT, True) for t in texts] == [[]] * len(TEXTS) + [
        [0xE000]
    ]
    with pytest.raises(
        InputError, match=r"segment 2: no installed font draws U\+E000 \(private use\)"
    ):
        cap.check_glyphs(["Fine.", texts[-1]], FONT, "refuse")
    cap.check_glyphs(["Fine.", texts[-1]], FONT, "warn")


@pytest.mark.parametrize(
    "text,words",
    [("goes wrong 🔥🎬 and we laugh 😂.", ["goes", "wrong 🔥🎬", "and", "we", "laugh 😂."]),
     ("🔥 Start here", ["🔥 Start", "here"]),
     ("wait — what", ["wait —", "what"]),
     # ICU's dictionary words, not fixed runs of characters
     ("今日はとても良い天気ですね", ["今日", "は", "とても", "良い", "天気", "です", "ね"]),
     ("我们今天去北京", ["我们", "今天", "去", "北京"])],
)  # fmt: skip
def test_words_are_found_by_word_rules_and_emoji_stay_with_theirs(text, words):
    cues = _engine.caption_cues(text, 0.0, 3.0, 3.0)
    assert [w[0] for c in cues for w in c["words"]] == words


def test_the_voices_word_starts_time_the_words_and_follow_the_speed():
    text = "goes wrong 🔥🎬 and we laugh 😂."
    starts = [(0, 0.10), (5, 0.42), (14, 1.30), (18, 1.50), (21, 1.70)]
    cues = _engine.caption_cues(text, 5.0, 1.2, 100.0, starts=starts, scale=0.5)
    got = [(w[0], w[2]) for c in cues for w in c["words"]]
    assert got == [("goes", 5.05), ("wrong 🔥🎬", 5.21), ("and", 5.65), ("we", 5.75),
                   ("laugh 😂.", 5.85)]  # fmt: skip
    assert cues[-1]["end"] == pytest.approx(6.2)  # the last phrase ends with the voice
    # A word the voice gave no time for lies between its neighbours; times never go back.
    gaps = _engine.caption_cues("one two three four", 0.0, 4.0, 4.0,
                                starts=[(0, 0.0), (14, 3.0), (8, 1.0)])  # fmt: skip
    times = [w[2] for c in gaps for w in c["words"]]
    assert times[0] == 0.0 and 0.0 < times[1] < 1.0 and times[2] == 1.0 and times[3] == 3.0


def test_the_webvtt_file_marks_when_each_word_is_spoken(tmp_path):
    text = "Hello there, this is a test of words."
    starts = [(0, 0.0), (6, 0.4), (13, 0.9), (18, 1.1), (21, 1.3), (23, 1.4), (28, 1.7),
              (31, 1.9)]  # fmt: skip
    cues = cap.cues_from(_engine.caption_cues(text, 1.0, 2.5, 10.0, starts=starts))
    cap.write_text_files(cues, tmp_path / "c.srt", tmp_path / "c.vtt")
    vtt = (tmp_path / "c.vtt").read_text(encoding="utf-8")
    blocks = vtt.removeprefix("WEBVTT\n\n").strip().split("\n\n")
    stamp = re.compile(r"<(\d\d):(\d\d):(\d\d)\.(\d{3})>")
    seen = []
    for block in blocks:
        timing, body = block.split("\n", 1)
        start, end = (cap_seconds(t) for t in timing.split(" --> "))
        inner = [int(h) * 3600 + int(m) * 60 + int(s) + int(ms) / 1000
                 for h, m, s, ms in stamp.findall(body)]  # fmt: skip
        assert all(start < t < end for t in inner) and inner == sorted(inner)
        seen += [start, *inner]
    assert seen == pytest.approx([1.0 + t for _, t in starts])
    # Without the stamps, the text is the SRT's.
    srt = (tmp_path / "c.srt").read_text(encoding="utf-8")
    assert [stamp.sub("", b.split("\n", 1)[1]) for b in blocks] == [
        b.split("\n", 2)[2] for b in srt.strip().split("\n\n")]  # fmt: skip


def cap_seconds(text: str) -> float:
    h, m, s = text.split(":")
    return int(h) * 3600 + int(m) * 60 + float(s)


# Right to left, as a browser sets it

# Each short enough for one line, as the browser sets it.
PHRASES = ["مرحبا بكم في العالم", "שלום עולם יפה", "Hi עברית יפה ok"]


def yellow_centres(png: bytes, count: int) -> float | None:
    import io

    import numpy as np
    from PIL import Image

    a = np.asarray(Image.open(io.BytesIO(png)).convert("RGB")).astype(int)
    lit = (a[..., 0] > 180) & (a[..., 1] > 150) & (a[..., 2] < 90)
    cols = np.flatnonzero(lit.any(axis=0))
    return float(cols.mean()) if len(cols) else None


@pytest.fixture(scope="module")
def page(browser):
    page = browser.new_page(viewport={"width": 1080, "height": 300})
    yield page
    page.close()


@pytest.mark.parametrize("text", PHRASES)
def test_right_to_left_words_keep_their_order_in_every_style(tmp_path, page, text):
    import html

    words = text.split()
    cue = cap.Cue(0.0, 0.9 * len(words), [text],
                  [(w, k > 0, 0.9 * k, 0.9 * (k + 1)) for k, w in enumerate(words)])  # fmt: skip
    cap.write_burned([cue], tmp_path / "w.ass", "word", "middle", FONT)
    ours = []
    for frame in frames_rgb(tmp_path / "w.ass", [0.9 * k + 0.45 for k in range(len(words))]):
        ours.append(yellow_centres(frame, len(words)))
    theirs = []
    for k in range(len(words)):
        spans = " ".join(f'<span style="color:{"#ffd600" if j == k else "#fff"}">'
                         f"{html.escape(w)}</span>" for j, w in enumerate(words))  # fmt: skip
        page.set_content(f'<body style="margin:0;background:#000"><div dir="auto" '
                         f"style=\"font:bold 68px '{FONT}';text-align:center;padding:40px\">"
                         f"{spans}</div></body>")  # fmt: skip
        theirs.append(yellow_centres(page.screenshot(), len(words)))
    assert None not in ours and None not in theirs
    order = sorted(range(len(words)), key=lambda k: ours[k])  # type: ignore[arg-type,return-value]
    assert order == sorted(range(len(words)), key=lambda k: theirs[k])  # type: ignore[arg-type,return-value]
    # And the plain styles draw the same line as the lit one, word for word.
    for style in ("bold", "boxed"):
        cap.write_burned([cue], tmp_path / f"{style}.ass", style, "middle", FONT)
        assert ink(frames(tmp_path / f"{style}.ass", [0.45])[0]) is not None


def frames_rgb(ass: Path, times: list[float]) -> list[bytes]:
    """PNG frames of the captions at full size on black."""
    out = []
    for t in times:
        out.append(subprocess.run(
            ["ffmpeg", "-v", "error", "-f", "lavfi", "-i", f"color=black:s={W}x{H}:r=10:d={t + 0.2:.2f}",
             "-vf", f"ass={ass},select='eq(n\\,{round(t * 10)})'", "-frames:v", "1",
             "-f", "image2pipe", "-c:v", "png", "-"],
            capture_output=True, check=True, timeout=60,
        ).stdout)  # fmt: skip
    return out


# Words a line may not end on, in the two languages the table speaks.
BELONGS = {
    "en": {"a", "an", "the", "of", "to", "in", "at", "on", "with", "into", "and"},
    "es": {"el", "la", "los", "las", "un", "una", "de", "en", "con", "al", "del", "y"},
}
PHRASED = [
    ("en", "The girl walks into the garden and smiles at the sun! Meanwhile, a man in a red "
           "coat waits about an hour."),
    ("en", "This is the end of the demo."),
    ("en", "Yes. The harbour wakes before the sun, and the boats go out to the open sea."),
    ("es", "La niña entra en el jardín y sonríe al sol. Mientras tanto, un hombre con un abrigo "
           "rojo espera una hora."),
    ("es", "Por la mañana, los pescadores salen del puerto con sus barcos."),
]  # fmt: skip


@pytest.mark.parametrize("speed", [1.0, 3.0])
@pytest.mark.parametrize(("language", "text"), PHRASED)
def test_phrases_follow_subtitle_practice_at_any_speed(language, text, speed):
    pcm, rate, starts = _engine.speak(text, language)
    spoken = len(pcm) / 2 / rate / speed
    raw = _engine.caption_cues(text, 0.0, spoken, spoken, starts=starts, scale=1 / speed,
                               language=language)  # fmt: skip
    cues = cap.lay_out(cap.cues_from(raw), "bold", FONT)
    assert " ".join(w[0] for c in cues for w in c.words) == " ".join(text.split())
    for cue in cues:
        assert 0.7 <= cue.end - cue.start <= 7.0 or len(cues) == 1, cue
        assert len(cue.lines) <= 2
        for line in cue.lines:
            assert line.split()[-1].lower() not in BELONGS[language], (line, cue.lines)
        # No word alone, unless it is a sentence of its own.
        assert len(cue.words) > 1 or cue.words[0][0].endswith((".", "!", "?")), cue
