"""Property tests of the boundary: random argument lists against a model of the binding rules,
and random doubles against the rules for the tempo filter texts."""

import math
import re

import pytest
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st

from conftest import entries

SIGNATURES = {
    # parameters, kinds, number of required ones, first line, conversion line
    "_download_video": (["url", "output_file"], "tt", 2, 23, None),
    "_generate_tts": (["text", "output_file", "voice"], "ttt", 3, 76, None),
    "_build_atempo_chain": (["speed"], "r", 1, 97, 97),
    "run_recap": (
        ["youtube_url", "segments_file", "speed_factor", "tts_voice", "output_dir"],
        "ttrtt", 4, 114, 117,
    ),
}  # fmt: skip


class Text(str):
    pass


class Boom(Exception):
    """Raised by the first host facility each body reaches, so no body does real work."""


class Bomb:
    def __getattr__(self, name):
        raise Boom(name)

    def __add__(self, other):
        raise Boom("+")

    __radd__ = __add__


VALUES = st.one_of(
    st.text(max_size=5),
    st.none(),
    st.integers(min_value=-(10**6), max_value=10**6),
    st.just(10**400),
    st.floats(),
    st.binary(max_size=3),
    st.builds(Text, st.text(max_size=3)),
    st.booleans(),
)
NAMES = st.sampled_from(
    ["url", "output_file", "text", "voice", "speed", "youtube_url", "segments_file",
     "speed_factor", "tts_voice", "output_dir", "bogus"]
)  # fmt: skip


def model(name, args, kwargs):
    """What the call must do: ("error", type, message, entry line or None) or ("body",)."""
    params, kinds, required, first, conversion = SIGNATURES[name]
    n = len(params)

    def count(given, too_few):
        if required == n:
            word, expected = "exactly", n
        else:
            word, expected = ("at least", required) if too_few else ("at most", n)
        plural = "" if expected == 1 else "s"
        text = f"{name}() takes {word} {expected} positional argument{plural} ({given} given)"
        return ("error", TypeError, text, first)

    if not kwargs:
        if len(args) < required or len(args) > n:
            return count(len(args), len(args) < required)
    elif len(args) > n:
        return count(len(args), False)
    bound = dict(zip(params, args, strict=False))
    for key, value in kwargs.items():
        if key not in params:
            return (
                "error",
                TypeError,
                f"{name}() got an unexpected keyword argument '{key}'",
                first,
            )
        if key in bound:
            return ("error", TypeError, f"{name}() got multiple values for keyword argument '{key}'", first)  # fmt: skip
        bound[key] = value
    bound.setdefault("output_dir", ".") if name == "run_recap" else None
    for i, param in enumerate(params[:required]):
        if param not in bound:
            return count(i, True)
    for param, kind in zip(params, kinds, strict=True):
        value = bound[param]
        if kind == "r" and not isinstance(value, int | float):
            return (
                "error",
                TypeError,
                f"must be real number, not {type(value).__name__}",
                conversion,
            )
        if kind == "r" and isinstance(value, int) and abs(value) > 10**308:
            return ("error", OverflowError, "int too large to convert to float", conversion)
    for param, kind in zip(params, kinds, strict=True):
        value = bound[param]
        if kind == "t" and type(value) is not str:
            text = (
                f"Argument '{param}' has incorrect type (expected str, got {type(value).__name__})"
            )
            return ("error", TypeError, text, None)
    return ("body",)


@pytest.fixture(scope="module")
def defused(mm):
    """Each body fails at its first host facility, before any request, file or child."""
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(mm, "DOWNLOAD_SITE_ORIGIN", Bomb())
        patch.setattr(mm, "SPEECH_ORIGIN", Bomb())
        patch.setattr(mm, "os", Bomb())
        yield mm


FIRST_STEP = {"_download_video": 28, "_generate_tts": 78, "run_recap": 135}


@settings(max_examples=400, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(
    name=st.sampled_from(sorted(SIGNATURES)),
    args=st.lists(VALUES, max_size=7),
    kwargs=st.dictionaries(NAMES, VALUES, max_size=4),
)
def test_binding_follows_the_rules(defused, capsys, name, args, kwargs):
    mm = defused
    expected = model(name, args, kwargs)
    fn = getattr(mm, name)
    if expected[0] == "body":
        if name == "_build_atempo_chain":
            value = args[0] if args else kwargs["speed"]
            assume(not (isinstance(value, float) and math.isinf(value) and value > 0))
            assert isinstance(fn(*args, **kwargs), str)
            return
        with pytest.raises(Boom) as info:
            fn(*args, **kwargs)
        assert entries(info.value) == [(name, FIRST_STEP[name])]
        return
    _, exc_type, message, line = expected
    with pytest.raises(exc_type) as info:
        fn(*args, **kwargs)
    assert type(info.value) is exc_type
    assert str(info.value) == message
    assert entries(info.value) == ([(name, line)] if line else [])
    notes = getattr(info.value, "__notes__", [])
    assert len(notes) == (1 if "got Text)" in message else 0)
    capsys.readouterr()


STAGE = re.compile(r"atempo=(\d\.\d{4})")


@settings(max_examples=3000)
@given(st.floats(allow_infinity=False) | st.floats(min_value=2.0, max_value=1e6))
def test_tempo_texts_follow_the_rules(mm, speed):
    text = mm._build_atempo_chain(speed)
    if speed <= 2.0:
        assert text == f"atempo={speed!r}"
        return
    if math.isnan(speed):
        assert text == "atempo=nan"
        return
    filters = text.split(",")
    k = len(filters) - 1
    assert filters[:-1] == ["atempo=2.0"] * k
    # As few halvings as bring the speed to 2.0 or below.
    assert speed / 2.0**k <= 2.0 < speed / 2.0 ** (k - 1)
    last = STAGE.fullmatch(filters[-1])
    assert last and last.group(1) == format(speed / 2.0**k, ".4f")
    assert 1.0 <= float(last.group(1)) <= 2.0
    # The factors multiply to the speed, but for the four-digit rounding of the last one
    # (compared as the last factor against the exact remainder: 2.0**k times it may overflow).
    assert abs(float(last.group(1)) - speed / 2.0**k) <= 0.00005
