"""--framing auto: the window centred on each shot's face (the astronaut of scikit-image's test
pictures), else on what moves, else on what stands out of a still picture, else in the middle;
still within a shot, moved on the cut's frame. The sources are small and made here: four shots
of 1.2 s each."""

from __future__ import annotations

import json
import subprocess
import threading
import time
from pathlib import Path

import numpy as np
import pytest
import requests

from conftest import need_programs
from montavo import _engine

W, H, FPS, SHOT = 640, 360, 25, 30  # the source; SHOT frames a shot
# Where each shot puts its subject across the source: the face at the left, at the right, no
# subject at all (a still bar in the middle, which says where the window is), then a square
# that moves by a still bar.
FACE_LEFT, FACE_RIGHT, NOTHING, MOVING = range(4)
CENTRES = {FACE_LEFT: 110, FACE_RIGHT: 530, MOVING: 470}
BAR = {NOTHING: 320, MOVING: 400}
# Each shot's background, which also tells a frame of the result's shot.
BACKGROUNDS = np.array([[0, 200, 0], [0, 0, 200], [200, 0, 0], [150, 150, 150]], np.uint8)
OUT_W, OUT_H = 108, 192  # the result's frames as the test reads them


def _astronaut() -> np.ndarray:
    from skimage import data

    face = data.astronaut()[10:250, 130:320]  # her head and collar, 190x240
    rows = np.linspace(0, face.shape[0] - 1, 200).astype(int)
    cols = np.linspace(0, face.shape[1] - 1, 158).astype(int)
    return face[rows][:, cols]


def _source_frames() -> bytes:
    face = _astronaut()
    fh, fw = face.shape[:2]
    out = []
    for shot in range(4):
        for i in range(SHOT):
            frame = np.empty((H, W, 3), np.uint8)
            frame[:] = BACKGROUNDS[shot]
            if shot in (FACE_LEFT, FACE_RIGHT):
                x = CENTRES[shot] - fw // 2
                frame[80 : 80 + fh, x : x + fw] = face
            if shot in BAR:
                frame[:, BAR[shot] - 4 : BAR[shot] + 4] = 0
            if shot == MOVING:
                x = CENTRES[MOVING] + i - SHOT // 2 - 25  # across 30 px
                frame[150:200, x : x + 50] = 255
            out.append(frame.tobytes())
    return b"".join(out)


@pytest.fixture(scope="module")
def source(tmp_path_factory) -> Path:
    need_programs("ffmpeg", "ffprobe", "espeak-ng")
    path = tmp_path_factory.mktemp("framing") / "shots.mp4"
    subprocess.run(
        ["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgb24",
         "-s", f"{W}x{H}", "-r", str(FPS), "-i", "-", "-f", "lavfi", "-i",
         "sine=frequency=440:sample_rate=48000", "-t", str(4 * SHOT / FPS), "-c:v", "libx264",
         "-preset", "ultrafast", "-g", "50", "-pix_fmt", "yuv420p", "-c:a", "aac", str(path)],
        input=_source_frames(), check=True, timeout=60,
    )  # fmt: skip
    return path


