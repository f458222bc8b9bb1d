"""The tempo filter text, checked against the worked examples and against the host's own number
texts for a spread of doubles."""

import math
import random
import struct

import pytest

from conftest import entries

EXAMPLES = [
    (1.5, "atempo=1.5"),
    (2.0, "atempo=2.0"),
    (0.5, "atempo=0.5"),
    (0.25, "atempo=0.25"),
    (1.3333333333333333, "atempo=1.3333333333333333"),
    (2.00001, "atempo=2.0,atempo=1.0000"),
    (2.5, "atempo=2.0,atempo=1.2500"),
    (3.0, "atempo=2.0,atempo=1.5000"),
    (4.0, "atempo=2.0,atempo=2.0000"),
    (4.5, "atempo=2.0,atempo=2.0,atempo=1.1250"),
    (8.0, "atempo=2.0,atempo=2.0,atempo=2.0000"),
    (10.0, "atempo=2.0,atempo=2.0,atempo=2.0,atempo=1.2500"),
    (0.0, "atempo=0.0"),
    (-0.0, "atempo=-0.0"),
    (-1.0, "atempo=-1.0"),
    (float("nan"), "atempo=nan"),
    (-math.inf, "atempo=-inf"),
    (1e-07, "atempo=1e-07"),
    (2, "atempo=2.0"),
    (True, "atempo=1.0"),
]


@pytest.mark.parametrize("speed,text", EXAMPLES)
def test_examples(mm, speed, text):
    assert mm._build_atempo_chain(speed) == text


def reference(speed: float) -> str:
    if speed <= 2.0:
        return f"atempo={speed!r}"
    filters = []
    remaining = speed
    while remaining > 2.0:
        filters.append("atempo=2.0")
        remaining /= 2.0
    filters.append(f"atempo={remaining:.4f}")
    return ",".join(filters)


def spread_of_doubles(n: int = 20000):
    rng = random.Random(20261218)
    for _ in range(n):
        yield struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0]
        yield rng.uniform(0, 20)
        yield rng.choice([1, -1]) * 10 ** rng.uniform(-330, 308.2)
    # Ties and near-ties of the four-digit rounding, and the edges of the positional form.
    for k in range(1, 2000):
        yield 2.0 + k / 20000
        yield (1 + k / 20000) * 4
    yield from (
        1e-4,
        9.999999999999999e-05,
        1e16,
        9999999999999998.0,
        5e-324,
        1.7976931348623157e308,
    )


def test_texts_match_the_host_for_a_spread_of_doubles(mm):
    mismatches = []
    for x in spread_of_doubles():
        if math.isinf(x):
            continue
        if mm._build_atempo_chain(x) != reference(x):
            mismatches.append(x)
    assert mismatches == []


def test_largest_double_gives_1023_stages(mm):
    text = mm._build_atempo_chain(1.7976931348623157e308)
    assert text.split(",") == ["atempo=2.0"] * 1023 + ["atempo=2.0000"]


def test_positive_infinity_is_refused_promptly(mm):
    with pytest.raises(ValueError, match="finite") as info:
        mm._build_atempo_chain(math.inf)
    assert entries(info.value) == [("_build_atempo_chain", 107)]
