"""Misuses of the engine's API that mypy must report, one per line."""

import montavo

montavo.recap("v.mp4", "s.json", 1.5)
montavo.recap("v.mp4", "s.json", speed="fast")
montavo.recap("v.mp4", "s.json", overflow="loop")
name: str = montavo.recap("v.mp4", "s.json")
