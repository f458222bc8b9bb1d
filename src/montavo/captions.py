"""Captions as files: the styled ASS file libass burns into the picture, and the SRT and WebVTT
files platforms take beside the video. The phrases and their times come from the engine
(``_engine.caption_cues``), which also measures the text as libass will draw it
(``_engine.text_widths``), so every caption is set inside the safe area: lines broken where
they fit, and a phrase too wide for it set smaller. The ASS file is written with pysubs2."""

from __future__ import annotations

import dataclasses
import shutil
import subprocess
from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Literal

import pysubs2

from . import _engine
from .errors import InputError

Style = Literal["bold", "boxed", "word"]
Position = Literal["lower", "middle", "upper"]
STYLES: tuple[Style, ...] = ("bold", "boxed", "word")
POSITIONS: tuple[Position, ...] = ("lower", "middle", "upper")

WIDTH, HEIGHT = 1080, 1920  # the upright shape's, the default
# Emoji are drawn from an outline font: libass draws no colour bitmap glyphs (Noto Color
# Emoji's), and without a font of its own an emoji falls back to a missing-glyph box.
EMOJI_FONT = "Symbola"
# At most this much of the safe area's width for one line of a phrase shown whole.
ONE_LINE = 0.9
POP = 1.15  # how much the lit word grows with --captions-animation pop


@dataclass(frozen=True)
class Look:
    """How captions are drawn: a named style's preset, changed by the captions options."""

    size: float = 80 / 19.2  # per cent of the picture's height
    colour: str = "#ffffff"
    highlight: str | None = None  # the lit word's colour; None: no word is lit
    outline: str = "#000000"  # the outline's colour, or the box's where there is one
    box: float = 0.0  # the box's opacity behind each line; 0: an outline instead
    upper: bool = False
    words: int | None = None  # at most this many words a phrase
    pop: bool = False

    def pixels(self, height: int) -> int:
        return max(1, round(height * self.size / 100))

    def reach(self, height: int) -> int:
        """How far the outline (or box), the shadow and some air reach past the glyphs."""
        return round(self.pixels(height) * (0.28 if self.box else 0.15))

    def cased(self, text: str) -> str:
        return text.upper() if self.upper else text

    def still(self) -> Look:
        """The look on a single frame: no word is being spoken."""
        return dataclasses.replace(self, highlight=None, pop=False)


PRESETS: dict[str, Look] = {
    "bold": Look(),
    "boxed": Look(size=3.75, box=0.62),
    "word": Look(highlight="#ffd600"),
}


def colour_hex(text: str) -> str | None:
    """A CSS colour name or #rrggbb (or #rgb) as #rrggbb; None for what is neither."""
    import webcolors

    said = text.strip().lower()
    try:
        return webcolors.normalize_hex(said) if said.startswith("#") else (
            webcolors.name_to_hex(said))  # fmt: skip
    except ValueError:
        return None


def _hex(colour: str | None) -> str | None:
    if colour is None or colour == "none":
        return colour
    found = colour_hex(colour)
    if found is None:
        raise InputError(f"not a CSS colour name or #rrggbb: {colour!r}")
    return found


def look(style: str, *, size: float | None = None, colour: str | None = None,
         highlight: str | None = None, outline: str | None = None, box: float | None = None,
         case: str = "as-typed", words: int | None = None,
         animation: str = "none") -> Look:  # fmt: skip
    """The style's preset with each option given in place of its own."""
    preset = PRESETS[style]
    colour, highlight, outline = _hex(colour), _hex(highlight), _hex(outline)
    lit = preset.highlight if highlight is None else None if highlight == "none" else highlight
    return Look(preset.size if size is None else size, colour or preset.colour, lit,
                outline or preset.outline, preset.box if box is None else box,
                case == "upper", words, animation == "pop")  # fmt: skip


def look_of(opts: Any) -> Look:
    """The look the recap's options choose (with captions on)."""
    return look(opts.captions or "bold", size=opts.captions_size, colour=opts.captions_colour,
                highlight=opts.captions_highlight, outline=opts.captions_outline,
                box=opts.captions_box_opacity, case=opts.captions_case,
                words=opts.captions_words, animation=opts.captions_animation)  # fmt: skip


