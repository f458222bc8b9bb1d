"""Turn a video and a file of narrated segments into a short vertical recap video.

``montavo.recap()`` is the engine; ``montavo.montavo`` is the compatibility module. The package
itself stays light: the engine loads on first use, so importing the compatibility module, the
command or the stand-in services does not load it.
"""

from typing import TYPE_CHECKING, Any

from .errors import DownloadError, InputError, RecapError, RenderError, SpeechError

if TYPE_CHECKING:
    from .engine import Progress as Progress
    from .engine import recap as recap

__version__ = "0.1.0"

__all__ = [
    "DownloadError",
    "InputError",
    "Progress",
    "RecapError",
    "RenderError",
    "SpeechError",
    "recap",
]


def __getattr__(name: str) -> Any:
    if name in ("recap", "Progress"):
        from . import engine

        return getattr(engine, name)
    raise AttributeError(f"module 'montavo' has no attribute {name!r}")
