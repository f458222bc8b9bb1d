"""Misuses mypy must report, one per line."""

import montavo.montavo as mm

mm._build_atempo_chain("fast")
mm.run_recap("u", "s.json", 1.0)
mm._generate_tts(None, "v.mp3", "en-us")
count: int = mm.run_recap("u", "s.json", 1.0, "v")
