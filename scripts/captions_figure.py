"""Draws docs/captions.png: captions as the engine sets them, over a gradient with the safe
area shaded, in upright frames (several scripts and styles) and a square and a 16:9 one.

    .venv/bin/python scripts/captions_figure.py docs/captions.png
"""

from __future__ import annotations

import subprocess
import sys
import tempfile
from pathlib import Path

from PIL import Image

from montavo import _engine
from montavo import captions as cap
from montavo.options import RecapOptions

ROW = 540  # each row's height in the figure
PANELS = [  # (text, language, options, time shown: the word lit at it)
    ("Our hero arrives in the city of lights.", "en", dict(captions="word"), 1.2),
    ("한국어 자막이 잘 보입니다", "ko", dict(captions="bold"), 1.0),
    ("नमस्ते दुनिया, हिन्दी में", "hi", dict(captions="boxed"), 1.0),
    ("สวัสดีครับ ภาษาไทย", "th", dict(captions="word", captions_highlight="#4fc3f7"), 1.0),
    ("Antidisestablishmentarianism is a long word.", "en", dict(captions="bold"), 0.3),
    ("مرحبا بكم في العالم 🎬", "ar", dict(captions="boxed"), 1.0),
    ("A square post, in capitals and gold.", "en",
     dict(captions="word", aspect="1:1", captions_case="upper", captions_highlight="gold"), 1.4),
    ("Beside the long-form video, the same recap at 16:9 with longer lines.", "en",
     dict(captions="word", aspect="16:9", captions_animation="pop"), 1.6),
]  # fmt: skip


def panel(work: Path, n: int, text: str, language: str, options: dict, at: float) -> Image.Image:
    opts = RecapOptions(**options)
    look, canvas = cap.look_of(opts), cap.canvas_of(opts)
    raw = _engine.caption_cues(text, 0.0, 4.0, 4.0, language=language, **canvas.phrasing(look))
    ass = work / f"{n}.ass"
    cap.write_burned(cap.cues_from(raw), ass, look, opts.captions_position, opts.captions_font,
                     canvas)  # fmt: skip
    w, h = canvas.width, canvas.height
    left, top, right, bottom = canvas.safe.box(w, h)
    png = work / f"{n}.png"
    subprocess.run(
        ["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
         f"gradients=s={w}x{h}:c0=0x8a2240:c1=0x2f6690:x0=0:y0=0:x1={w}:y1={h}:d=5:r=10",
         "-vf", f"drawbox=x=0:y=0:w={w}:h={h}:color=black@0.45:t=fill,"
                f"drawbox=x={left}:y={top}:w={right - left}:h={bottom - top}:"
                f"color=white@0.12:t=fill,ass={ass},select='eq(n\\,{round(at * 10)})'",
         "-frames:v", "1", str(png)],
        check=True, timeout=120,
    )  # fmt: skip
    image = Image.open(png).convert("RGB")
    return image.resize((round(w * ROW / h), ROW), Image.LANCZOS)


def main(dest: str) -> None:
    with tempfile.TemporaryDirectory() as work:
        panels = [panel(Path(work), n, *p) for n, p in enumerate(PANELS)]
    rows = [panels[:6], panels[6:]]
    gap = 8
    width = max(sum(p.width for p in row) + gap * (len(row) - 1) for row in rows)
    figure = Image.new("RGB", (width, ROW * 2 + gap), "white")
    for r, row in enumerate(rows):
        x = 0
        for p in row:
            figure.paste(p, (x, r * (ROW + gap)))
            x += p.width + gap
    figure.save(dest, optimize=True)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "docs/captions.png")
