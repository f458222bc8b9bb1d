"""The whole pipeline, end to end, over real HTTP to both stand-in services with the real ffmpeg
and wget, on a small source video made for the test session."""

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import RecordingSubprocess, entries, make_video, need_programs, probe

SEGMENTS = [
    {"start": "0", "end": "1.5", "voiceover": "First."},
    {"start": "1", "end": "2", "voiceover": "Second."},
    {"start": "00:00:02", "end": "4", "voiceover": "The third and last one.", "note": "ignored"},
]


@pytest.fixture(autouse=True)
def _setup(services, clock):
    need_programs("ffmpeg", "ffprobe", "wget", "espeak-ng")


@pytest.fixture
def run_dir(tmp_path) -> Path:
    out = tmp_path / "out"
    out.mkdir()
    return out


def segments_file(tmp_path, segments=SEGMENTS) -> str:
    path = tmp_path / "segments.json"
    path.write_text(json.dumps(segments), encoding="utf-8")
    return str(path)


def recap(mm, media_root, segments: str, out, speed=1.0) -> str:
    """run_recap of the session's source video with the en-us voice."""
    return mm.run_recap(str(media_root / "source.mp4"), segments, speed, "en-us", str(out))


class Recorder(RecordingSubprocess):
    """Also keeps what the concat list held when the join ran."""

    def __init__(self):
        super().__init__()
        self.concat_list = None

    def run(self, args, **kwargs):
        if "concat" in args:
            self.concat_list = Path(args[args.index("-i") + 1]).read_text()
        return super().run(args, **kwargs)


@pytest.fixture
def recorder(mm, monkeypatch):
    recorder = Recorder()
    monkeypatch.setattr(mm, "subprocess", recorder)
    return recorder


def expected_vectors(out: str, segments, speed_text_vf: str, af: str, download_url: str):
    video = f"{out}/movie.mp4"
    vectors = [
        ["wget", "-q", "-O", video, "--user-agent",
         "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
         "Chrome/144.0.0.0 Safari/537.36", "--", download_url],
    ]  # fmt: skip
    for i, seg in enumerate(segments):
        clip, voice, merged = f"{out}/clip_{i}.mp4", f"{out}/voice_{i}.mp3", f"{out}/merged_{i}.mp4"
        vectors.append(["ffmpeg", "-y", "-loglevel", "error", "-ss", seg["start"], "-to",
                        seg["end"], "-i", video, "-c", "copy", "-an", clip])  # fmt: skip
        vectors.append(["ffmpeg", "-y", "-loglevel", "error", "-i", clip, "-i", voice,
                        "-map", "0:v", "-map", "1:a", "-c:v", "copy", "-c:a", "aac",
                        "-shortest", merged])  # fmt: skip
    vectors.append(["ffmpeg", "-y", "-loglevel", "error", "-f", "concat", "-safe", "0", "-i",
                    f"{out}/filelist.txt", "-c", "copy", f"{out}/horizontal_final.mp4"])  # fmt: skip
    base = ["ffmpeg", "-y", "-loglevel", "error", "-i", f"{out}/horizontal_final.mp4",
            "-vf", f"setpts={speed_text_vf}*PTS,scale=1080:1920:force_original_aspect_ratio="
            "increase,crop=1080:1920", "-af", af, "-c:a", "aac"]  # fmt: skip
    final = f"{out}/FINAL_RECAP.mp4"
    gpu = base + ["-c:v", "h264_nvenc", "-preset", "p1", "-cq", "23", final]
    cpu = base + ["-c:v", "libx264", "-preset", "ultrafast", "-crf", "23", final]
    return vectors, gpu, cpu


