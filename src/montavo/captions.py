"""Captions as files: the styled ASS file libass burns into the picture, and the SRT and WebVTT
files platforms take beside the video. The phrases and their times come from the engine
(``_engine.caption_cues``); the files are written with pysubs2."""

from __future__ import annotations

import shutil
import subprocess
from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Literal

import pysubs2

from .errors import InputError

Style = Literal["bold", "boxed", "word"]
Position = Literal["lower", "middle", "upper"]
STYLES: tuple[Style, ...] = ("bold", "boxed", "word")
POSITIONS: tuple[Position, ...] = ("lower", "middle", "upper")

WIDTH, HEIGHT = 1080, 1920
# Kept clear at the sides, and at the bottom for the platforms' own buttons and text.
SIDE_MARGIN = 80
HIGHLIGHT = pysubs2.Color(255, 214, 0)  # the word being spoken, in the "word" style


@dataclass
class Cue:
    start: float
    end: float
    lines: list[str]
    words: list[tuple[str, bool, float, float]]  # text, space before, start, end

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


def _styles(style: Style, position: Position, font: str) -> dict[str, pysubs2.SSAStyle]:
    alignment = {"lower": 2, "middle": 5, "upper": 8}[position]
    # The lower third, above the interface platforms lay over the bottom of a short.
    margin_v = {"lower": 520, "middle": 0, "upper": 220}[position]
    base = dict(
        fontname=font, bold=True, alignment=pysubs2.Alignment(alignment), marginl=SIDE_MARGIN,
        marginr=SIDE_MARGIN, marginv=margin_v, primarycolor=pysubs2.Color(255, 255, 255),
        outlinecolor=pysubs2.Color(0, 0, 0), backcolor=pysubs2.Color(0, 0, 0, 128),
    )  # fmt: skip
    if style == "boxed":
        # Border style 3: an opaque box in the outline colour behind each line.
        box = base | {"outlinecolor": pysubs2.Color(0, 0, 0, 96)}
        main = pysubs2.SSAStyle(**box, fontsize=72, borderstyle=3, outline=14, shadow=0)
    else:
        main = pysubs2.SSAStyle(**base, fontsize=80, borderstyle=1, outline=6, shadow=2)
    return {"Default": main}


def _file(cues: Sequence[Cue], style: Style, position: Position, font: str) -> pysubs2.SSAFile:
    subs = pysubs2.SSAFile()
    subs.info.update({"PlayResX": str(WIDTH), "PlayResY": str(HEIGHT), "WrapStyle": "0",
                      "ScaledBorderAndShadow": "yes"})  # fmt: skip
    subs.styles = _styles(style, position, font)
    for cue in cues:
        if style == "word":
            # One event per word: the phrase, with the word being spoken in the highlight.
            for k, (_, _, start, end) in enumerate(cue.words):
                if end > start:
                    subs.append(_event(start, end, _highlighted(cue, k)))
        else:
            subs.append(_event(cue.start, cue.end, "\\N".join(escape(line) for line in cue.lines)))
    return subs


def _highlighted(cue: Cue, index: int) -> str:
    colour = f"&H{HIGHLIGHT.b:02X}{HIGHLIGHT.g:02X}{HIGHLIGHT.r:02X}&"
    lines, words = cue.lines, cue.words
    first_line_words = _first_line_words(cue)
    out = []
    for k, (text, space, _, _) in enumerate(words):
        if k == first_line_words and len(lines) > 1:
            out.append("\\N")
        elif k and space:
            out.append(" ")
        word = escape(text)
        out.append(f"{{\\c{colour}}}{word}{{\\r}}" if k == index else word)
    return "".join(out)


def _first_line_words(cue: Cue) -> int:
    """Where the second line begins, counted in words: CJK words have no spaces between them,
    so the words are put together until they make the first line."""
    if len(cue.lines) < 2:
        return len(cue.words)
    text = ""
    for k, (word, space, _, _) in enumerate(cue.words):
        text += (" " if k and space else "") + word
        if len(text) >= len(cue.lines[0]):
            return k + 1
    return len(cue.words)


def _event(start: float, end: float, text: str) -> pysubs2.SSAEvent:
    return pysubs2.SSAEvent(start=round(start * 1000), end=round(end * 1000), text=text)


def write_burned(cues: Sequence[Cue], path: Path, style: Style, position: Position,
                 font: str) -> None:  # fmt: skip
    _file(cues, style, position, font).save(str(path), format_="ass")


def write_cover(cue: Cue | None, path: Path, style: Style, position: Position, font: str) -> None:
    """The first phrase, shown from the first moment, for the cover's single frame."""
    shown = (
        [Cue(0.0, 3600.0, cue.lines, [(w[0], w[1], 0.0, 3600.0) for w in cue.words])] if cue else []
    )
    _file(shown, "bold" if style == "word" else style, position, font).save(
        str(path), format_="ass"
    )


def write_text_files(cues: Sequence[Cue], srt: Path, vtt: Path) -> None:
    """The cues as SRT and WebVTT, text as typed. Written here rather than by pysubs2, whose
    writers read braces and a typed backslash-N in the text as ASS codes."""
    srt.write_text(
        "".join(f"{n}\n{_stamp(c.start, ',')} --> {_stamp(c.end, ',')}\n{c.text}\n\n"
                for n, c in enumerate(cues, 1)),
        encoding="utf-8",
    )  # fmt: skip
    vtt.write_text(
        "WEBVTT\n\n"
        + "".join(f"{_stamp(c.start, '.')} --> {_stamp(c.end, '.')}\n{_vtt_text(c.text)}\n\n"
                  for c in cues),
        encoding="utf-8",
    )  # fmt: skip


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
    return [Cue(c["start"], c["end"], list(c["lines"]), [tuple(w) for w in c["words"]])
            for c in raw]  # fmt: skip
