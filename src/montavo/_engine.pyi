"""Typing stubs for the engine's native module montavo._engine."""

from collections.abc import Callable, Sequence
from typing import Any

SPEED_MIN: float
SPEED_MAX: float
SOURCE_FPS_MAX: float
CAPTION_MAX_CHARS: int
INPUT_FORMATS: str  # the demuxers every source input is limited to

def parse_time(text: str, /) -> float: ...
def check_segments(segments: object, /) -> list[dict[str, Any]]: ...
def check_within(
    stretches: Sequence[tuple[float, float]], duration: float, slack: float, /
) -> None: ...
def within_faults(
    stretches: Sequence[tuple[float, float]], duration: float, slack: float, /
) -> list[tuple[int, str, str, str]]: ...
def accepted_container(format_name: str, audio_only: bool, /) -> bool: ...
def atempo_chain(speed: float, /) -> str: ...
def segment_faults(
    segments: object, /
) -> tuple[list[dict[str, Any] | None], list[tuple[int | None, str | None, str, str]]]: ...
def lay_out(
    stretches: Sequence[tuple[float, float, float, float]],
    overflow: str,
    source_duration: float,
    source_fps: float,
    fps: float,
    /,
) -> list[tuple[float, float, float, float, float, float, int, float, float, int]]: ...
def render_graphs(
    source: str,
    segments: Sequence[Any],
    *,
    fps: float = 30.0,
    source_fps: float = 0.0,
    captions: str = "",
    music: str = "",
    music_db: float = -18.0,
    source_audio: float | None = None,
    sound: bool = True,
    part_threads: int = 0,
    width: int = 1080,
    height: int = 1920,
    picture: str = "",
    pieces: Sequence[tuple[int, int, int]] | None = None,
) -> dict[str, Any]: ...
def level_chain(level: Any, meter: bool, /) -> str: ...
def encoder(quality: str, hardware: bool, /) -> tuple[str, list[str]]: ...
def seconds_text(seconds: float, /) -> str: ...
def frame_graph(
    framing: str,
    captions: str = "",
    centre: float | None = None,
    width: int = 1080,
    height: int = 1920,
    picture: str = "",
    /,
) -> str: ...
def crop_windows(
    framing: str,
    width: int,
    height: int,
    out_width: int = 1080,
    out_height: int = 1920,
    picture: str = "",
    subjects: Sequence[tuple[int, float | None]] = (),
    /,
) -> tuple[tuple[int, int, int, int], list[tuple[int, int, int, int]]]: ...
def subject_filter(
    start: float, length: float, fps: float, width: int, height: int, cuts_file: str, /
) -> dict[str, Any]: ...
def subject_shots(
    frames: bytes, cuts_text: str, sampling: tuple[int, int, int], /
) -> list[tuple[int, float | None, str]]: ...
def caption_cues(
    text: str,
    begin: float,
    spoken: float,
    limit: float,
    max_words: int = 4,
    max_line: int = 18,
    starts: Sequence[tuple[int, float]] | None = None,
    scale: float = 1.0,
    language: str = "",
    most_words: int = 64,
) -> list[dict[str, Any]]: ...
def phonemes(
    text: str, voice: str, /
) -> tuple[list[tuple[str, str, bool]], list[tuple[int, str]]]: ...
def emoji_spans(text: str, /) -> list[tuple[int, int]]: ...
def script_runs(text: str, /) -> list[tuple[int, int, str]]: ...
def undrawn(text: str, family: str, emoji_family: str, bold: bool, /) -> list[int]: ...
def text_widths(
    texts: Sequence[str], family: str, emoji_family: str, bold: bool, size: float, /
) -> list[float]: ...
def run(
    argv: Sequence[str],
    timeout: float = 0,
    on_line: Callable[[str], object] | None = None,
    *,
    check: Callable[[], object] | None = None,
) -> tuple[int, bytes, str, bool]: ...
def render(
    argv: Sequence[str],
    duration: float,
    on_progress: Callable[[float], object] | None = None,
    timeout: float = 0,
    *,
    check: Callable[[], object] | None = None,
) -> None: ...
def render_all(
    argvs: Sequence[Sequence[str]],
    at_once: int,
    on_progress: Callable[[float], object] | None = None,
    niceness: int = 0,
) -> tuple[int, str] | None: ...
def hardware_cache(value: tuple[str, bool, str] = ..., /) -> tuple[str, bool, str] | None: ...
def speak(
    text: str, voice: str, *, rate: int = 0, gap: int = 0
) -> tuple[bytes, int, list[tuple[int, float]]]: ...
def voices() -> list[tuple[str, str]]: ...
def align(
    audio: bytes,
    rate: int,
    reference: bytes,
    reference_rate: int,
    reference_starts: Sequence[float],
    /,
) -> list[float]: ...
