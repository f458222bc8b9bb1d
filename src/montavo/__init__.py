"""Turn a video and a file of narrated segments into a short vertical recap video.

The work is done by the native module ``montavo.montavo``; this package keeps its own import
light so that the command and the bundled services load without it.
"""

__version__ = "0.1.0"
