"""``montavo studio``: a local web app to choose a recap's stretches, write and hear their
narration, and render, with the jobs run in the studio's own process pool or on the queue."""

from .app import Refused, Studio, inside, list_media

__all__ = ["Refused", "Studio", "inside", "list_media"]