@dataclass(frozen=True)
class SafeArea:
    """The part of the picture captions keep to, as fractions of its height (top, bottom) and
    width (left, right) kept clear: the platforms draw their buttons, names and text over the
    bottom and the right of a short."""

    top: float = 0.08
    right: float = 0.12
    bottom: float = 0.20
    left: float = 0.06

    @classmethod
    def parse(cls, text: str) -> SafeArea:
        """``TOP,RIGHT,BOTTOM,LEFT`` in per cent of the picture, as CSS orders a margin."""
        parts = [p.strip().removesuffix("%") for p in str(text).split(",")]
        try:
            values = [float(p) for p in parts]
        except ValueError:
            values = []
        if len(values) != 4 or not all(0 <= v < 100 for v in values):
            raise InputError(f"the safe area must be TOP,RIGHT,BOTTOM,LEFT in per cent, each "
                             f"from 0 to under 100, not {text!r}")  # fmt: skip
        top, right, bottom, left = (v / 100 for v in values)
        if top + bottom > 0.8 or left + right > 0.8:
            raise InputError(f"the safe area {text!r} leaves less than a fifth of the picture "
                             "for the captions")  # fmt: skip
        return cls(top, right, bottom, left)

    def text(self) -> str:
        return ",".join(f"{v * 100:g}" for v in (self.top, self.right, self.bottom, self.left))

    def box(self, width: int = WIDTH, height: int = HEIGHT) -> tuple[int, int, int, int]:
        """Left, top, right and bottom edges, in pixels of a picture of that size."""
        return (round(width * self.left), round(height * self.top),
                round(width * (1 - self.right)), round(height * (1 - self.bottom)))  # fmt: skip


DEFAULT_SAFE_AREA = SafeArea()


@dataclass(frozen=True)
class Canvas:
    """The picture captions are drawn on: its size and the part of it they keep to."""

    width: int = WIDTH
    height: int = HEIGHT
    safe: SafeArea = DEFAULT_SAFE_AREA

    def room(self, look: Look) -> int:
        """The width a line may take, in pixels."""
        left, _, right, _ = self.safe.box(self.width, self.height)
        return right - left - 2 * look.reach(self.height)

    def phrasing(self, look: Look) -> dict[str, int]:
        """How long the engine's phrases may be: the characters a line holds at this size
        (about 1.67 of them to the size's height), and the words a phrase."""
        line = max(8, min(42, round(self.room(look) / look.pixels(self.height) * 1.67)))
        found = {"max_line": line, "max_words": max(4, round(line / 4.5))}
        if look.words is not None:
            found |= {"most_words": look.words, "max_words": min(found["max_words"], look.words)}
        return found


def canvas_of(opts: Any) -> Canvas:
    """The picture the recap's options make: their shape, and its safe area or theirs."""
    from .shapes import shape

    found = shape(opts.aspect, opts.height)
    return Canvas(found.width, found.height, SafeArea.parse(opts.safe_area or found.safe_area))


@dataclass
class Cue:
    start: float
    end: float
    lines: list[str]
    words: list[tuple[str, bool, float, float]]  # text, space before, start, end
    breaks: int = 0  # words on the first line when there are two; 0 for one line
    size: int = 0  # the font size it is set in; 0 for the style's own
    # Where its line may break (before these words), when it is known: never after an article.
    may_break: tuple[int, ...] | None = None

    @property
    def text(self) -> str:
        return "\n".join(self.lines)


def check_font(font: str) -> None:
    """The font must be installed: libass would quietly use another one."""
    if shutil.which("fc-match") is None:
        return
    found = subprocess.run(["fc-match", "-f", "%{family}", f"{font}:bold"],
                           capture_output=True, text=True, timeout=30).stdout  # fmt: skip
    families = [f.strip().lower() for f in found.split(",")]
    if font.strip().lower() not in families:
        raise InputError(
            f"caption font {font!r} is not installed (fc-match offers {found or 'nothing'}); "
            "on Debian: apt-get install fonts-dejavu-core"
        )


# The Debian package with a font for each script: Noto's core set has nearly all of them, its
# CJK set Chinese, Japanese and Korean.
CJK_PACKAGE, CORE_PACKAGE = "fonts-noto-cjk", "fonts-noto-core"
CJK_SCRIPTS = frozenset({"Han", "Hiragana", "Katakana", "Hangul", "Bopomofo"})


def script_of(c: str) -> str:
    """A character's script by name, or what it is when it belongs to none."""
    import unicodedata

    if unicodedata.category(c) == "Co":
        return "private use"
    if _engine.emoji_spans(c):
        return "emoji"
    runs = _engine.script_runs(c)
    return runs[0][2] if runs else "symbol"


def package_for(script: str) -> str | None:
    if script == "private use":
        return None  # a font of one's own: no package draws these
    if script == "emoji":
        return "fonts-symbola"
    return CJK_PACKAGE if script in CJK_SCRIPTS else CORE_PACKAGE


