"""Hostile arguments for every function of montavo._engine: huge and non-finite numbers and
values of the wrong type, put one at a time in each place of a call that works. Each call must
return or refuse with an ordinary error; the sanitizer run (make test-asan) runs the same table."""

import math
import re
import time
from types import SimpleNamespace

import pytest

from montavo import _engine
from montavo.errors import InputError, RenderError

NUMBERS = [1e308, -1e308, 1e60, 5e-324, math.inf, -math.inf, math.nan, -0.0,
           10**400, -(10**400), 2**63, -(2**63) - 1]  # fmt: skip
WRONG = [None, True, "ab", "", "\ud800", "a\x00b", "\u202e\u2028", b"ab", [], ["ab"], ("ab",),
         {}, {"start": "ab"}, object()]  # fmt: skip
HOSTILE = NUMBERS + WRONG

# AttributeError: a value that is not the plan's dataclass.
REFUSALS = (TypeError, ValueError, OverflowError, KeyError, AttributeError, OSError, InputError,
            RenderError)  # fmt: skip

SEGMENT = {"start": "0", "end": "1.5", "voiceover": "Hello.", "speed": 1.5, "framing": "x=0.3",
           "voice": "en-us", "caption": "Hi."}  # fmt: skip
NS = SimpleNamespace
LAYOUT = NS(start=0.0, length=1.5, narration=1.0, take=1.5, hold=0.0, total=1.5, frames=38,
            speed=1.5, out_start=0.0, out_frames=30)  # fmt: skip
LAID = NS(layout=LAYOUT, audio="a.mp3", framing="blur", subjects=())
AUTO = NS(layout=NS(**vars(LAYOUT) | {"start": 1.5, "out_start": 1.0}), audio="b.mp3",
          framing="auto", subjects=[(0, 0.25), (12, None)])  # fmt: skip
SAMPLING = (16, 8, 2)
GRAPH_OPTIONS = {"fps": 30.0, "source_fps": 25.0, "captions": "c.ass", "music": "m.mp3",
                 "music_db": -18.0, "source_audio": -20.0, "sound": True, "part_threads": 2}  # fmt: skip
LEVEL = NS(target=-14.0, true_peak=-1.0, gain=1.5, limit=True, peak=True)


def ignore(_):
    return None


# name: (positional arguments, keyword arguments, the places to put a hostile value in); a
# place is a path of indexes into the arguments and keys, or a keyword's name and keys
CALLS = {
    "parse_time": (["1:02.5"], {}, [(0,)]),
    "check_segments": ([[SEGMENT]], {}, [(0,), (0, 0)] + [(0, 0, key) for key in SEGMENT]),
    "check_within": ([[(0.0, 1.0)], 10.0, 0.1], {}, [(0,), (0, 0), (0, 0, 0), (0, 0, 1), (1,), (2,)]),
    "accepted_container": (["mov,mp4", False], {}, [(0,), (1,)]),
    "atempo_chain": ([1.5], {}, [(0,)]),
    "segment_faults": ([[SEGMENT]], {}, [(0,), (0, 0)] + [(0, 0, key) for key in SEGMENT]),
    "lay_out": ([[(0.0, 1.5, 1.0, 1.5), (1.5, 3.0, 2.0, 1.0)], "extend", 4.0, 25.0, 30.0], {},
                [(0,), (0, 0), *((0, 0, k) for k in range(4)), (1,), (2,), (3,), (4,)]),
    "render_graphs": (
        ["s.mp4", [LAID, AUTO]], GRAPH_OPTIONS,
        [(0,), (1,), (1, 0), (1, 0, "layout"), (1, 0, "audio"), (1, 0, "framing")]
        + [(1, 0, "layout", key) for key in vars(LAYOUT)] + [(key,) for key in GRAPH_OPTIONS]
        + [(1, 1, "subjects"), (1, 1, "subjects", 1), (1, 1, "subjects", 1, 0),
           (1, 1, "subjects", 1, 1)],
    ),
    "level_chain": ([LEVEL, True], {}, [(0,), *((0, key) for key in vars(LEVEL)), (1,)]),
    "encoder": (["balanced", True], {}, [(0,), (1,)]),
    "seconds_text": ([1.5], {}, [(0,)]),
    "within_faults": ([[(0.0, 1.0)], 10.0, 0.1], {}, [(0,), (0, 0), (0, 0, 0), (1,), (2,)]),
    "frame_graph": (["auto", "c.ass", 0.5], {}, [(0,), (1,), (2,)]),
    "subject_filter": ([0.0, 1.5, 25.0, 640, 360, "c.txt"], {}, [(k,) for k in range(6)]),
    # two samples and a cut between them
    "subject_shots": ([bytes(2 * 16 * 8), "frame:2 pts:2\n", SAMPLING], {},
                      [(0,), (1,), (2,), (2, 0), (2, 1), (2, 2)]),
    "caption_cues": (["One two, three.", 0.0, 2.0, 2.0, 4, 18], {}, [(k,) for k in range(6)]),
    # echo's line reaches the callback
    "run": ([["echo", "x"]], {"timeout": 30.0, "on_line": ignore, "check": list},
            [(0,), (0, 0), ("timeout",), ("on_line",), ("check",)]),
    "render": ([["echo", "out_time_us=5"], 1.0],
               {"on_progress": ignore, "timeout": 30.0, "check": list},
               [(0,), (0, 0), (1,), ("on_progress",), ("timeout",), ("check",)]),
    "hardware_cache": ([("ffmpeg", False, "no")], {}, [(0,)]),
}  # fmt: skip


