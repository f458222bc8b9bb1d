"""The result's shape: upright for shorts and reels, 4:5 and square for feeds, 16:9 beside a
long-form channel's video. Each has its size and the part of the picture the platforms that
show it leave clear of their own buttons and text."""

from __future__ import annotations

from dataclasses import dataclass

from .errors import InputError

ASPECTS = ("9:16", "4:5", "1:1", "16:9")
# Each shape's height, and its safe area (TOP,RIGHT,BOTTOM,LEFT kept clear, in per cent): a
# short's player draws its buttons up the right and its text over the bottom fifth; a feed's
# post carries little over the picture; a long-form player its progress bar and controls.
OWN: dict[str, tuple[int, str]] = {
    "9:16": (1920, "8,12,20,6"),
    "4:5": (1350, "5,6,10,6"),
    "1:1": (1080, "5,6,10,6"),
    "16:9": (1080, "6,5,12,5"),
}


@dataclass(frozen=True)
class Shape:
    aspect: str
    width: int
    height: int

    @property
    def safe_area(self) -> str:
        """The platforms' safe area for this shape."""
        return OWN[self.aspect][1]

    @property
    def size(self) -> str:
        return f"{self.width}x{self.height}"


def shape(aspect: str = "9:16", height: int | None = None) -> Shape:
    """The shape at its own height (1080 wide for the upright ones, 1920x1080 for 16:9), or
    scaled to ``height``; the width is then rounded to an even number of pixels."""
    if aspect not in OWN:
        raise InputError(f"the aspect must be one of {', '.join(ASPECTS)}, not {aspect!r}")
    tall = OWN[aspect][0] if height is None else height
    if tall % 2:
        raise InputError(f"the height must be an even number of pixels, not {tall}")
    across, up = (int(p) for p in aspect.split(":"))
    return Shape(aspect, max(2, round(tall * across / up / 2) * 2), tall)