def _frames_of(inputs: list[str], data: bytes | None = None) -> np.ndarray:
    raw = subprocess.run(
        ["ffmpeg", "-nostdin", "-loglevel", "error", *inputs, "-vf",
         f"scale={OUT_W}:{OUT_H}:flags=area", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
        input=data, capture_output=True, check=True, timeout=60,
    ).stdout  # fmt: skip
    return np.frombuffer(raw, np.uint8).reshape(-1, OUT_H, OUT_W, 3).astype(int)


def _frames(video: Path) -> np.ndarray:
    return _frames_of(["-i", str(video)])


def _across(mask: np.ndarray) -> float | None:
    """The middle of a mask's pixels across the frame, or None when it has few."""
    if mask.sum() < 20:
        return None
    return float((mask.sum(axis=0) * np.arange(OUT_W)).sum() / mask.sum())


def _seen(frame: np.ndarray) -> tuple[int, float | None, float | None, float | None]:
    """A frame of the result as (its shot, told by its background; where across it the
    astronaut is, that is what is not background, black or white; the bar; the square)."""
    near = [np.abs(frame - bg.astype(int)).sum(axis=2) < 90 for bg in BACKGROUNDS]
    shot = int(np.argmax([n.sum() for n in near]))
    black = frame.sum(axis=2) < 150
    white = frame.min(axis=2) > 220
    face = ~near[shot] & ~black & ~white
    return (
        shot,
        _across(face) if face.sum() > 0.1 * face.size else None,
        _across(black),
        _across(white),
    )


def _recap(source: Path, out: Path, segments: list, **options) -> list:
    import montavo

    final = montavo.recap(source, segments, out=out, **options)
    return [_seen(f) for f in _frames(final)]


def _picture(data: bytes) -> np.ndarray:
    return _frames_of(["-f", "image2pipe", "-i", "-"], data)[0]


def test_the_window_follows_the_face_from_shot_to_shot(source, tmp_path):
    # One segment over every shot: each of its frames shows its subject in the middle third,
    # the window where the frame's shot puts it, from the cut's frame on.
    seen = _recap(source, tmp_path, [{"start": "0", "end": "4.8", "voiceover": "one two"}],
                  framing="auto")  # fmt: skip
    assert [shot for shot, *_ in seen] == [n // SHOT for n in range(4 * SHOT)]
    _check_shots(seen)
    # The cover is the first moment as the render framed it.
    cover = _seen(_picture((tmp_path / "FINAL_RECAP.jpg").read_bytes()))
    assert cover[0] == FACE_LEFT and abs(cover[1] - seen[0][1]) < 2, (cover, seen[0])


def test_a_segment_of_its_own_framed_auto(source, tmp_path):
    # From the middle of the first shot, twice as fast: its stretch's frames are counted from
    # its start. The next segment keeps the centre.
    seen = _recap(source, tmp_path, [
        {"start": "0.6", "end": "2.4", "voiceover": "one", "framing": "auto"},
        {"start": "2.4", "end": "4.8", "voiceover": "two"},
    ], speed=2.0, cover=False)  # fmt: skip
    shots = [shot for shot, *_ in seen]
    assert shots == sorted(shots) and set(shots) == {0, 1, 2, 3}, shots
    _check_shots([s for s in seen if s[0] in (FACE_LEFT, FACE_RIGHT, NOTHING)])
    centred = (BAR[MOVING] - (W - H * 9 / 16) / 2) / (H * 9 / 16) * OUT_W
    bars = [bar for shot, _, bar, _ in seen if shot == MOVING]
    assert all(abs(bar - centred) < 1.5 for bar in bars), (centred, bars)


def test_segments_that_meet_inside_a_shot_share_its_window(source, tmp_path):
    # The join lies in the middle of the moving square's shot: each half of it alone would
    # centre on where the square is in that half, and the window would jump at the join.
    seen = _recap(source, tmp_path, [
        {"start": "0", "end": "4.2", "voiceover": "one two"},
        {"start": "4.2", "end": "4.8", "voiceover": "three"},
    ], framing="auto", cover=False)  # fmt: skip
    bars = [bar for shot, _, bar, _ in seen if shot == MOVING]
    assert len(bars) >= SHOT - 2 and max(bars) - min(bars) < 1.0, bars


def test_the_studio_still_shows_the_shot_s_window(source, tmp_path):
    from montavo.studio import Studio

    with Studio(source.parent, tmp_path, port=0, jobs_at_once=1) as studio:
        headers = {"content-type": "application/json", "origin": studio.origin,
                   "x-montavo-token": studio.token}  # fmt: skip

        def still(at: float, framing: str = "auto") -> tuple:
            body = {"source": source.name, "at": at, "framing": framing}
            answer = requests.post(studio.origin + "/api/frame", data=json.dumps(body),
                                   headers=headers, timeout=60)  # fmt: skip
            assert answer.status_code == 200, answer.text
            return _seen(_picture(answer.content))

        left, right, nothing = still(0.5), still(1.7), still(3.0)
        centre = still(0.5, "centre")
    assert (left[0], right[0], nothing[0], centre[0]) == (FACE_LEFT, FACE_RIGHT, NOTHING, FACE_LEFT)
    assert all(OUT_W / 3 < s[1] < 2 * OUT_W / 3 for s in (left, right)), (left, right)
    assert abs(nothing[2] - OUT_W / 2) < 1.5, nothing
    assert centre[1] is None  # the centre's window misses her


def test_the_studio_still_frames_a_moment_as_the_render_does(source, tmp_path):
    from montavo.studio import Studio

    # A stretch from the middle of the moving square's shot: the render sees only its second
    # half, and so must the still of a moment in it, not the whole shot around that moment.
    segments = [{"start": "4.2", "end": "4.8", "voiceover": "three"}]
    rendered = [bar for shot, _, bar, _ in
                _recap(source, tmp_path / "render", segments, framing="auto", cover=False)
                if shot == MOVING]  # fmt: skip
    with Studio(source.parent, tmp_path / "studio", port=0, jobs_at_once=1) as studio:
        headers = {"content-type": "application/json", "origin": studio.origin,
                   "x-montavo-token": studio.token}  # fmt: skip

        def bar(**recap) -> float:
            body = {"source": source.name, "at": 4.5, "framing": "auto", **recap}
            answer = requests.post(studio.origin + "/api/frame", data=json.dumps(body),
                                   headers=headers, timeout=60)  # fmt: skip
            assert answer.status_code == 200, answer.text
            return _seen(_picture(answer.content))[2]

        agreed, around = bar(segments=segments, narrations=[None]), bar()
    assert max(abs(b - agreed) for b in rendered) < 1.5, (agreed, rendered)
    assert abs(around - agreed) > 2, (around, agreed)  # the shot around the moment differs


def _check_shots(seen: list) -> None:
    """Each frame's subject in the middle third, a shot without one centred, and the window
    still within each shot: the astronaut, or the bar by the moving square, where it was."""
    middle = (OUT_W / 3, 2 * OUT_W / 3)
    for n, (shot, face, bar, square) in enumerate(seen):
        subject = {FACE_LEFT: face, FACE_RIGHT: face, NOTHING: bar, MOVING: square}[shot]
        assert subject is not None and middle[0] < subject < middle[1], (n, seen[n])
        if shot == NOTHING:
            assert abs(bar - OUT_W / 2) < 1.5, (n, bar)
    for shot, what in ((FACE_LEFT, 1), (FACE_RIGHT, 1), (NOTHING, 2), (MOVING, 2)):
        places = [s[what] for s in seen if s[0] == shot]
        assert not places or max(places) - min(places) < 1, (shot, places)


def _grey(video: Path, size: str = "96x170") -> np.ndarray:
    raw = subprocess.run(
        ["ffmpeg", "-nostdin", "-loglevel", "error", "-i", str(video), "-vf",
         f"scale={size.replace('x', ':')}:flags=area", "-f", "rawvideo", "-pix_fmt", "gray", "-"],
        capture_output=True, check=True, timeout=60,
    ).stdout  # fmt: skip
    w, h = map(int, size.split("x"))
    return np.frombuffer(raw, np.uint8).reshape(-1, h, w).astype(int)


def test_on_real_footage_a_join_inside_a_shot_does_not_move_the_picture(clips, tmp_path):
    import montavo

    # Cyclists racing: a shot runs from 3.04 s to 5.48 s, and the join at 5 s lies inside it.
    final = montavo.recap(clips["bikes"], [
        {"start": "0", "end": "5", "voiceover": "They race."},
        {"start": "5", "end": "10", "voiceover": "And on."},
    ], out=tmp_path, framing="auto", cover=False, loudness=None)  # fmt: skip
    frames = _grey(final)
    change = [float(np.abs(frames[k + 1] - frames[k]).mean()) for k in range(115, 135)]
    join = change[124 - 115]  # frames 124 and 125: the last of the first segment, the first
    others = change[: 124 - 115] + change[125 - 115 :]
    assert join <= 1.5 * max(others), (join, others)


def test_on_real_footage_a_letterboxed_copy_frames_the_picture(clips, tmp_path):
    import montavo

    boxed = tmp_path / "boxed.mp4"  # the 2.35:1 race padded into 4:3
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-i", str(clips["bikes"]),
                    "-t", "3", "-vf", "pad=640:480:0:104", "-c:v", "libx264", "-preset",
                    "ultrafast", "-pix_fmt", "yuv420p", str(boxed)], check=True)  # fmt: skip
    tops = []
    for keep in (False, True):
        final = montavo.recap(boxed, [{"start": "0", "end": "3", "voiceover": "They race."}],
                              out=tmp_path / str(keep), framing="auto", cover=False,
                              loudness=None, keep_borders=keep)  # fmt: skip
        tops.append(float(_grey(final)[:, :8].mean()))
    assert tops[0] > 40 and tops[1] < 20, tops


