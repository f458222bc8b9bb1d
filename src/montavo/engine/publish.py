"""The result's files made to appear together: the side files complete under temporary names,
then every file given its final name, the video last; then the earlier run's side files this
run did not write are removed, so the folder holds one recap's files. A run owns the names
``FINAL_RECAP.*``."""

from __future__ import annotations

import contextlib
import os
import shutil
from collections.abc import Callable, Sequence
from concurrent.futures import Future
from pathlib import Path
from typing import Any

FINAL_NAME = "FINAL_RECAP.mp4"
# Every name a run may write beside the video; a run owns them all.
PUBLISHED = tuple(f"FINAL_RECAP.{ext}" for ext in ("mp4", "jpg", "srt", "vtt"))


def partial_video(out_dir: Path, token: str) -> Path:
    """The video's temporary name while it is rendered."""
    return out_dir / f".{FINAL_NAME}.{token}.part"


def publish(out_dir: Path, token: str, cues: Sequence[Any] | None, cover: Future | None,
            cover_file: Path, on_exit: Callable[[Path], None]) -> Path:  # fmt: skip
    """``cues``: the captions' (None: no captions); ``cover``: the cover being made into
    ``cover_file``; ``on_exit`` is given each temporary name to remove if the run fails."""
    final = out_dir / FINAL_NAME
    made: list[tuple[Path, Path]] = []

    def part(ext: str) -> Path:
        path = out_dir / f".{token}.{ext}.part"
        on_exit(path)
        made.append((path, final.with_suffix(f".{ext}")))
        return path

    if cues is not None:
        from .. import captions as cap

        cap.write_text_files(cues, part("srt"), part("vtt"))
    if cover is not None:
        cover.result()
        shutil.copyfile(cover_file, part("jpg"))
    for path, name in made:
        os.replace(path, name)
    os.replace(partial_video(out_dir, token), final)
    written = {name.name for _, name in made} | {FINAL_NAME}
    for name in PUBLISHED:
        if name not in written:
            remove(out_dir / name)
    return final


def remove(path: Path) -> None:
    with contextlib.suppress(FileNotFoundError):
        path.unlink()
