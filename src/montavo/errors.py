"""The failures of a recap, by where they happen. Each one's message says what went wrong and
where, in one line."""

from __future__ import annotations


class RecapError(Exception):
    """A recap that could not be made."""


class InputError(RecapError, ValueError):
    """An input refused before any work: the segments, an option, the source or the output
    path. ``segment`` is the 1-based number of the segment at fault, or None."""

    def __init__(self, message: str, segment: int | None = None) -> None:
        self.segment = segment
        self.reason = message
        super().__init__(f"segment {segment}: {message}" if segment is not None else message)


class DownloadError(RecapError):
    """The source video could not be fetched."""


class SpeechError(RecapError):
    """A narration could not be spoken. ``segment`` is its 1-based number, when known."""

    def __init__(self, message: str, segment: int | None = None, *, transient: bool = False):
        self.segment = segment
        self.reason = message
        self.transient = transient
        super().__init__(f"segment {segment}: {message}" if segment is not None else message)


class RenderError(RecapError):
    """ffmpeg could not render the recap."""


class UsageError(Exception):
    """A command's input refused before any work started: one line, exit status 2."""