# A still source, no face and nothing moving: a white box on the left of a near-black shot, a
# textured patch on the right of a gray one, then noise all over and a plain dark gray, which
# have no subject. Each shot's subject as a range across the source.
STILL_SUBJECTS = {0: (60, 150), 1: (460, 560)}
_STILL = (
    "color=c=0x101010:s=640x360:r=25:d=1.2,format=gray,"
    "drawbox=x=60:y=120:w=90:h=120:color=white:t=fill[a];"
    "color=c=0x505050:s=640x360:r=25:d=1.2,format=gray,geq=lum='if(between(X\\,460\\,560)*"
    "between(Y\\,110\\,250)\\,128+100*sin(X/2.5)*sin(Y/2.5)\\,80)'[b];"
    "color=c=0x909090:s=640x360:r=25:d=1.2,format=gray,noise=alls=90:allf=t[c];"
    "color=c=0x303030:s=640x360:r=25:d=1.2,format=gray[d];"
    "[a][b][c][d]concat=n=4:v=1:a=0,format=yuv420p"
)


@pytest.fixture(scope="module")
def still_source(tmp_path_factory) -> Path:
    need_programs("ffmpeg", "ffprobe", "espeak-ng")
    path = tmp_path_factory.mktemp("still") / "still.mp4"
    subprocess.run(
        ["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", _STILL,
         "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", str(4 * SHOT / FPS),
         "-c:v", "libx264", "-preset", "ultrafast", "-g", "50", "-pix_fmt", "yuv420p",
         "-c:a", "aac", str(path)],
        check=True, timeout=60,
    )  # fmt: skip
    return path


