"""A corpus of broken segments files through run_recap: each fails with the host's own exception
at its step, nothing crashes, and the files left are those made up to the failure."""

import json
import os
import subprocess

import pytest

from conftest import entries, need_programs

NESTED = b"[" * 100_000 + b"]" * 100_000
HUGE_INT = b"[" + b"9" * 5000 + b"]"
LONG = "word " * 20_000  # 100 000 characters

CORPUS = [
    # name, file content, exception, run_recap's entries, count line, files left
    ("bom", b"\xef\xbb\xbf[]", json.JSONDecodeError, [146, 147], None, ["movie.mp4"]),
    ("invalid utf-8", b'[{"start": "\xc3\x28"}]', UnicodeDecodeError, [146, 147], None, ["movie.mp4"]),
    ("top-level object", b'{"start": "0", "end": "1", "voiceover": "x"}', TypeError, [154], 3, ["movie.mp4"]),
    ("empty object", b"{}", subprocess.CalledProcessError, [199], 0, ["filelist.txt", "movie.mp4"]),
    ("top-level string", b'"0 to 1"', TypeError, [154], 6, ["movie.mp4"]),
    ("number", b"12", TypeError, [149], None, ["movie.mp4"]),
    ("deeply nested arrays", NESTED, RecursionError, [146, 147], None, ["movie.mp4"]),
    ("nested array segment", b'[["0", "1", "x"]]', TypeError, [154], 1, ["movie.mp4"]),
    ("huge integer", HUGE_INT, ValueError, [146, 147], None, ["movie.mp4"]),
    ("huge float", b"[1e999]", TypeError, [154], 1, ["movie.mp4"]),
    ("huge float start", b'[{"start": 1e999, "end": "1", "voiceover": "x"}]', TypeError, [165], 1,
     ["movie.mp4", "voice_0.mp3"]),
    ("NUL in start", b'[{"start": "0\\u0000", "end": "1", "voiceover": "x"}]', ValueError, [165], 1,
     ["movie.mp4", "voice_0.mp3"]),
    ("NUL in voiceover", b'[{"start": "0", "end": "1", "voiceover": "a\\u0000b"}]', Exception, [161], 1,
     ["movie.mp4"]),
    ("very long voiceover", json.dumps([{"start": "0", "end": "1", "voiceover": LONG}]).encode(),
     Exception, [161], 1, ["movie.mp4"]),
    ("very long start", json.dumps([{"start": "9" * 100_000, "end": "1", "voiceover": "x"}]).encode(),
     subprocess.CalledProcessError, [165], 1, ["movie.mp4", "voice_0.mp3"]),
]  # fmt: skip


@pytest.mark.parametrize(
    "content,exc_type,lines,count,left", [c[1:] for c in CORPUS], ids=[c[0] for c in CORPUS]
)
def test_broken_segments_files(
    mm, services, clock, media_root, tmp_path, capsys, content, exc_type, lines, count, left
):
    need_programs("ffmpeg", "wget")
    out = tmp_path / "out"
    out.mkdir()
    path = tmp_path / "segments.json"
    path.write_bytes(content)
    with pytest.raises(exc_type) as info:
        mm.run_recap(str(media_root / "source.mp4"), str(path), 1.0, "en-us", str(out))
    assert type(info.value) is exc_type
    assert [e for e in entries(info.value) if e[0] == "run_recap"] == [
        ("run_recap", n) for n in lines
    ]
    if exc_type is Exception:  # the speech service refused the narration
        assert str(info.value).startswith("TTS failed for voice en-us: HTTP 4")
    printed = capsys.readouterr().out
    if count is None:
        assert "🎬" not in printed
    else:
        assert f"🎬 Processing {count} segments...\n" in printed
    assert sorted(os.listdir(out)) == left
