"""A recap's options, each declared once.

Every option is a field of ``RecapOptions`` whose metadata holds the rest of its declaration:
its kind, range or choices, help, whether a segment may carry its own value, and where it may
be set (the command line, a job, the studio's page). The command's parser, the job model, the
studio's form (from the description it serves) and the engine's checks are all made from this
one table, so adding an option is one field here plus its use in the engine.
"""

from __future__ import annotations

import dataclasses
import math
import os
import urllib.parse
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any, Literal, TypedDict

from . import _engine
from .errors import InputError

Kind = Literal["number", "integer", "choice", "text", "path", "origin", "time", "flag"]
# Where an option may be set; Python callers may set every one.
COMMAND, JOB, PAGE = "command", "job", "page"
CREATOR = frozenset({COMMAND, JOB, PAGE})  # the creator's choices
SETUP = frozenset({COMMAND, JOB})  # where the work is done: a studio decides that for its jobs
# Latin, Greek, Cyrillic, Arabic and Hebrew; other scripts fall back to the Noto fonts.
DEFAULT_FONT = "DejaVu Sans"


@dataclass(frozen=True)
class Option:
    """One option's declaration; ``name`` is its field's name."""

    kind: Kind
    help: str
    label: str = ""  # the page's short name for it
    what: str = ""  # how messages name it; default: the label in lower case
    choices: tuple[str, ...] = ()
    labels: tuple[str, ...] = ()  # the page's words for the choices, where they need some
    low: float | None = None
    high: float | None = None
    unit: str = ""
    nullable: bool = False  # None is a value of its own (off, none, the default place)
    off: str = "off"  # the word for None on the command line
    off_means: str = ""  # what None does, where the help does not say
    const: Any = None  # the value of the bare flag, for an option whose value may be left out
    segment: bool = False  # a segment may carry its own
    where: frozenset[str] = CREATOR
    exact: bool = False  # the compatibility pipeline takes it too
    metavar: str | None = None
    widget: str | None = None  # the page's control where the kind alone does not say it
    colour: bool = False  # a text that is a colour: a CSS name or #rrggbb, kept as #rrggbb
    name: str = ""
    default: Any = None

    @property
    def flag(self) -> str:
        """The command line's spelling: a switch that is on by default is turned off."""
        dashed = self.name.replace("_", "-")
        if self.kind == "flag" and self.default:
            return f"--no-{dashed.removeprefix('use-')}"
        return f"--{dashed}"

    @property
    def words(self) -> str:
        return self.what or (self.label or self.name.replace("_", " ")).lower()

    def range_text(self) -> str:
        return f"from {self.low:g} to {self.high:g}" + (f" {self.unit}" if self.unit else "")

    def check(self, value: Any) -> Any:
        """The value as the engine uses it, or an ``InputError`` saying what it must be."""
        if value is None and (self.nullable or self.default is None):
            return None
        kind, words = self.kind, self.words
        if kind in ("number", "integer"):
            if isinstance(value, bool) or not isinstance(value, int | float):
                raise InputError(f"the {words} must be a number, not {value!r}")
            try:
                number = float(value)
            except OverflowError:  # an integer past a float's range, as JSON can carry
                raise InputError(f"the {words} must be {self.range_text()}, not a number "
                                 "that large") from None  # fmt: skip
            if kind == "integer" and not number.is_integer():
                raise InputError(f"the {words} must be a whole number, not {value!r}")
            low = -math.inf if self.low is None else self.low
            high = math.inf if self.high is None else self.high
            if not (math.isfinite(number) and low <= number <= high):
                raise InputError(f"the {words} must be {self.range_text()}, not {number:g}")
            if self.name == "height" and number % 2:
                raise InputError(f"the height must be an even number of pixels (H.264 pictures "
                                 f"are), not {number:g}")  # fmt: skip
            return int(number) if kind == "integer" else number
        if kind == "flag":
            if not isinstance(value, bool):
                raise InputError(f"{self.name!r} must be true or false, not {value!r}")
            return value
        if kind == "time":
            return _time(self, value)
        if isinstance(value, os.PathLike) and kind == "path":
            value = os.fspath(value)
        if not isinstance(value, str) or not value.strip():
            raise InputError(f"the {words} must be a non-empty text, not {value!r}")
        if self.colour:
            return _colour(self, value)
        if kind == "choice" and value not in self.choices:
            raise InputError(f"the {words} must be one of {', '.join(self.choices)}, not {value!r}")
        if kind == "origin":
            return _origin(self, value)
        if self.name == "framing":
            _engine.frame_graph(value)  # one reader of framings, with its own refusal
        if self.name == "safe_area":
            from .captions import SafeArea

            return SafeArea.parse(value).text()
        return value

    def parse(self, text: str) -> Any:
        """A command-line text as the value ``check`` takes."""
        if self.nullable and text.lower() == self.off:
            return None
        if self.kind in ("number", "integer"):
            try:
                return int(text) if self.kind == "integer" else float(text)
            except ValueError:
                raise InputError(f"the {self.words} must be a number, not {text!r}") from None
        return text

    def describe(self) -> dict[str, Any]:
        """The option as the studio serves it to its page."""
        shown: dict[str, Any] = {
            "name": self.name, "kind": self.kind, "label": self.label, "help": self.help,
            "default": self.default, "nullable": self.nullable or self.default is None,
            "segment": self.segment,
        }  # fmt: skip
        for key in ("choices", "labels", "low", "high", "unit", "widget", "off_means"):
            if getattr(self, key) not in (None, "", ()):  # a range from 0 is a range
                shown[key] = getattr(self, key)
        return shown


