"""Turn a video and a file of narrated segments into a short vertical recap video.

``montavo.recap()`` is the engine; ``montavo.montavo`` is the compatibility module, imported
only by those who ask for it.
"""

from .engine import Progress, recap
from .errors import DownloadError, InputError, RecapError, RenderError, SpeechError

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