def check_glyphs(shown: Sequence[str], font: str, missing: str, report: Any = None) -> None:
    """Every character a caption shows must be drawn by an installed font: libass draws an
    empty box for one that none has, and says nothing. Refused, naming the characters and the
    package that draws them, or with ``missing="warn"`` said and drawn as boxes."""
    for n, text in enumerate(shown, 1):
        lacking = _engine.undrawn(text, font, EMOJI_FONT, True)
        if not lacking:
            continue
        named = [(c, script_of(chr(c))) for c in lacking]
        listed = ", ".join(f"U+{c:04X} ({script})" for c, script in named[:5])
        if len(named) > 5:
            listed += f" and {len(named) - 5} more"
        packages = sorted({p for _, script in named if (p := package_for(script))})
        where = (f"on Debian: apt-get install {' '.join(packages)}" if packages else
                 "no font package draws private-use characters")  # fmt: skip
        said = f"no installed font draws {listed} of the caption; {where}"
        if missing == "warn":
            if report is not None:
                report.warn(f"segment {n}: {said}: they are drawn as empty boxes", "render")
            continue
        raise InputError(f"{said}, or choose --missing-glyphs warn", n)


def escape(text: str) -> str:
    """Text for an ASS event, shown as typed: braces would open override codes and a backslash
    before N, n or h would break the line or the space."""
    out = []
    for i, c in enumerate(text):
        if c in "{}":
            out.append("\\" + c)
        elif c == "\\" and text[i + 1 : i + 2] in ("N", "n", "h", "{", "}", ""):
            out.append("\\\u2060")  # a word joiner after it keeps the pair apart
        else:
            out.append(c)
    return "".join(out)


def _colour(hex_colour: str, opacity: float = 1.0) -> pysubs2.Color:
    r, g, b = (int(hex_colour[k : k + 2], 16) for k in (1, 3, 5))
    return pysubs2.Color(r, g, b, round(255 * (1 - opacity)))


def _ass_colour(hex_colour: str) -> str:
    c = _colour(hex_colour)
    return f"&H{c.b:02X}{c.g:02X}{c.r:02X}&"


def _styles(look: Look, font: str, height: int) -> dict[str, pysubs2.SSAStyle]:
    size = look.pixels(height)
    # Encoding -1: one bidirectional run over the whole line, whatever override codes cut it
    # into, so a lit word does not turn a right-to-left line around.
    base = dict(
        fontname=font, bold=True, alignment=pysubs2.Alignment(2), marginl=0, marginr=0,
        marginv=0, primarycolor=_colour(look.colour), backcolor=pysubs2.Color(0, 0, 0, 128),
        encoding=-1, fontsize=size,
    )  # fmt: skip
    if look.box:
        # Border style 3: a box in the outline colour behind each line.
        main = pysubs2.SSAStyle(**base, outlinecolor=_colour(look.outline, look.box),
                                borderstyle=3, outline=round(size * 0.194), shadow=0)  # fmt: skip
    else:
        main = pysubs2.SSAStyle(**base, outlinecolor=_colour(look.outline), borderstyle=1,
                                outline=round(size * 0.075), shadow=round(size / 40))  # fmt: skip
    return {"Default": main}


def _look(style: Look | str) -> Look:
    return PRESETS[style] if isinstance(style, str) else style


def _joined(words: Sequence[tuple], a: int, b: int) -> str:
    return "".join((" " if k > a and words[k][1] else "") + words[k][0] for k in range(a, b))


def lay_out(cues: Sequence[Cue], style: Look | str, font: str,
            canvas: Canvas = Canvas()) -> list[Cue]:  # fmt: skip
    """The cues broken into lines by the width libass will draw them at: one line when it
    fits easily, else the two lines whose longer is shortest; set smaller when even that is
    wider than the safe area (one long word, say)."""
    look = _look(style)
    size = look.pixels(canvas.height)
    room = canvas.room(look)
    if look.pop and look.highlight:
        room = round(room / (1 + (POP - 1) / 2))  # a lit word grows into some of the line
    out = []
    for cue in cues:
        words = cue.words
        n = len(words)
        if n == 0:
            out.append(cue)
            continue
        spans = [(0, n)] + [s for m in range(1, n) for s in ((0, m), (m, n))]
        widths = _engine.text_widths([look.cased(_joined(words, a, b)) for a, b in spans], font,
                                     EMOJI_FONT, True, size)  # fmt: skip
        wide = dict(zip(spans, widths, strict=True))
        breaks, widest = 0, wide[(0, n)]
        if widest > room * ONE_LINE and n > 1:
            allowed = [m for m in cue.may_break or () if 0 < m < n] or range(1, n)
            breaks = min(allowed, key=lambda m: max(wide[(0, m)], wide[(m, n)]))
            widest = max(wide[(0, breaks)], wide[(breaks, n)])
        lines = [_joined(words, 0, breaks), _joined(words, breaks, n)] if breaks else [
            _joined(words, 0, n)]  # fmt: skip
        # At least 1: 0 is the style's own size, which a phrase too wide for the room at any
        # size would otherwise be set in.
        shrunk = max(1, int(size * room / widest)) if widest > room else 0
        out.append(Cue(cue.start, cue.end, lines, list(words), breaks, shrunk, cue.may_break))
    return out