def _time(option: Option, value: Any) -> float:
    if isinstance(value, str):
        try:
            seconds = _engine.parse_time(value)
        except ValueError:
            raise InputError(f"the {option.words} is not a time: {value!r}") from None
    elif isinstance(value, int | float) and not isinstance(value, bool):
        try:
            seconds = float(value)
        except OverflowError:
            seconds = math.inf
    else:
        raise InputError(f"the {option.words} must be a time, not {value!r}")
    if not (math.isfinite(seconds) and seconds >= 0):
        raise InputError(f"the {option.words} must be 0 or later, not {value}")
    return seconds


def _colour(option: Option, text: str) -> str:
    from .captions import colour_hex

    if text.strip().lower() == "none" and option.name == "captions_highlight":  # no word lit
        return "none"
    found = colour_hex(text)
    if found is None:
        raise InputError(f"the {option.words} must be a CSS colour name or #rrggbb, not "
                         f"{text!r}")  # fmt: skip
    return found


def _origin(option: Option, text: str) -> str:
    try:
        parts = urllib.parse.urlsplit(text)
        parts.port  # noqa: B018 - a port that is not a number raises here
    except ValueError:
        parts = urllib.parse.urlsplit("")
    # A path is kept: a service may live under one (the bundled ones do, behind a secret).
    if parts.scheme not in ("http", "https") or not parts.hostname or parts.query:
        parts = urllib.parse.urlsplit("")
    if not parts.hostname or parts.fragment:
        raise InputError(
            f"the {option.words} must be an origin such as https://host or "
            f"http://127.0.0.1:8001, not {text!r}"
        )
    return f"{parts.scheme}://{parts.netloc}{parts.path.rstrip('/')}"


def _opt(default: Any, kind: Kind, help: str, **declared: Any) -> Any:
    return dataclasses.field(default=default, metadata={"option": Option(kind, help, **declared)})


