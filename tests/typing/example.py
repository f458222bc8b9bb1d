"""Uses the native module the way a host would; checked by mypy against the stubs."""

import montavo.montavo as mm

chain: str = mm._build_atempo_chain(3.0)
chain_from_int: str = mm._build_atempo_chain(2)
mm.SPEECH_ORIGIN = "http://127.0.0.1:8002"
result: str = mm.run_recap("https://example.org/v", "segments.json", 1.5, "en-us")
result = mm.run_recap("u", "s.json", speed_factor=2.0, tts_voice="en-us", output_dir="out")
mm._generate_tts("Hello.", "voice.mp3", "en-us")
mm._download_video(url="u", output_file="movie.mp4")
