"""run_recap's first steps: working paths, the fresh download, the segments file and the count
line, with the real download service and wget."""

import json
import os

import pytest

from conftest import entries, need_programs


@pytest.fixture(autouse=True)
def _setup(download_origins, clock):
    need_programs("wget")


@pytest.fixture
def source(media_root) -> str:
    return str(media_root / "source.mp4")


@pytest.fixture
def downloads(mm, monkeypatch):
    """Records the arguments run_recap hands to the real download step."""
    seen = []
    real = mm._download_video

    def record(url, output_file):
        seen.append((url, output_file))
        return real(url, output_file)

    monkeypatch.setattr(mm, "_download_video", record)
    return seen


# Two segments, the first without "start": the run stops right after the count line.
SEGMENTS = [{"end": "1", "voiceover": "One."}, {"start": "1", "end": "3", "voiceover": "Two."}]


def write_segments(path, content) -> str:
    if isinstance(content, (bytes, str)):
        path.write_bytes(content if isinstance(content, bytes) else content.encode())
    else:
        path.write_text(json.dumps(content), encoding="utf-8")
    return str(path)


@pytest.mark.parametrize(
    "output_dir,video",
    [(".", "./movie.mp4"), ("", "movie.mp4"), ("out/", "out/movie.mp4"), ("out", "out/movie.mp4")],
)
def test_working_paths_and_the_count_line(
    mm, tmp_path, monkeypatch, capsys, source, downloads, output_dir, video
):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "out").mkdir()
    segments = write_segments(tmp_path / "segments.json", SEGMENTS)
    with pytest.raises(KeyError, match="start") as info:
        mm.run_recap(source, segments, 1.0, "en-us", output_dir)
    assert entries(info.value) == [("run_recap", 154)]
    assert downloads == [(source, video)]
    assert os.path.getsize(video) == os.path.getsize(source)
    assert capsys.readouterr().out.splitlines()[-1] == "🎬 Processing 2 segments..."


def test_default_output_dir_is_the_current_directory(mm, tmp_path, monkeypatch, source, downloads):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(KeyError):
        mm.run_recap(source, write_segments(tmp_path / "s.json", SEGMENTS), 1.0, "en-us")
    assert downloads == [(source, "./movie.mp4")]


def test_an_old_download_is_removed_even_when_the_new_one_fails(mm, tmp_path, downloads):
    old = tmp_path / "movie.mp4"
    old.write_bytes(b"old")
    with pytest.raises(Exception, match="outside the media root") as info:
        mm.run_recap("/etc/passwd", "s.json", 1.0, "en-us", str(tmp_path))
    assert entries(info.value) == [("run_recap", 143), ("_download_video", 46)]
    assert not old.exists()


def test_a_missing_segments_file_fails_after_the_download(mm, tmp_path, source, capsys):
    with pytest.raises(FileNotFoundError) as info:
        mm.run_recap(source, str(tmp_path / "nope.json"), 1.0, "en-us", str(tmp_path))
    assert entries(info.value) == [("run_recap", 146)]
    assert (tmp_path / "movie.mp4").exists()
    assert "🎬" not in capsys.readouterr().out


SEGMENT_FILES = [
    # content, exception, module entries, count line printed
    (b"\xef\xbb\xbf[]", json.JSONDecodeError, [146, 147], None),
    (b'[{"start": "\xff"}]', UnicodeDecodeError, [146, 147], None),
    (b"[1, 2", json.JSONDecodeError, [146, 147], None),
    (b"", json.JSONDecodeError, [146, 147], None),
    (b"42", TypeError, [149], None),
    (b"null", TypeError, [149], None),
    (b"true", TypeError, [149], None),
    # Objects and strings are walked like arrays: their members are not segments.
    (b'{"a": 1, "b": 2}', TypeError, [154], 2),
    (b'"ab"', TypeError, [154], 2),
    (b'[["0", "1", "x"]]', TypeError, [154], 1),
    (b'[{"start": "0", "voiceover": "x"}]', KeyError, [154], 1),
]  # fmt: skip


@pytest.mark.parametrize("content,exc_type,lines,count", SEGMENT_FILES)
def test_segments_files(mm, tmp_path, source, capsys, content, exc_type, lines, count):
    segments = write_segments(tmp_path / "segments.json", content)
    with pytest.raises(exc_type) as info:
        mm.run_recap(source, segments, 1.0, "en-us", str(tmp_path))
    assert type(info.value) is exc_type
    assert entries(info.value) == [("run_recap", n) for n in lines]
    last = capsys.readouterr().out.splitlines()[-1]
    if count is None:
        assert not last.startswith("🎬")
    else:
        assert last == f"🎬 Processing {count} segments..."
    assert (tmp_path / "movie.mp4").exists()