def placed(holder, path: tuple, value):
    """A copy of holder with the value at path, each container kept of its own type."""
    if not path:
        return value
    key, rest = path[0], path[1:]
    if isinstance(holder, SimpleNamespace):
        return SimpleNamespace(**{k: placed(v, rest, value) if k == key else v
                                  for k, v in vars(holder).items()})  # fmt: skip
    if isinstance(holder, dict):
        return {k: placed(v, rest, value) if k == key else v for k, v in holder.items()}
    items = [placed(v, rest, value) if i == key else v for i, v in enumerate(holder)]
    return tuple(items) if isinstance(holder, tuple) else items


def calls(name: str):
    args, kwargs, places = CALLS[name]
    for where in places:
        for value in HOSTILE:
            if isinstance(where[0], str):
                yield value, args, placed(kwargs, where, value)
            else:
                yield value, placed(args, where, value), kwargs


@pytest.fixture
def kept_hardware_probe():
    saved = _engine.hardware_cache()
    yield
    _engine.hardware_cache(saved)


@pytest.mark.usefixtures("kept_hardware_probe")
@pytest.mark.parametrize("name", list(CALLS))
def test_hostile_arguments_are_refused_plainly(name):
    function = getattr(_engine, name)
    args, kwargs, _ = CALLS[name]
    function(*args, **kwargs)  # the call works as it stands
    for value, args, kwargs in calls(name):
        try:
            function(*args, **kwargs)
        except Exception as exc:
            # SystemError is an internal fault; a UnicodeDecodeError or a NUL in the message
            # means bytes that never were text (a buffer read past its end).
            plain = isinstance(exc, REFUSALS) and not isinstance(exc, UnicodeDecodeError)
            assert plain, (args, kwargs, exc)
            assert value == "a\x00b" or "\x00" not in str(exc), (args, kwargs, exc)


def shortest_fixed(x: float) -> str:
    return f"{x:.6f}".rstrip("0").rstrip(".") if math.isfinite(x) else f"{x}"


@pytest.mark.parametrize("end", [1e60, 1e308, math.inf, 12.0000011])
def test_a_huge_time_is_written_whole_in_the_refusal(end):
    with pytest.raises(InputError) as caught:
        _engine.check_within([(0.0, end)], 10.0, 0.1)
    assert str(caught.value) == (
        f"segment 1: 'end' ({shortest_fixed(end)} s) is past the end of the video (10 s)"
    )
    with pytest.raises(InputError, match=re.escape(f"video ({shortest_fixed(-1e308)} s)")):
        _engine.check_within([(end, end)], -1e308, 0.1)


@pytest.mark.parametrize("timeout", [math.inf, 1e300])
def test_a_limit_past_any_clock_is_no_limit(timeout):
    assert _engine.run(["true"], timeout=timeout) == (0, b"", "", False)


# Sizes past what an int of 32 bits counts, or what a quadratic count gets through: each gives
# the right answer, or a refusal, in a moment's work.
FONT = "DejaVu Sans"
MOST = 2**31 - 1


def widths(texts: list[str], size: float = 80.0) -> list[float]:
    return _engine.text_widths(texts, FONT, "Symbola", True, size)


@pytest.mark.parametrize("size", [80.0, 9999.0])
@pytest.mark.parametrize("letters", [2_000_000, 300_000])
def test_a_long_line_measures_its_whole_width(letters, size):
    # Each "a" is as wide as the next: their advances summed in 32 bits wrapped around.
    one, many = widths(["a", "a" * letters], size)
    assert many == pytest.approx(one * letters, rel=1e-9)


@pytest.mark.parametrize(
    "text,options,words",
    [
        # the limits as large as they come: long phrases, its limit doubled without wrapping
        (" ".join(["a"] * 50000), {"max_words": MOST, "max_line": MOST}, 50000),
        ("one two three four five. " * 4000, {"max_line": MOST}, 20000),
        # a word and many mute ones after it: one word, joined in place
        ("go" + " 🙂" * 40000, {}, 1),
        ("x" * _engine.CAPTION_MAX_CHARS, {}, 1),
    ],
    ids=["largest limits", "largest line", "mute words", "longest text"],
)
def test_captions_of_a_huge_text_come_whole_and_soon(text, options, words):
    started = time.process_time()
    cues = _engine.caption_cues(text, 0.0, 10.0, 10.0, **options)
    spent = time.process_time() - started
    got = [w for c in cues for w in c["words"]]
    assert len(got) == words
    assert "".join(w[0] if not w[1] else " " + w[0] for w in got) == " ".join(text.split())
    if options.get("max_words") == MOST:
        assert all(c["lines"] == [" ".join(w[0] for w in c["words"])] for c in cues)
        assert len(cues) < len(got) / 32
    # Quadratic counting took seconds of its own time here; the count itself a tenth of one.
    assert spent < 2.0


def test_a_caption_longer_than_the_engine_takes_is_refused():
    with pytest.raises(InputError, match=f"captions take at most {_engine.CAPTION_MAX_CHARS}$"):
        _engine.caption_cues("x" * (_engine.CAPTION_MAX_CHARS + 1), 0.0, 1.0, 1.0)