def _place(look: Look, position: Position, canvas: Canvas, cue: Cue) -> str:
    """Where the phrase stands: centred across the safe area, at its bottom, middle or top."""
    reach = look.reach(canvas.height)
    left, top, right, bottom = canvas.safe.box(canvas.width, canvas.height)
    x = (left + right) // 2
    an, y = {"lower": (2, bottom - reach), "middle": (5, (top + bottom) // 2),
             "upper": (8, top + reach)}[position]  # fmt: skip
    size = f"\\fs{cue.size}" if cue.size else ""
    return f"{{\\an{an}\\pos({x},{y}){size}}}"


def _shown(text: str) -> str:
    """A word as the ASS file holds it: escaped, its emoji in the emoji font."""
    out, at = [], 0
    for a, b in _engine.emoji_spans(text):
        out.append(escape(text[at:a]))
        out.append(f"{{\\fn{EMOJI_FONT}}}{escape(text[a:b])}{{\\fn}}")
        at = b
    out.append(escape(text[at:]))
    return "".join(out)


def _file(cues: Sequence[Cue], look: Look, position: Position, font: str, canvas: Canvas,
          lead: float = 0.0) -> pysubs2.SSAFile:  # fmt: skip
    subs = pysubs2.SSAFile()
    subs.info.update({"PlayResX": str(canvas.width), "PlayResY": str(canvas.height),
                      "WrapStyle": "2", "ScaledBorderAndShadow": "yes"})  # fmt: skip
    subs.styles = _styles(look, font, canvas.height)
    for cue in cues:
        place = _place(look, position, canvas, cue)
        if look.highlight:
            # One event per word: the phrase, with the word being spoken in the highlight.
            for k, (_, _, start, end) in enumerate(cue.words):
                if end > start:
                    text = place + _highlighted(cue, k, look)
                    subs.append(_event(start - lead, end - lead, text))
        else:
            # Popping in: from a little smaller to its size within a tenth of a second.
            pop = "{\\fscx85\\fscy85\\t(0,100,\\fscx100\\fscy100)}" if look.pop else ""
            text = place + pop + _highlighted(cue, -1, look)
            subs.append(_event(cue.start - lead, cue.end - lead, text))
    return subs


def _highlighted(cue: Cue, index: int, look: Look) -> str:
    """The phrase's lines, the word ``index`` (if any) in the highlight."""
    if not cue.words:
        return "\\N".join(_shown(look.cased(line)) for line in cue.lines)
    lit = f"{{\\1c{_ass_colour(look.highlight)}}}" if look.highlight else ""
    plain = f"{{\\1c{_ass_colour(look.colour)}}}"
    if look.pop and lit:
        # Grows as it is said, then settles a little larger than the rest.
        grow = round(POP * 100)
        lit = lit[:-1] + f"\\t(0,80,\\fscx{grow}\\fscy{grow})\\t(80,200,\\fscx108\\fscy108)}}"
        plain = plain[:-1] + "\\fscx100\\fscy100}"
    out = []
    for k, gap, text, _ in _laid_words(cue):
        out.append("\\N" if gap == "\n" else gap)
        shown = _shown(look.cased(text))
        out.append(f"{lit}{shown}{plain}" if k == index and lit else shown)
    return "".join(out)


def _laid_words(cue: Cue) -> Iterator[tuple[int, str, str, float]]:
    """Each word with what stands before it (a line break, a space or nothing) and its start."""
    second = _first_line_words(cue)
    for k, (text, space, start, _) in enumerate(cue.words):
        gap = "\n" if k == second and len(cue.lines) > 1 else " " if k and space else ""
        yield k, gap, text, start


def _first_line_words(cue: Cue) -> int:
    """Where the second line begins, counted in words: CJK words have no spaces between them,
    so the words are put together until they make the first line."""
    if len(cue.lines) < 2:
        return len(cue.words)
    if cue.breaks:
        return cue.breaks
    text = ""
    for k, (word, space, _, _) in enumerate(cue.words):
        text += (" " if k and space else "") + word
        if len(text) >= len(cue.lines[0]):
            return k + 1
    return len(cue.words)


def _event(start: float, end: float, text: str) -> pysubs2.SSAEvent:
    return pysubs2.SSAEvent(start=max(0, round(start * 1000)), end=max(0, round(end * 1000)),
                            text=text)  # fmt: skip


def on_frames(cues: Sequence[Cue], fps: float) -> list[Cue]:
    """Every time moved on to the first frame at or after it, as that frame's time in whole
    milliseconds rounded down: a player then shows each caption from exactly the frame that
    shows it burned in, and until exactly the frame that no longer does."""
    import dataclasses
    import math

    def frame(t: float) -> float:
        k = math.ceil(t * fps - 1e-6)
        return math.floor(k / fps * 1000 + 1e-6) / 1000

    return [dataclasses.replace(c, start=frame(c.start), end=frame(c.end),
                                words=[(w, s, frame(a), frame(b)) for w, s, a, b in c.words])
            for c in cues]  # fmt: skip


def write_burned(cues: Sequence[Cue], path: Path, style: Look | str, position: Position,
                 font: str, canvas: Canvas = Canvas(),
                 fps: float | None = None) -> list[Cue]:  # fmt: skip
    """The captions to burn, laid out in the canvas's safe area; returns the cues as laid out,
    whose lines the SRT and WebVTT files then share (as typed, whatever the look's case). Given
    the result's ``fps``, every time is put on a frame, and the burned events begin half a
    frame before it: libass's times are in hundredths, and a time that fell on a frame was
    read on one side of it or the other."""
    look = _look(style)
    if fps:
        cues = on_frames(cues, fps)
    laid = lay_out(cues, look, font, canvas)
    _file(laid, look, position, font, canvas, 0.5 / fps if fps else 0.0).save(
        str(path), format_="ass"
    )
    return laid


def write_cover(cue: Cue | None, path: Path, style: Look | str, position: Position, font: str,
                canvas: Canvas = Canvas()) -> None:  # fmt: skip
    """The phrase, shown from the first moment, for the cover's single frame."""
    shown = (
        [Cue(0.0, 3600.0, cue.lines, [(w[0], w[1], 0.0, 3600.0) for w in cue.words])] if cue else []
    )
    look = _look(style).still()
    _file(lay_out(shown, look, font, canvas), look, position, font, canvas).save(
        str(path), format_="ass"
    )


def write_text_files(cues: Sequence[Cue], srt: Path, vtt: Path) -> None:
    """The cues as SRT and WebVTT, text as typed; the WebVTT file marks when each word is
    spoken with its inline timestamps. Written here rather than by pysubs2, whose writers read
    braces and a typed backslash-N in the text as ASS codes."""
    srt.write_text(
        "".join(f"{n}\n{_stamp(c.start, ',')} --> {_stamp(c.end, ',')}\n{c.text}\n\n"
                for n, c in enumerate(cues, 1)),
        encoding="utf-8",
    )  # fmt: skip
    vtt.write_text(
        "WEBVTT\n\n"
        + "".join(f"{_stamp(c.start, '.')} --> {_stamp(c.end, '.')}\n{_vtt_words(c)}\n\n"
                  for c in cues),
        encoding="utf-8",
    )  # fmt: skip


def _vtt_words(cue: Cue) -> str:
    """The cue's text with each later word's start before it: a timestamp within a cue must
    lie after its start, before its end, and after the one before it."""
    if not cue.words:
        return _vtt_text(cue.text)
    last, end = round(cue.start * 1000), round(cue.end * 1000)
    out = []
    for k, gap, text, start in _laid_words(cue):
        out.append(gap)
        ms = round(start * 1000)
        if k and last < ms < end:
            out.append(f"<{_stamp(start, '.')}>")
            last = ms
        out.append(_vtt_text(text))
    return "".join(out)


def _stamp(seconds: float, separator: str) -> str:
    ms = max(0, round(seconds * 1000))
    h, rest = divmod(ms, 3_600_000)
    m, rest = divmod(rest, 60_000)
    s, ms = divmod(rest, 1000)
    return f"{h:02d}:{m:02d}:{s:02d}{separator}{ms:03d}"


def _vtt_text(text: str) -> str:
    # WebVTT reads tags and entities in cue text; "-->" would end the timing line's meaning.
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def cues_from(raw: Sequence[dict[str, Any]]) -> list[Cue]:
    return [Cue(c["start"], c["end"], list(c["lines"]), [tuple(w) for w in c["words"]],
                may_break=tuple(c["breaks"]) if "breaks" in c else None)
            for c in raw]  # fmt: skip