@pytest.mark.parametrize(
    "speed,shown,vf,af",
    [
        (1.0, "1.0", "1.000000", "atempo=1.0"),
        (1.5, "1.5", "0.666667", "atempo=1.5"),
        (3, "3.0", "0.333333", "atempo=2.0,atempo=1.5000"),
    ],
)
def test_a_run_from_url_to_vertical_recap(
    mm, services, media_root, tmp_path, run_dir, recorder, capfd, clock, speed, shown, vf, af
):
    out = str(run_dir)
    result = recap(mm, media_root, segments_file(tmp_path), out, speed)
    assert result == f"{out}/FINAL_RECAP.mp4"

    printed = capfd.readouterr()
    lines = printed.out.split("\n")
    download_part = lines.index("⬇️  Downloading video...")
    assert lines[download_part + 1 :] == [
        f"✅ Download complete: {out}/movie.mp4",
        "🎬 Processing 3 segments...",
        "  Segment 1/3: 0 → 1.5",
        "  Segment 2/3: 1 → 2",
        "  Segment 3/3: 00:00:02 → 4",
        "🔗 Concatenating segments...",
        f"📐 Converting to 9:16 vertical at {shown}x speed...",
        "  (GPU unavailable, using CPU encoder...)",
        "🧹 Cleaning up...",
        f"✅ Done! Horizontal Output: {out}/horizontal_final.mp4",
        f"✅ Done! Vertical Output: {out}/FINAL_RECAP.mp4",
        "",
    ]
    # The failed hardware attempt said nothing on the console.
    assert printed.err == ""

    download_url = recorder.calls[0][0][-1]
    vectors, gpu, cpu = expected_vectors(out, SEGMENTS, vf, af, download_url)
    assert [args for args, _ in recorder.calls] == vectors + [gpu, cpu]
    kinds = [kwargs for _, kwargs in recorder.calls]
    assert kinds == [{"check": True}] * len(vectors) + [{"capture_output": True}, {"check": True}]

    assert recorder.concat_list == "".join(
        f"file '{run_dir.resolve()}/merged_{i}.mp4'\n" for i in range(3)
    )
    assert sorted(os.listdir(out)) == ["FINAL_RECAP.mp4", "horizontal_final.mp4"]
    # The poll waits of the download, then one half-second pause per segment.
    assert clock[-3:] == [0.5] * 3 and set(clock[:-3]) == {3}

    horizontal, vertical = probe(run_dir / "horizontal_final.mp4"), probe(result)
    video, audio = vertical["streams"]["video"], vertical["streams"]["audio"]
    assert (video["width"], video["height"]) == (1080, 1920)
    assert (video["codec_name"], audio["codec_name"]) == ("h264", "aac")
    expected = horizontal["duration"] / speed
    # ffmpeg keeps a frame or two more than the exact share when it drops frames for speed.
    assert abs(vertical["duration"] - expected) < 0.2 + 0.05 * expected
    assert abs(float(audio["duration"]) - expected) < 0.1 + 0.03 * expected


def test_default_output_dir_and_quotes_in_paths(
    mm, services, media_root, tmp_path, recorder, monkeypatch, capsys
):
    quoted = tmp_path / "it's here"
    quoted.mkdir()
    monkeypatch.chdir(quoted)
    result = mm.run_recap(
        str(media_root / "source.mp4"), segments_file(tmp_path, SEGMENTS[:1]), 2, "en-us"
    )
    assert result == "./FINAL_RECAP.mp4"
    assert recorder.concat_list == f"file '{tmp_path}/it'\\''s here/merged_0.mp4'\n"
    assert capsys.readouterr().out.endswith(
        "📐 Converting to 9:16 vertical at 2.0x speed...\n"
        "  (GPU unavailable, using CPU encoder...)\n🧹 Cleaning up...\n"
        "✅ Done! Horizontal Output: ./horizontal_final.mp4\n"
        "✅ Done! Vertical Output: ./FINAL_RECAP.mp4\n"
    )
    assert sorted(os.listdir(quoted)) == ["FINAL_RECAP.mp4", "horizontal_final.mp4"]


def test_eleven_segments_keep_segment_order(mm, services, media_root, tmp_path, run_dir, recorder):
    source = make_video(media_root / "eleven.mp4", seconds=11.0, size="160x90")
    segments = [{"start": str(i), "end": str(i + 1), "voiceover": f"Part {i}."} for i in range(11)]
    mm.run_recap(str(source), segments_file(tmp_path, segments), 1.0, "en-us", str(run_dir))
    listed = [line.split("/")[-1][:-1] for line in recorder.concat_list.splitlines()]
    assert listed == [f"merged_{i}.mp4" for i in range(11)]


STAND_IN_HARDWARE = {
    # plays the hardware encoder with the software one
    "works": "    args = [swap.get(a, a) for a in args]\n",
    # ends by a signal, as a crashing driver would: a negative exit status
    "killed": "    os.kill(os.getpid(), 9)\n",
}