def _recap_file(source: Path, out: Path, segments: list, **options) -> Path:
    import montavo

    return montavo.recap(source, segments, out=out, cover=False, **options)


def test_a_still_subject_is_found_by_what_stands_out(still_source, tmp_path):
    from montavo.engine import find_subjects, probe, probed

    video = probed(still_source, probe(still_source))
    shots = find_subjects(video, [(0.0, 4 * SHOT / FPS)], tmp_path)[0]
    assert [(first, by) for first, _, by in shots] == [
        (0, "saliency"), (SHOT, "saliency"), (2 * SHOT, "none"), (3 * SHOT, "none")]  # fmt: skip
    for shot, (left, right) in STILL_SUBJECTS.items():
        assert abs(shots[shot][1] * W - (left + right) / 2) < 0.03 * W, shots


def test_auto_keeps_a_still_subject_the_centre_crops_away(still_source, tmp_path):
    segments = [{"start": "0", "end": "4.8", "voiceover": "one two"}]
    auto, centre = (
        _frames(_recap_file(still_source, tmp_path / how, segments, framing=how))
        for how in ("auto", "centre")
    )
    assert len(auto) == len(centre) == 4 * SHOT
    # The whole box, and most of the patch: their share of the window's picture.
    box = 90 * 120 / (H * 9 / 16 * H)
    for n in range(4 * SHOT):
        shot, a, c = n // SHOT, auto[n].mean(axis=2), centre[n].mean(axis=2)
        if shot == 0:
            assert (a > 200).mean() > 0.8 * box and (c > 200).mean() == 0, n
        elif shot == 1:
            patch = [np.abs(f - 80) > 40 for f in (a, c)]
            assert patch[0].mean() > 0.05 and patch[1].mean() < 0.002, (n, patch[0].mean())
        else:  # no subject: the centre's window
            assert np.abs(a - c).mean() < 3, n


@pytest.mark.parametrize(
    "name, centre",
    [("box on the left", 80), ("texture on the right", 340), ("plain", None), ("noise", None),
     ("stripes all over", None), ("a gradient", None), ("one at each side", None)],
)  # fmt: skip
def test_what_stands_out_of_a_still_picture(name, centre):
    # Three samples of one still picture: its saliency gives a centre only to one subject.
    w, h = 426, 240
    y, x = np.mgrid[:h, :w]

    def box(left, right, back=20):
        return np.where((x >= left) & (x < right) & (y >= 80) & (y < 170), 230, back)

    patch = (x >= 300) & (x < 380) & (y >= 60) & (y < 180)
    picture = {
        "box on the left": box(50, 110),
        "texture on the right": np.where(patch, 128 + 90 * np.sin(x / 2.5) * np.sin(y / 2.5), 40),
        "plain": np.full((h, w), 128),
        "noise": np.random.default_rng(7).integers(0, 256, (h, w)),
        "stripes all over": (x // 12 % 2) * 160 + 40,
        "a gradient": 20 + x * 200 / w,
        "one at each side": np.maximum(box(20, 80), box(346, 406)),
    }[name]
    frames = np.clip(picture, 0, 255).astype(np.uint8).tobytes() * 3
    [(first, found, by)] = _engine.subject_shots(frames, "", (w, h, 1))
    if centre is None:
        assert (found, by) == (None, "none")
    else:
        assert by == "saliency" and abs(found * w - centre) < 0.03 * w, found


def test_the_analysis_lets_other_threads_run():
    # Long enough to see (most of a second): ten shots of noise, each looked at for faces. While
    # it runs, this thread goes on, which it could not if the analysis held the GIL.
    w, h, shots = 213, 120, 10
    frames = np.random.default_rng(3).integers(0, 256, (5 * shots, h, w), np.uint8).tobytes()
    cuts = "".join(f"frame:{5 * k} pts:{5 * k}\n" for k in range(1, shots))
    inside, took, seen = threading.Event(), [], [0.0, 0.0]  # first and last moment seen inside

    def analyse() -> None:
        inside.set()
        start = time.perf_counter()
        _engine.subject_shots(frames, cuts, (w, h, 1))
        took.append(time.perf_counter() - start)
        inside.clear()

    worker = threading.Thread(target=analyse)
    worker.start()
    while worker.is_alive():
        if inside.is_set():
            seen[1] = time.perf_counter()
            seen[0] = seen[0] or seen[1]
    worker.join()
    assert seen[1] - seen[0] > 0.5 * took[0], (took, seen)