@dataclass(frozen=True, kw_only=True)
class RecapOptions:
    """A recap's options, checked when made: ``RecapOptions(speed=1.5)`` raises an
    ``InputError`` for a value the engine would refuse. Times are kept as seconds."""

    speed: float = _opt(1.0, "number", "playback speed; sound keeps its pitch", label="Speed",
                        low=0.1, high=10, segment=True, exact=True, metavar="X")  # fmt: skip
    voice: str = _opt("en-us", "text", "the voice: the speech service's, or one spoken here "
                      "(`montavo voices list` lists espeak-ng's and the natural voices "
                      "installed)", label="Voice", segment=True, exact=True,
                      metavar="NAME", widget="voice")  # fmt: skip
    unreadable: Literal["refuse", "speak"] = _opt(
        "refuse", "choice", "a narration in a script its voice cannot read (kanji for the "
        "Japanese voice, Cyrillic for an English one): refused, naming a voice that can, or "
        "spoken as the voice reads it where the segment has its own caption",
        label="Unreadable script", what="unreadable-script rule", choices=("refuse", "speak"),
        labels=("refuse it", "speak it anyway"))  # fmt: skip
    overflow: Literal["hold", "cut", "extend"] = _opt(
        "hold", "choice", "a narration longer than its stretch: hold the last frame until it "
        "ends, cut the narration at the stretch's end, or extend the stretch into the video",
        label="Long narration", what="overflow rule", choices=("hold", "cut", "extend"),
        labels=("hold the last frame", "cut it", "run the video on"))  # fmt: skip
    quality: Literal["fast", "balanced", "best"] = _opt(
        "fast", "choice", "encoder settings: fast, balanced or best (slower, smaller, sharper)",
        label="Quality", choices=("fast", "balanced", "best"))  # fmt: skip
    captions: Literal["bold", "boxed", "word"] | None = _opt(
        None, "choice", "burn the narration into the picture as captions, in a style: bold "
        "(white, thick outline; the style when none is named), boxed, or word (the word being "
        "spoken highlighted); also writes FINAL_RECAP.srt and .vtt", label="Captions",
        what="captions style", choices=("bold", "boxed", "word"), const="bold",
        metavar="STYLE")  # fmt: skip
    captions_position: Literal["lower", "middle", "upper"] = _opt(
        "lower", "choice", "where captions sit: the lower third, above the platforms' buttons, "
        "the middle or the top", label="Caption place", what="captions position",
        choices=("lower", "middle", "upper"))  # fmt: skip
    captions_font: str = _opt(
        DEFAULT_FONT, "text", "an installed font family (other scripts fall back to the Noto "
        "fonts)", label="Caption font", what="captions font", metavar="FAMILY")  # fmt: skip
    missing_glyphs: Literal["refuse", "warn"] = _opt(
        "refuse", "choice", "a caption character no installed font draws (it would be an empty "
        "box): refused before any work, naming it and the package that draws it, or warned of",
        label="Missing glyphs", what="missing-glyph rule", choices=("refuse", "warn"),
        labels=("refuse it", "warn"))  # fmt: skip
    captions_size: float | None = _opt(
        None, "number", "the captions' size, in per cent of the picture's height (bold and "
        "word 4.2, boxed 3.75)", label="Caption size", what="captions size", low=1, high=15,
        unit="%", off_means="the style's own", metavar="PERCENT")  # fmt: skip
    captions_colour: str | None = _opt(
        None, "text", "the captions' colour: a CSS name or #rrggbb (white)", label="Caption "
        "colour", what="captions colour", colour=True, metavar="COLOUR")  # fmt: skip
    captions_highlight: str | None = _opt(
        None, "text", "the colour of the word being spoken, lit as it is said (the word "
        "style's #ffd600; none: no word lit); lights the words in any style",
        label="Lit word's colour", what="captions highlight", colour=True,
        off_means="the style's own", metavar="COLOUR")  # fmt: skip
    captions_outline: str | None = _opt(
        None, "text", "the colour of the captions' outline, or of their box where they have "
        "one (black)", label="Outline colour", what="captions outline", colour=True,
        metavar="COLOUR")  # fmt: skip
    captions_box_opacity: float | None = _opt(
        None, "number", "the box behind each line: 0 none (an outline instead) to 1 opaque "
        "(boxed 0.62, the others 0)", label="Box opacity", what="captions box opacity", low=0,
        high=1, off_means="the style's own", metavar="OPACITY")  # fmt: skip
    captions_case: Literal["as-typed", "upper"] = _opt(
        "as-typed", "choice", "the captions' letters: as typed, or in capitals (the burned "
        "captions only; the SRT and WebVTT files keep them as typed)", label="Caption case",
        what="captions case", choices=("as-typed", "upper"),
        labels=("as typed", "capitals"))  # fmt: skip
    captions_words: int | None = _opt(
        None, "integer", "at most this many words a phrase", label="Words a phrase",
        what="words a phrase", low=1, high=64, off_means="as many as read best", nullable=True,
        metavar="N")  # fmt: skip
    captions_animation: Literal["none", "pop"] = _opt(
        "none", "choice", "pop: the word being spoken grows a little as it is said (a phrase "
        "without a lit word pops in)", label="Caption animation", what="captions animation",
        choices=("none", "pop"))  # fmt: skip
    safe_area: str | None = _opt(
        None, "text", "the part of the picture captions keep to: TOP,RIGHT,BOTTOM,LEFT kept "
        "clear, in per cent (the platforms draw their buttons and text over the bottom and the "
        "right of a short; default: the shape's own, 8,12,20,6 for 9:16, 5,6,10,6 for 4:5 and "
        "1:1, 6,5,12,5 for 16:9)", label="Caption safe area", what="safe area",
        off="auto", off_means="the shape's own", nullable=True, metavar="T,R,B,L")  # fmt: skip
    aspect: Literal["9:16", "4:5", "1:1", "16:9"] = _opt(
        "9:16", "choice", "the result's shape: 9:16 upright (1080x1920), 4:5 (1080x1350), 1:1 "
        "(1080x1080) or 16:9 (1920x1080)", label="Shape", what="aspect",
        choices=("9:16", "4:5", "1:1", "16:9"))  # fmt: skip
    height: int | None = _opt(
        None, "integer", "the result's height in pixels, even, its width following the shape",
        label="Height", low=144, high=4320, unit="px", nullable=True,
        off_means="the shape's own", metavar="PIXELS")  # fmt: skip
    # A text with named framings among its values: x=FRACTION besides them.
    framing: str = _opt(
        "centre", "text", "the window in the result's shape: centre, x=FRACTION (0 left to 1 "
        "right), blur (the "
        "whole picture over a blurred copy of itself) or auto (centred on each shot's face, "
        "else what moves, else a still subject that stands out, else the centre)",
        label="Framing", segment=True, metavar="HOW",
        widget="framing", choices=("centre", "blur", "auto"),
        labels=("centre", "blur", "follow the subject"))  # fmt: skip
    keep_borders: bool = _opt(False, "flag", "keep the source's black borders (a letterbox or "
                              "pillarbox) in the picture: by default they are found and cut "
                              "away before framing", label="Keep black borders")  # fmt: skip
    music: str | None = _opt(None, "path", "music under the voice, ducked as it speaks",
                             label="Music", what="music file", metavar="FILE",
                             widget="audio")  # fmt: skip
    music_volume: float = _opt(18.0, "number", "how far the music sits under the voice where "
                               "it is silent, whatever the file's own level (both measured, "
                               "EBU R128); negative sets it above", label="Music under voice",
                               what="music level", low=-20, high=60, unit="LU",
                               metavar="LU")  # fmt: skip
    source_audio: float | None = _opt(
        None, "number", "keep the source's own sound, this far under the voice where it is "
        "silent (measured as the music is)", label="Source sound under voice",
        what="source sound's level", low=-20, high=60, unit="LU", nullable=True,
        metavar="LU")  # fmt: skip
    loudness: float | None = _opt(
        -14.0, "number", "the mix's integrated loudness, true peak at most -1 dBTP",
        label="Loudness", low=-40, high=-5, unit="LUFS", nullable=True,
        off_means="the mix's level as it is", metavar="LUFS")  # fmt: skip
    cover: bool = _opt(True, "flag", "write FINAL_RECAP.jpg, the cover with the first caption "
                       "on it", label="Cover")  # fmt: skip
    cover_at: float | None = _opt(
        None, "time", "the source time of the cover's frame (default: the first segment's "
        "start); the cover then carries the caption shown at that moment, or none",
        label="Cover at", what="cover's time", metavar="TIME")  # fmt: skip
    speech_api: str | None = _opt(None, "origin", "origin of a speech service (default: the "
                                  "bundled one)", what="speech service's origin", where=SETUP,
                                  exact=True, metavar="ORIGIN")  # fmt: skip
    speech_protocol: Literal["montavo", "openai"] = _opt(
        "montavo", "choice", "what the speech service speaks: montavo's own protocol or the "
        "OpenAI-compatible POST /v1/audio/speech (its key, if any, from $MONTAVO_SPEECH_KEY)",
        what="speech protocol", choices=("montavo", "openai"), where=SETUP)  # fmt: skip
    download_api: str | None = _opt(None, "origin", "fetch URLs through a download service "
                                    "with this API origin (default: fetch them here)",
                                    what="download service's origin", where=SETUP, exact=True,
                                    metavar="ORIGIN")  # fmt: skip
    download_site: str | None = _opt(None, "origin", "origin of the download service's web "
                                     "front end (default: the API origin)",
                                     what="download site's origin", where=SETUP, exact=True,
                                     metavar="ORIGIN")  # fmt: skip
    cache_dir: str | None = _opt(None, "path", "where spoken narration is kept for re-runs "
                                 "(default ~/.cache/montavo/speech)", what="cache folder",
                                 where=SETUP, metavar="DIR")  # fmt: skip
    use_cache: bool = _opt(True, "flag", "keep and reuse spoken narration", where=SETUP)
    max_parallel: int = _opt(4, "integer", "narrations asked for at once", low=1, high=64,
                             what="narrations at once", where=SETUP, metavar="N")  # fmt: skip
    hardware: bool = _opt(True, "flag", "try the hardware H.264 encoder", where=SETUP)
    render_jobs: int = _opt(
        0, "integer", "segments' pictures rendered at once and joined without re-encoding: 0 "
        "chooses by the machine, one for each core (at least 3, fewer where the free memory "
        "would not hold them), and one pass on a single core or with the hardware encoder; 1 "
        "renders the recap in one pass", low=0, high=64,
        what="renders at once", where=SETUP, metavar="N")  # fmt: skip
    voices_dir: str | None = _opt(None, "path", "where natural voices are installed (default "
                                  "$MONTAVO_VOICES, else ~/.local/share/montavo/voices)",
                                  what="voices folder", where=frozenset({COMMAND}),
                                  metavar="DIR")  # fmt: skip
    keep_work: bool = _opt(False, "flag", "keep the working folder (its path is shown)",
                           where=frozenset({COMMAND}))  # fmt: skip
    ffmpeg: str = _opt("ffmpeg", "text", "the ffmpeg program", where=frozenset())
    ffprobe: str = _opt("ffprobe", "text", "the ffprobe program", where=frozenset())

    def __post_init__(self) -> None:
        for option in OPTIONS:
            object.__setattr__(self, option.name, option.check(getattr(self, option.name)))

    @classmethod
    def from_mapping(cls, values: Mapping[str, Any], where: str | None = None) -> RecapOptions:
        """Options by name, as a job or a request gives them; a name that is not an option
        (or not one ``where`` may set) is refused."""
        unknown = [k for k in values if k not in BY_NAME or (
            where is not None and where not in BY_NAME[k].where)]  # fmt: skip
        if unknown:
            raise InputError(f"unknown option{'s' if len(unknown) > 1 else ''} "
                             f"{', '.join(map(repr, unknown))}")  # fmt: skip
        return cls(**values)

    def given(self) -> dict[str, Any]:
        """The options that differ from their defaults."""
        return {o.name: v for o in OPTIONS if (v := getattr(self, o.name)) != o.default}