@pytest.mark.parametrize("behaviour", ["works", "killed"])
def test_the_hardware_attempt_through_a_stand_in(
    mm, services, media_root, tmp_path, run_dir, recorder, monkeypatch, capsys, behaviour
):
    # A stand-in named ffmpeg, first on PATH, that takes the hardware attempt and passes every
    # other run to the real ffmpeg.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    marker = tmp_path / "hardware-used"
    stand_in = bin_dir / "ffmpeg"
    stand_in.write_text(
        f"#!{sys.executable}\n"
        "import os, sys\n"
        "args = sys.argv[1:]\n"
        "if 'h264_nvenc' in args:\n"
        "    swap = {'h264_nvenc': 'libx264', 'p1': 'ultrafast', '-cq': '-crf'}\n"
        f"    open({str(marker)!r}, 'a').write('used')\n"
        + STAND_IN_HARDWARE[behaviour]
        + f"os.execv({shutil.which('ffmpeg')!r}, ['ffmpeg'] + args)\n"
    )
    stand_in.chmod(0o755)
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
    result = recap(mm, media_root, segments_file(tmp_path), run_dir, 1.5)
    assert marker.read_text() == "used"
    fell_back = "  (GPU unavailable, using CPU encoder...)\n" in capsys.readouterr().out
    encoders = [args[13] for args, _ in recorder.calls if len(args) == 19]
    if behaviour == "works":
        assert not fell_back and encoders == ["h264_nvenc"]
    else:
        assert fell_back and encoders == ["h264_nvenc", "libx264"]
    assert probe(result)["streams"]["video"]["width"] == 1080


def listing(path):
    return sorted(os.listdir(path))


def test_a_speech_failure_on_the_second_of_three_segments(
    mm, services, media_root, tmp_path, run_dir, monkeypatch
):
    segments = [dict(s) for s in SEGMENTS]
    segments[1]["voiceover"] = ""  # the service refuses an empty text
    with pytest.raises(Exception, match="TTS failed for voice en-us: HTTP 400") as info:
        recap(mm, media_root, segments_file(tmp_path, segments), run_dir)
    assert entries(info.value) == [("run_recap", 161), ("_generate_tts", 89)]
    assert listing(run_dir) == ["merged_0.mp4", "movie.mp4"]


MIDWAY = [
    # segments, exception, entries, files left
    ([{"start": "0", "end": "1"}], KeyError, [161], ["movie.mp4"]),
    ([{"start": 0, "end": 1, "voiceover": "Numbers."}], TypeError, [165], ["movie.mp4", "voice_0.mp3"]),
    ([{"start": "0", "end": "1", "voiceover": 5}], TypeError, [161], ["movie.mp4"]),
    ([{"start": "zero", "end": "1", "voiceover": "Bad time."}], subprocess.CalledProcessError, [165],
     ["movie.mp4", "voice_0.mp3"]),
    ([], subprocess.CalledProcessError, [199], ["filelist.txt", "movie.mp4"]),
    ({}, subprocess.CalledProcessError, [199], ["filelist.txt", "movie.mp4"]),
    ([{"start": "0", "end": "1", "voiceover": "Fine."}, "not a segment"], TypeError, [154],
     ["merged_0.mp4", "movie.mp4"]),
]  # fmt: skip


@pytest.mark.parametrize("segments,exc_type,lines,left", MIDWAY)
def test_failures_midway_leave_the_files_made_so_far(
    mm, services, media_root, tmp_path, run_dir, segments, exc_type, lines, left, capsys
):
    with pytest.raises(exc_type) as info:
        recap(mm, media_root, segments_file(tmp_path, segments), run_dir)
    assert type(info.value) is exc_type
    assert [e for e in entries(info.value) if e[0] == "run_recap"] == [
        ("run_recap", n) for n in lines
    ]
    assert listing(run_dir) == left


def test_a_missing_ffmpeg(mm, services, media_root, tmp_path, run_dir, monkeypatch):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "wget").symlink_to(shutil.which("wget"))
    monkeypatch.setenv("PATH", str(bin_dir))
    with pytest.raises(FileNotFoundError) as info:
        recap(mm, media_root, segments_file(tmp_path), run_dir)
    assert entries(info.value) == [("run_recap", 165)]
    assert listing(run_dir) == ["movie.mp4", "voice_0.mp3"]


def test_a_join_that_fails(mm, services, media_root, tmp_path, run_dir, monkeypatch):
    class LoseClips(Recorder):
        def run(self, args, **kwargs):
            # ffmpeg treats a clip it cannot open later in the list as the end of its input,
            # so the first one goes.
            if "concat" in args:
                os.remove(run_dir / "merged_0.mp4")
            return super().run(args, **kwargs)

    monkeypatch.setattr(mm, "subprocess", LoseClips())
    with pytest.raises(subprocess.CalledProcessError) as info:
        recap(mm, media_root, segments_file(tmp_path), run_dir)
    assert entries(info.value) == [("run_recap", 199)]
    assert "horizontal_final.mp4" not in listing(run_dir)
    assert {"filelist.txt", "movie.mp4", "merged_1.mp4", "merged_2.mp4"} <= set(listing(run_dir))