def _declared() -> tuple[Option, ...]:
    found = []
    for f in dataclasses.fields(RecapOptions):
        option = f.metadata["option"]
        found.append(dataclasses.replace(option, name=f.name, default=f.default))
    return tuple(found)


OPTIONS: tuple[Option, ...] = _declared()
BY_NAME: dict[str, Option] = {o.name: o for o in OPTIONS}


class RecapKeywords(TypedDict, total=False):
    """``recap()``'s option keywords, for type checkers (a test keeps it equal to the fields)."""

    speed: float
    voice: str
    unreadable: Literal["refuse", "speak"]
    overflow: Literal["hold", "cut", "extend"]
    quality: Literal["fast", "balanced", "best"]
    captions: Literal["bold", "boxed", "word"] | None
    captions_position: Literal["lower", "middle", "upper"]
    captions_font: str
    missing_glyphs: Literal["refuse", "warn"]
    captions_size: float | None
    captions_colour: str | None
    captions_highlight: str | None
    captions_outline: str | None
    captions_box_opacity: float | None
    captions_case: Literal["as-typed", "upper"]
    captions_words: int | None
    captions_animation: Literal["none", "pop"]
    safe_area: str | None
    aspect: Literal["9:16", "4:5", "1:1", "16:9"]
    height: int | None
    framing: str
    keep_borders: bool
    music: str | os.PathLike[str] | None
    music_volume: float
    source_audio: float | None
    loudness: float | None
    cover: bool
    cover_at: str | float | None
    speech_api: str | None
    speech_protocol: Literal["montavo", "openai"]
    download_api: str | None
    download_site: str | None
    cache_dir: str | os.PathLike[str] | None
    use_cache: bool
    max_parallel: int
    hardware: bool
    render_jobs: int
    voices_dir: str | os.PathLike[str] | None
    keep_work: bool
    ffmpeg: str
    ffprobe: str


def description() -> list[dict[str, Any]]:
    """What the studio's page may set, for the page to build its form from."""
    return [o.describe() for o in OPTIONS if PAGE in o.where]