@pytest.mark.parametrize(
    "speed,vf,af",
    [
        (0.25, "4.000000", "atempo=0.25"),  # atempo takes no factor below 0.5
        (0.0, "inf", "atempo=0.0"),
        (-0.0, "-inf", "atempo=-0.0"),
        (1e-20, "100000000000000000000.000000", "atempo=1e-20"),
    ],
)
def test_speeds_the_software_render_refuses(
    mm, services, media_root, tmp_path, run_dir, capsys, speed, vf, af
):
    with pytest.raises(subprocess.CalledProcessError) as info:
        recap(mm, media_root, segments_file(tmp_path, SEGMENTS[:1]), run_dir, speed)
    assert entries(info.value) == [("run_recap", 232)]
    assert info.value.cmd[7].startswith(f"setpts={vf}*PTS,") and info.value.cmd[9] == af
    printed = capsys.readouterr().out
    assert f"at {speed!r}x speed..." in printed and "🧹" not in printed
    assert "merged_0.mp4" in listing(run_dir)


CONCAT_LIST_FAILURES = [
    # what stands at filelist.txt, exception, errno
    ("directory", IsADirectoryError, None),
    ("full disk", OSError, 28),
]


@pytest.mark.parametrize("obstacle,exc_type,errno", CONCAT_LIST_FAILURES)
def test_a_concat_list_that_cannot_be_written(
    mm, services, media_root, tmp_path, run_dir, obstacle, exc_type, errno
):
    if obstacle == "directory":
        (run_dir / "filelist.txt").mkdir()
    else:
        (run_dir / "filelist.txt").symlink_to("/dev/full")
    with pytest.raises(exc_type) as info:
        recap(mm, media_root, segments_file(tmp_path, SEGMENTS[:1]), run_dir)
    assert errno is None or info.value.errno == errno
    assert entries(info.value) == [("run_recap", 195)]
    assert listing(run_dir) == ["filelist.txt", "merged_0.mp4", "movie.mp4"]


def test_a_removal_that_fails_at_cleanup(mm, services, media_root, tmp_path, run_dir, monkeypatch):
    class SwapSource(Recorder):
        def run(self, args, **kwargs):
            if "libx264" in args:  # the source becomes something os.remove refuses
                os.remove(run_dir / "movie.mp4")
                (run_dir / "movie.mp4").mkdir()
            return super().run(args, **kwargs)

    monkeypatch.setattr(mm, "subprocess", SwapSource())
    with pytest.raises(IsADirectoryError) as info:
        recap(mm, media_root, segments_file(tmp_path), run_dir)
    assert entries(info.value) == [("run_recap", 241)]
    assert listing(run_dir) == ["FINAL_RECAP.mp4", "horizontal_final.mp4", "movie.mp4"]


def test_a_hardware_attempt_that_cannot_start_ends_the_run(
    mm, services, media_root, tmp_path, run_dir, monkeypatch, capsys
):
    class NoLauncher(Recorder):
        def run(self, args, **kwargs):
            if "h264_nvenc" in args:
                raise OSError(7, "Argument list too long")
            return super().run(args, **kwargs)

    recorder = NoLauncher()
    monkeypatch.setattr(mm, "subprocess", recorder)
    with pytest.raises(OSError, match="Argument list too long") as info:
        recap(mm, media_root, segments_file(tmp_path, SEGMENTS[:1]), run_dir)
    assert entries(info.value) == [("run_recap", 229)]
    assert "GPU unavailable" not in capsys.readouterr().out
    assert not any("libx264" in args for args, _ in recorder.calls)


def test_a_line_break_in_the_output_directory_is_refused_before_the_list(
    mm, services, media_root, tmp_path
):
    out = tmp_path / "two\nlines"
    out.mkdir()
    with pytest.raises(ValueError, match="line break") as info:
        recap(mm, media_root, segments_file(tmp_path, SEGMENTS[:1]), out)
    assert entries(info.value) == [("run_recap", 197)]
    assert listing(out) == ["merged_0.mp4", "movie.mp4"]


@pytest.fixture
def read_only_dir(tmp_path):
    """A directory nobody can write to, root included: a read-only tmpfs where the machine
    allows mounting, otherwise a directory without write permission."""
    path = tmp_path / "ro"
    path.mkdir()
    if os.geteuid() == 0:
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", "ro,size=1m", "tmpfs", str(path)],
                              capture_output=True)  # fmt: skip
        if done.returncode != 0:
            pytest.skip("running as root without the right to mount a read-only directory")
        yield path
        subprocess.run(["umount", str(path)], check=True)
    else:
        path.chmod(0o555)
        yield path
        path.chmod(0o755)


def test_a_read_only_output_directory(mm, services, media_root, tmp_path, read_only_dir):
    with pytest.raises(subprocess.CalledProcessError) as info:
        recap(mm, media_root, segments_file(tmp_path), read_only_dir)
    assert entries(info.value) == [("run_recap", 143), ("_download_video", 66)]
    assert listing(read_only_dir) == []
