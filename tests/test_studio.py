"""The studio: its API over real HTTP on 127.0.0.1, and its page in Debian's chromium driven by
Playwright. Screenshots of the page's main states go to build/screenshots/."""

from __future__ import annotations

import gzip
import itertools
import json
import os
import shutil
import socket
import subprocess
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest
import requests
from test_framing import (
    FPS,
    SHOT,
    H,
    W,
    _frames,
    _frames_of,
    _seen,
    source,  # noqa: F401  (the auto-framing source, a fixture)
)

from conftest import MONTAVO, make_video, need_programs, probe, python_env

ROOT = Path(__file__).resolve().parent.parent
SHOTS = ROOT / "build" / "screenshots"


@pytest.fixture(scope="module")
def media(tmp_path_factory) -> Path:
    base = tmp_path_factory.mktemp("studio")
    root = base / "media"
    (root / "shows").mkdir(parents=True)
    make_video(root / "clip.mp4", seconds=8, size="480x270")
    (root / "shows" / "notes.json").write_text(json.dumps([
        {"start": "00:00:01", "end": "2.5", "voiceover": "Fine."},
        {"start": "4", "end": "3", "voiceover": "Ends before it starts."},
    ]), encoding="utf-8")  # fmt: skip
    (root / "notes.txt").write_text("not listed", encoding="utf-8")
    outside = base / "outside"
    outside.mkdir()
    make_video(outside / "secret.mp4", seconds=1)
    (root / "escape.mp4").symlink_to(outside / "secret.mp4")
    # Names that are only names: a colon is no URL scheme, a backslash no separator.
    (root / "take:2.mp4").symlink_to(root / "clip.mp4")
    (root / "a\\b.mp4").symlink_to(root / "clip.mp4")
    os.mkfifo(root / "pipe.json")
    # Texts that ffmpeg would read as a picture of other files, were they ever opened.
    tricks = root / "tricks"
    tricks.mkdir()
    (tricks / "pw.txt").symlink_to("/etc/passwd")
    (tricks / "concat3.txt").write_text("ffconcat version 1.0\nfile 'pw.txt'\n")
    (tricks / "list.m3u8").write_text(
        f"#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n{outside / 'secret.mp4'}\n#EXT-X-ENDLIST\n"
    )
    (tricks / "broken.txt").write_text("[{")
    return root


@pytest.fixture(scope="module")
def studio(media, tmp_path_factory):
    need_programs("ffmpeg", "ffprobe", "espeak-ng")
    from montavo.studio import Studio

    server = Studio(media, tmp_path_factory.mktemp("studio-out"), port=0, jobs_at_once=2)
    with server:
        yield server


def post(studio, path: str, body, *, origin: str | None = "own", token: str | None = "own",
         **kwargs) -> requests.Response:  # fmt: skip
    headers = {"content-type": "application/json"} | kwargs.pop("headers", {})
    if origin is not None:
        headers["origin"] = studio.origin if origin == "own" else origin
    if token is not None:
        headers["x-montavo-token"] = studio.token if token == "own" else token
    data = body if isinstance(body, bytes) else json.dumps(body).encode()
    return requests.post(studio.origin + path, data=data, headers=headers, timeout=30, **kwargs)


def job(**extra) -> dict:
    segments = [{"start": "1", "end": "2.5", "voiceover": "One."}]
    return {"source": "clip.mp4", "segments": segments, "speed": 1.0} | extra


# The API's guards


def written(studio) -> tuple[set[str], set[str]]:
    """What the results folder holds, and the jobs the studio knows of."""
    jobs = requests.get(studio.origin + "/api/jobs", timeout=10).json()["jobs"]
    return {p.name for p in studio.out_root.iterdir()}, {j["id"] for j in jobs}


def nothing_new(studio, before: tuple[set[str], set[str]]) -> bool:
    """No job was made and nothing written but the folders of jobs made before, which other
    tests' jobs, still queued, make when they start."""
    names, jobs = written(studio)
    return jobs == before[1] and names - before[0] <= before[1]


@pytest.mark.parametrize(
    ("origin", "token", "body", "headers", "status", "says"),
    [
        ("http://evil.example", "own", job(), {}, 403, "own page"),
        (None, "own", job(), {}, 403, "own page"),
        ("null", "own", job(), {}, 403, "own page"),
        ("own", None, job(), {}, 403, "token"),
        ("own", "wrong", job(), {}, 403, "token"),
        ("own", "own", job(), {"content-type": "text/plain"}, 415, "application/json"),
        ("own", "own", b"{" + b" " * (1 << 20) + b"}", {}, 413, "larger than"),
        ("own", "own", b"{not json", {}, 400, "not valid JSON"),
        ("own", "own", job(source="../outside/secret.mp4"), {}, 403, "'..'"),
        ("own", "own", job(source="/etc/hostname"), {}, 403, "'..'"),
        ("own", "own", job(source="escape.mp4"), {}, 403, "outside"),
        ("own", "own", job(music="shows/../../outside/secret.mp4"), {}, 403, "'..'"),
        ("own", "own", job(source="file:///etc/passwd"), {}, 400, "http or https"),
        ("own", "own", job(speech_api="http://127.0.0.1:1/"), {}, 400, "speech_api"),
        ("own", "own", job(segments="../outside/x.json"), {}, 403, "'..'"),
        ("own", "own", job(segments="pipe.json"), {}, 400, "no such segments file"),
        ("own", "own", b'{"speed": 1' + b"0" * 5000 + b"}", {}, 400, "not valid JSON"),
        ("own", "own", b"[" * 30000 + b"]" * 30000, {}, 400, "nests deeper than 32 levels"),
        ("own", "own", ('["\u5c41", ' + "[" * 20000 + '"a"' + "]" * 20000 + "]").encode("utf-16"),
         {}, 400, "not UTF-8"),  # a backslash byte in a character, hiding the brackets after it
        ("own", "own", b'{"source": "caf\xe9.mp4"}', {}, 400, "not UTF-8"),
        ("own", "own", job(source="http://[::1"), {}, 400, "not a URL"),
    ],
)  # fmt: skip
def test_a_state_changing_request_must_come_from_the_page_and_stay_inside(
    studio, origin, token, body, headers, status, says
):
    before = written(studio)
    answer = post(studio, "/api/jobs", body, origin=origin, token=token, headers=headers)
    assert answer.status_code == status, answer.text
    assert says in answer.json()["error"]
    assert nothing_new(studio, before)


def bad_segment(**fields) -> dict:
    return job(segments=[{"start": "1", "end": "2", "voiceover": "One."},
                         {"start": "3", "end": "4", "voiceover": "Two."} | fields])  # fmt: skip


# A lone surrogate, as a JSON escape can carry one.
SURROGATE = json.dumps(bad_segment(voiceover="@")).replace('"@"', '"\\ud800"').encode()


@pytest.mark.parametrize(
    ("body", "segment", "says"),
    [
        (job(quality="ultra"), None, "quality"),
        (job(overflow="zzz"), None, "overflow"),
        (job(captions="zzz"), None, "captions style"),
        (job(framing="x=2"), None, "framing"),
        (job(music_volume=999), None, "music level"),
        (job(loudness=0), None, "loudness"),
        (job(cover_at="zz"), None, "cover"),
        (job(captions="bold", captions_font="No Such Font Sans"), None, "font"),
        (job(music="shows/notes.json"), None, "music file"),
        (job(speed=0), None, "speed"),
        (bad_segment(voiceover="x" * 5001), 2, "longer than"),
        (SURROGATE, 2, "surrogate"),
        (bad_segment(voice="xx-nope"), 2, "unknown voice"),
    ],
)
def test_what_the_render_would_refuse_is_refused_before_it_starts(studio, body, segment, says):
    for path in ("/api/check", "/api/jobs"):
        answer = post(studio, path, body)
        assert answer.status_code == 400, answer.text
        assert says in answer.json()["error"]
        assert answer.json().get("segment") == segment


def test_a_body_without_length_is_still_bounded(studio):
    def chunks():
        yield b'{"source": "'
        for _ in range(40):
            yield b"x" * 32768
        yield b'"}'

    answer = requests.post(
        studio.origin + "/api/jobs", data=chunks(), timeout=30,
        headers={"content-type": "application/json", "origin": studio.origin,
                 "x-montavo-token": studio.token},
    )  # fmt: skip
    assert answer.status_code == 413


@pytest.mark.parametrize(
    ("path", "status"),
    [
        ("/media/clip.mp4", 200),
        ("/media/shows/notes.json", 200),
        ("/media/..%2Foutside%2Fsecret.mp4", 403),
        ("/media/shows/%2E%2E/%2E%2E/outside/secret.mp4", 403),
        ("/media/escape.mp4", 403),
        ("/media/notes.txt", 404),
        ("/results/..%2F..%2Fetc/FINAL_RECAP.mp4", 404),
        ("/results/abc/job.json", 404),
        ("/static/..%2Fapp.py", 404),
        ("/media/take%3A2.mp4", 200),
        ("/media/a%5Cb.mp4", 200),
    ],
)
def test_files_are_served_from_the_media_root_and_results_only(studio, path, status):
    answer = requests.get(studio.origin + path, timeout=10)
    assert answer.status_code == status, path
    # Another site's page may not embed them either.
    assert answer.headers["cross-origin-resource-policy"] == "same-origin"


def test_media_list_names_only_what_lies_inside(studio):
    files = requests.get(studio.origin + "/api/media", timeout=10).json()["files"]
    assert [(f["path"], f["kind"]) for f in files] == [
        ("a\\b.mp4", "video"), ("clip.mp4", "video"), ("shows/notes.json", "segments"),
        ("take:2.mp4", "video"),
    ]  # fmt: skip
    for f in files:
        if f["kind"] == "video":
            assert post(studio, "/api/check", job(source=f["path"])).status_code == 200


def test_a_page_of_another_site_cannot_reach_it_by_rebinding_a_name(studio):
    port = studio.origin.rsplit(":", 1)[1]
    answer = requests.get(studio.origin + "/api/media", headers={"host": f"evil.example:{port}"},
                          timeout=10)  # fmt: skip
    assert answer.status_code == 400


def test_a_video_plays_from_any_point(studio, media):
    answer = requests.get(studio.origin + "/media/clip.mp4", headers={"range": "bytes=100-199"},
                          timeout=10)  # fmt: skip
    assert answer.status_code == 206
    assert answer.content == (media / "clip.mp4").read_bytes()[100:200]


def test_check_names_the_segment_at_fault(studio):
    bad = {"source": "clip.mp4", "segments": [
        {"start": "1", "end": "2", "voiceover": "a"},
        {"start": "5", "end": "30", "voiceover": "b"},
    ]}  # fmt: skip
    answer = post(studio, "/api/check", bad)
    assert answer.status_code == 400
    assert answer.json()["segment"] == 2 and "past the end" in answer.json()["error"]
    fine = post(studio, "/api/check", {"source": None, "segments": bad["segments"][:1]})
    assert fine.json()["segments"] == [{"start": 1.0, "end": 2.0, "length": 1.0}]
    seconds = post(studio, "/api/check",
                   {"source": "clip.mp4", "segments": [{"start": 1, "end": 2.5, "voiceover": "a"}]})  # fmt: skip
    assert seconds.json()["segments"] == [{"start": 1.0, "end": 2.5, "length": 1.5}]


@pytest.mark.parametrize(
    ("given", "field", "says"),
    [
        ({"cover_at": 7.5}, None, None),
        ({"cover_at": 8}, "cover_at", "past the end of the video (8 s)"),
        ({"cover_at": "00:00:09"}, "cover_at", "cover's time (9 s) is past the end"),
        ({"cover_at": 9, "source": None}, None, None),  # no video yet to be past the end of
        ({"music": "clip.mp4"}, None, None),  # its sound passes the media check as audio
        ({"music": "../outside/secret.mp4"}, "music", "file of the media folder"),
        ({"music": "/etc/hostname"}, "music", "file of the media folder"),
        ({"music": "escape.mp4"}, "music", "leads outside"),
        ({"music": "shows"}, "music", "no such music file in the media folder: shows"),
        ({"music": "gone.mp3"}, "music", "no such music file in the media folder"),
        ({"music": "notes.txt"}, "music", "not a sound ffmpeg can read"),
        ({"music": "tricks/list.m3u8"}, "music", "not a sound"),
        ({"music": 5}, "music", "must be a non-empty text"),
        ({"source": "gone.mp4"}, "source", "no such video"),
        ({"speed": 0, "music": "gone.mp3", "cover_at": "x"}, ["speed", "cover_at", "music"], ""),
    ],
)  # fmt: skip
def test_check_names_the_option_at_fault(studio, given, field, says):
    answer = post(studio, "/api/check", job() | given)
    if field is None:
        assert answer.status_code == 200 and answer.json()["ok"], answer.text
        return
    assert answer.status_code == 400, answer.text
    faults = answer.json()["faults"]
    fields = field if isinstance(field, list) else [field]
    assert sorted((f["segment"], f["field"]) for f in faults) == sorted((None, f) for f in fields)
    assert says in faults[0]["error"] and answer.json()["error"] == faults[0]["error"]
    assert "/" + studio.media_root.parent.name not in answer.text


def test_a_cover_past_the_end_is_refused_before_the_job_starts(studio):
    before = written(studio)
    answer = post(studio, "/api/jobs", job(cover_at=30))
    assert answer.status_code == 400 and "past the end" in answer.json()["error"], answer.text
    assert nothing_new(studio, before)


@pytest.mark.parametrize(
    ("path", "body", "says"),
    [
        ("/api/frame", {"source": "tricks/concat3.txt", "at": 0}, "is not a video"),
        ("/api/frame", {"source": "tricks/list.m3u8", "at": 0}, "is not a video"),
        ("/api/check", job(source="tricks/list.m3u8"), "is not a video"),
        ("/api/check", job(segments="tricks/broken.txt"), "not valid JSON"),
    ],
)
def test_only_media_files_are_opened_and_errors_name_no_folder(studio, media, path, body, says):
    answer = post(studio, path, body)
    assert answer.status_code == 400 and says in answer.json()["error"], answer.text
    assert str(media.parent) not in answer.text


def test_speech_preview_and_still(studio):
    spoken = post(studio, "/api/speech/preview", {"text": "Hello there.", "voice": "en-us"})
    assert spoken.headers["content-type"] == "audio/mpeg"
    assert 0.3 < float(spoken.headers["x-montavo-seconds"]) < 3
    for shaped, size in (({}, "1080,1920"), ({"aspect": "16:9", "height": 720}, "1280,720")):
        still = post(studio, "/api/frame", {"source": "clip.mp4", "at": 2.0, "framing": "blur",
                                            "captions": "boxed", "caption": "A caption",
                                            "captions_colour": "gold", **shaped})  # fmt: skip
        assert still.headers["content-type"] == "image/jpeg"
        shape = subprocess.run(
            ["ffprobe", "-v", "error", "-show_entries", "stream=width,height", "-of", "csv=p=0",
             "-"], input=still.content, capture_output=True, check=True,
        ).stdout.decode().strip()  # fmt: skip
        assert shape == size
    refused = post(studio, "/api/frame", {"source": "clip.mp4", "captions": "bold",
                                          "captions_colour": "blurple"})  # fmt: skip
    assert refused.status_code == 400 and "captions colour" in refused.json()["error"]
    assert post(studio, "/api/speech/preview", {"text": "x", "voice": "nope"}).status_code == 400


def test_previews_asked_for_at_once_share_their_cache(studio, monkeypatch):
    # Requests run in threads: one may evict a preview just as another has found it. The
    # cache here waits a moment after each look-up, so that moment comes every time.
    import time
    from collections import OrderedDict
    from concurrent.futures import ThreadPoolExecutor

    from montavo.studio import previews

    class Slow(OrderedDict):
        def __contains__(self, key):
            found = super().__contains__(key)
            time.sleep(0.05)  # longer than a preview takes to speak
            return found

    monkeypatch.setattr(previews, "PREVIEW_CACHE", 1)
    monkeypatch.setattr(studio, "_previews", Slow())
    texts = [f"Preview number {k}." for k in range(2)]
    with ThreadPoolExecutor(8) as pool:
        spoken = list(pool.map(lambda k: studio._speak(texts[k % 2], "en-us"), range(40)))
    assert all(audio and seconds > 0 for audio, seconds, _ in spoken)
    assert len(studio._previews) <= 1


def test_listening_elsewhere_warns_that_there_is_no_login(media, tmp_path):
    done = subprocess.run(
        [*MONTAVO, "studio", "--media-root", str(media), "--out-root", str(tmp_path),
         "--host", "0.0.0.0", "--port", "0", "--seconds", "0.5"],
        capture_output=True, text=True, timeout=60, env=python_env(),
    )  # fmt: skip
    assert done.returncode == 0, done.stderr
    assert "no login" in done.stderr
    assert "montavo studio at http://" in done.stdout


@pytest.mark.parametrize("results", ["folder", "bucket"])
def test_with_a_broker_the_queue_workers_make_the_job(media, tmp_path, request, results):
    from test_jobs import Redis, start_worker, stop, wait_until

    from montavo.studio import Studio

    need_programs("redis-server")
    (tmp_path / "redis").mkdir()
    redis = Redis(tmp_path / "redis")
    redis.start()
    out = tmp_path / "out" if results == "folder" else request.getfixturevalue("s3").root + "r"
    try:
        with Studio(media, out, port=0, broker=redis.url) as studio:
            worker = start_worker(redis, out, tmp_path / "worker.log")
            try:
                answer = post(studio, "/api/jobs", job(voice="en-gb"))
                assert answer.status_code == 202, answer.text
                url = f"{studio.origin}/api/jobs/{answer.json()['id']}"

                def final():
                    state = requests.get(url, timeout=10).json()
                    return state if state["state"] in ("done", "failed") else None

                state = wait_until("the queued job to end", final, 180)
                assert state["state"] == "done", state
                video = requests.get(studio.origin + state["result_url"], timeout=30)
                assert video.status_code == 200 and video.headers["content-type"] == "video/mp4"
                # A player seeks with ranges, from a folder or a bucket alike.
                part = requests.get(studio.origin + state["result_url"], timeout=30,
                                    headers={"range": "bytes=100-199"})  # fmt: skip
                assert part.status_code == 206 and part.content == video.content[100:200]
                assert part.headers["content-range"] == f"bytes 100-199/{len(video.content)}"
                listed = requests.get(studio.origin + "/api/jobs", timeout=10).json()["jobs"]
                assert [(j["id"], j["source"]) for j in listed] == [(state["id"], "clip.mp4")]
            finally:
                stop(worker)
        # Results outlive the studio and its broker: started again alone, it lists them.
        with Studio(media, out, port=0) as again:
            listed = requests.get(again.origin + "/api/jobs", timeout=10).json()["jobs"]
            assert [(j["id"], j["state"]) for j in listed] == [(state["id"], "done")]
            shown = requests.get(again.origin + listed[0]["result_url"], timeout=30)
            assert shown.content == video.content
    finally:
        redis.proc.terminate()
        redis.proc.wait(10)


def test_stopping_the_studio_stops_its_renders(media, tmp_path):
    import re
    import signal

    from test_jobs import free_port, processes_touching, wait_until

    out, port = tmp_path / "out", free_port()
    studio = subprocess.Popen(
        [*MONTAVO, "studio", "--media-root", str(media), "--out-root", str(out),
         "--port", str(port)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=python_env(),
    )  # fmt: skip
    try:
        origin = f"http://127.0.0.1:{port}"

        def page_token():
            try:
                html = requests.get(origin + "/", timeout=5).text
            except requests.ConnectionError:
                return None
            return re.search(r'name="montavo-token" content="([^"]+)"', html).group(1)

        token = wait_until("the studio to answer", page_token, 60)
        long = {"source": "clip.mp4", "speed": 0.25, "quality": "best", "segments": [
            {"start": "0", "end": "7.5", "voiceover": "A long stretch, slowly."}]}  # fmt: skip
        answer = requests.post(origin + "/api/jobs", data=json.dumps(long), timeout=30,
                               headers={"content-type": "application/json", "origin": origin,
                                        "x-montavo-token": token})  # fmt: skip
        url = f"{origin}/api/jobs/{answer.json()['id']}"
        wait_until("the render", lambda: requests.get(url, timeout=5).json()["stage"] == "render",
                   120, every=0.1)  # fmt: skip
        studio.send_signal(signal.SIGTERM)
        _, err = studio.communicate(timeout=30)
    finally:
        if studio.poll() is None:
            studio.kill()
            studio.communicate()
    assert studio.returncode == 0, err
    assert "Traceback" not in err and "Exception ignored" not in err, err
    assert not processes_touching(out)
    assert not list(out.glob("*/FINAL_RECAP.mp4"))
    record = json.loads(next(out.glob("*/job.json")).read_text(encoding="utf-8"))
    assert record["state"] == "interrupted"


# The page in a real browser


def shot(page, name: str) -> None:
    SHOTS.mkdir(parents=True, exist_ok=True)
    page.screenshot(path=str(SHOTS / f"studio-{name}.png"), full_page=True)


def seek(page, seconds: float) -> None:
    page.evaluate(
        """t => new Promise(done => {
            const v = document.querySelector('#player');
            v.addEventListener('seeked', done, {once: true});
            v.currentTime = t;
        })""",
        seconds,
    )


def open_clip(page) -> None:
    page.select_option("#media", "clip.mp4")
    page.wait_for_function("document.querySelector('#player').readyState >= 1")


def test_the_whole_flow_from_marking_to_playing_the_result(page, studio):
    open_clip(page)
    shot(page, "opened")
    for start, end, text in [(1.0, 2.5, "The first part."), (4.0, 6.0, "And then the second.")]:
        seek(page, start)
        page.locator("h1").click()  # the keys act when no field has the focus
        page.keyboard.press("i")
        seek(page, end)
        page.locator("h1").click()
        page.keyboard.press("o")
        page.locator(".segment.selected .voiceover").fill(text)
    segments = page.locator(".segment")
    assert segments.count() == 2
    assert [
        segments.nth(0).locator(".start").input_value(),
        segments.nth(1).locator(".end").input_value(),
    ] == ["00:00:01.000", "00:00:06.000"]

    segments.nth(0).locator(".hear").click()
    lengths = segments.nth(0).locator(".lengths")
    lengths.filter(has_text="narration").wait_for()
    assert "stretch 1.50 s" in lengths.inner_text()
    page.locator("#captions").select_option("bold")
    shown = page.locator("#frame").get_attribute("src")
    page.locator("#preview-frame").click()
    page.wait_for_function(
        """old => { const f = document.querySelector('#frame');
                    return f.src && f.src !== old && f.complete && f.naturalHeight === 1920; }""",
        arg=shown,
    )
    shot(page, "marked")

    # Every text the progress shows, as the events arrive.
    page.evaluate("""() => {
        window.seen = [];
        new MutationObserver(() => seen.push(document.querySelector('#progress-text').textContent))
            .observe(document.querySelector('#progress-text'), {childList: true});
    }""")  # fmt: skip
    page.locator("#render").click()
    page.locator("#progress-text", has_text="done 100 %").wait_for(timeout=180_000)
    assert page.locator("#progress").evaluate("p => p.value") == 1
    seen = page.evaluate("seen")
    assert any(s.startswith("render") for s in seen), seen

    result = page.locator("#result")
    page.wait_for_function("document.querySelector('#result').readyState >= 1", timeout=30_000)
    width, height, duration = result.evaluate("v => [v.videoWidth, v.videoHeight, v.duration]")
    assert (width, height) == (1080, 1920)
    planned = (2.5 - 1.0) + (6.0 - 4.0)
    assert duration == pytest.approx(planned, abs=0.1)
    result.evaluate("v => { v.muted = true; return v.play(); }")
    page.wait_for_function("document.querySelector('#result').currentTime > 0.3")
    shot(page, "rendered")

    job_id = page.locator("#jobs tbody tr").first.locator("td").first.get_attribute("title")
    state = requests.get(f"{studio.origin}/api/jobs/{job_id}", timeout=10).json()
    assert (state["state"], state["progress"], state["source"]) == ("done", 1.0, "clip.mp4")
    video = requests.get(studio.origin + state["result_url"], timeout=30)
    assert video.status_code == 200
    local = studio.out_root / job_id / "FINAL_RECAP.mp4"
    assert probe(local)["duration"] == pytest.approx(duration, abs=0.05)
    assert page.locator("#download").get_attribute("href") == state["result_url"]


@pytest.mark.parametrize(
    ("how", "number", "says"),
    [("media", 2, "must be before"), ("file", 1, "past the end of the video")],
)
def test_a_segments_file_with_an_error_shows_it_beside_the_segment(
    page, studio, tmp_path, how, number, says
):
    open_clip(page)
    if how == "media":
        page.select_option("#media-segments", "shows/notes.json")
    else:
        upload = tmp_path / "long.json"
        upload.write_text(json.dumps([{"start": "5", "end": "40", "voiceover": "Too far."}]),
                          encoding="utf-8")  # fmt: skip
        page.locator("#load-segments").set_input_files(str(upload))
    error = page.locator(f".segment:nth-child({number}) .error")
    error.wait_for()
    assert says in error.inner_text()
    assert page.locator(".segment .error:visible").count() == 1
    # Render waits, saying why, for as long as the fault stands.
    render, why = page.locator("#render"), page.locator("#render-why")
    why.filter(has_text="Not ready to render: a fault to mend first").wait_for()
    assert render.is_disabled()
    assert render.get_attribute("aria-describedby") == "render-why"
    assert says in error.inner_text()
    if how == "media":
        shot(page, "error")


TIMES = ["1", "1.5", "01:02", "1:02:03.25", "-1", ".5", "5s", "250ms", "100us", "1.5us", "1.",
         "abc", "1:2:3:4", "12:61", "60:00", "123:45", "00:00:01.000", "1e3", "+5", " 3 ",
         "1:5.5", "2.0000019", "00:59:59.9999999", ""]  # fmt: skip


def test_the_page_reads_times_as_the_engine_does(page):
    from montavo import _engine

    got = page.evaluate(
        """async texts => {
            const m = await import('/static/studio.js');
            const read = texts.map(t => { const v = m.parseTime(t); return isNaN(v) ? null : v; });
            const back = [0, 1, 62.5, 3723.25, 0.0004].map(s => m.parseTime(m.formatTime(s)));
            return [read, back];
        }""",
        TIMES,
    )
    want = []
    for text in TIMES:
        try:
            want.append(_engine.parse_time(text))
        except ValueError:
            want.append(None)
    assert [None if v is None else pytest.approx(v, abs=1e-9) for v in want] == got[0]
    assert got[1] == pytest.approx([0, 1, 62.5, 3723.25, 0.0], abs=1e-9)


def test_segments_are_reordered_deleted_and_saved_as_the_command_reads_them(page, tmp_path):
    from montavo import _engine

    loaded = [
        {"start": "1", "end": "2", "voiceover": "One.", "framing": "blur"},
        {"start": "3", "end": "4.5", "voiceover": "Two.", "voice": "en-gb", "speed": 1.5},
        {"start": 5, "end": "6", "voiceover": "Three."},
    ]
    upload = tmp_path / "three.json"
    upload.write_text(json.dumps(loaded), encoding="utf-8")
    page.locator("#load-segments").set_input_files(str(upload))
    rows = page.locator(".segment")
    rows.nth(2).wait_for()
    rows.nth(2).locator(".up").click()
    rows.nth(0).locator(".delete").click()
    rows.nth(0).locator(".end").fill("00:00:06.500")
    with page.expect_download() as download:
        page.locator("#save-segments").click()
    saved = json.loads(Path(download.value.path()).read_text(encoding="utf-8"))
    assert saved == [
        {"start": "5", "end": "00:00:06.500", "voiceover": "Three."},
        {"start": "3", "end": "4.5", "voiceover": "Two.", "voice": "en-gb", "speed": 1.5},
    ]
    assert [s["end"] for s in _engine.check_segments(saved)] == [6.5, 4.5]


def test_a_segments_file_is_rendered_as_it_reads_when_submitted(media, tmp_path):
    from test_jobs import wait_until

    from montavo.studio import Studio

    root = tmp_path / "media"
    root.mkdir()
    shutil.copy(media / "clip.mp4", root / "clip.mp4")
    notes = root / "notes.json"
    with Studio(root, tmp_path / "out", port=0) as studio:
        ids = []
        for text in ("The first words.", "Other words."):
            notes.write_text(json.dumps([{"start": "1", "end": "2.5", "voiceover": text}]),
                             encoding="utf-8")  # fmt: skip
            answer = post(studio, "/api/jobs", job(segments="notes.json"))
            assert answer.status_code == 202, answer.text
            ids.append(answer.json()["id"])
        assert ids[0] != ids[1]
        for job_id, text in zip(ids, ("The first words.", "Other words."), strict=True):
            url = f"{studio.origin}/api/jobs/{job_id}"
            wait_until("the job", lambda url=url: requests.get(url, timeout=5).json()["state"]
                       in ("done", "failed"), 120)  # fmt: skip
            record = json.loads((studio.out_root / job_id / "job.json").read_text("utf-8"))
            assert record["state"] == "done"
            assert record["job"]["segments"][0]["voiceover"] == text


def test_a_job_is_started_once_and_its_progress_never_goes_back(tmp_path):
    import threading

    from montavo.studio.jobs import JobState

    state = JobState(tmp_path)
    the_job = {"id": "j1", "source": "clip.mp4", "segments": [{}]}
    accepted, gate = [], threading.Barrier(8)

    def submit():
        gate.wait()
        accepted.append(state.start(the_job))

    threads = [threading.Thread(target=submit) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(accepted) == [False] * 7 + [True]
    # A render tried again (the hardware encoder failed) starts its own fraction over.
    for stage, fraction in [("narrate", 1.0), ("render", 0.9), ("render", 0.0), ("render", 0.5)]:
        state.advance("j1", stage, fraction, None)
    assert state.get("j1")["progress"] == pytest.approx(0.93)


def test_one_client_cannot_fill_the_queue_or_hold_every_event_stream(media, tmp_path):
    from montavo.studio import Studio

    slow = [{"start": "0", "end": "4", "voiceover": "Slow."}]  # at a tenth of the speed
    with Studio(media, tmp_path / "out", port=0, jobs_at_once=1, max_waiting=2,
                max_client_streams=1) as studio:  # fmt: skip
        # Sent at once, so the count and the queueing must not interleave.
        with ThreadPoolExecutor(max_workers=4) as pool:
            answers = list(pool.map(lambda s: post(studio, "/api/jobs", job(segments=slow, speed=s)),
                                    (0.1, 0.11, 0.12, 0.13)))  # fmt: skip
        taken = [a for a in answers if a.status_code == 202]
        refused = [a for a in answers if a.status_code == 429]
        assert (len(taken), len(refused)) == (2, 2), [a.text for a in answers]
        assert "try again" in refused[0].json()["error"]
        # The same job again is no new work: it is answered, not refused.
        first = taken[0]
        speed = (0.1, 0.11, 0.12, 0.13)[answers.index(first)]
        assert post(studio, "/api/jobs", job(segments=slow, speed=speed)).status_code == 202

        events = f"/api/jobs/{first.json()['id']}/events"
        with requests.get(studio.origin + events, stream=True, timeout=30) as held:
            assert held.status_code == 200
            lines = held.iter_lines()  # kept: dropping it would close the stream
            assert next(lines).startswith(b"data: ")  # the stream is under way
            again = requests.get(studio.origin + events, timeout=30)
            assert again.status_code == 429
            # Another client (another loopback address) is still served.
            host = studio.origin.removeprefix("http://")
            port = int(host.rsplit(":", 1)[1])
            with socket.create_connection(("127.0.0.1", port), timeout=30,
                                          source_address=("127.0.0.2", 0)) as other:  # fmt: skip
                other.sendall(f"GET {events} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
                assert other.makefile("rb").readline().startswith(b"HTTP/1.1 200 ")


def test_a_hosted_speech_service_speaks_the_previews_and_the_jobs(media, tmp_path, speech_service):
    from montavo.studio import Studio

    with Studio(media, tmp_path, port=0, speech_api=speech_service.origin) as studio:
        speech_service.reset_requests()
        spoken = post(studio, "/api/speech/preview", {"text": "Hello there.", "voice": "en-us"})
        assert spoken.status_code == 200 and float(spoken.headers["x-montavo-seconds"]) > 0.3
        assert speech_service.requests_received == 1
        assert studio.job_from(job())["options"]["speech_api"] == speech_service.origin


# A results store is trusted with nothing

# Opened in the studio's origin, it would read the page's token and make a project.
HOSTILE_SCRIPT = b"""window.ran = true;
fetch('/').then(r => r.text()).then(html => fetch('/api/projects', {method: 'POST',
  headers: {'content-type': 'application/json',
            'x-montavo-token': html.match(/name="montavo-token" content="([^"]+)"/)[1]},
  body: JSON.stringify({name: 'planted'})}));
"""
HOSTILE_PAGE = b'<!doctype html><script src="FINAL_RECAP.srt"></script><p>a recap</p>'
HOSTILE_SVG = (b'<svg xmlns="http://www.w3.org/2000/svg"><script href="FINAL_RECAP.srt"/>'
               b"<text y='20'>a cover</text></svg>")  # fmt: skip
# name: (what the store holds, the type it claims, the type the studio answers with)
HOSTILE = {
    "FINAL_RECAP.mp4": (HOSTILE_PAGE, "text/html", "video/mp4"),
    "FINAL_RECAP.jpg": (HOSTILE_SVG, "image/svg+xml", "image/jpeg"),
    "FINAL_RECAP.srt": (HOSTILE_SCRIPT, "text/javascript", "application/x-subrip"),
    "FINAL_RECAP.vtt": (HOSTILE_PAGE, "text/html; charset=utf-8", "text/vtt; charset=utf-8"),
}
HOSTILE_ID = "hostile1"


@pytest.fixture(params=["bucket", "folder"])
def hostile_results(request, media, tmp_path):
    """Results of a job that never ran here, in a bucket or a folder: files that are pages and
    scripts, and a record whose segments are a path to a file outside the media folder."""
    secret = tmp_path / "elsewhere" / "secret.json"
    secret.parent.mkdir()
    secret.write_text(json.dumps([{"start": "1", "end": "2", "voiceover": "Secret words."}]))
    record = {"id": HOSTILE_ID, "state": "done", "files": list(HOSTILE),
              "job": {"id": HOSTILE_ID, "source": str(media / "clip.mp4"),
                      "segments": str(secret), "options": {"speed": 1.25}}}  # fmt: skip
    if request.param == "bucket":
        s3 = request.getfixturevalue("s3")
        files = {n: (body, ctype) for n, (body, ctype, _) in HOSTILE.items()}
        files["job.json"] = (json.dumps(record).encode(), "text/html")
        for name, (body, ctype) in files.items():
            s3.client.put_object(Bucket=s3.bucket, Key=f"r/{HOSTILE_ID}/{name}", Body=body,
                                 ContentType=ctype)  # fmt: skip
        return s3.root + "r"
    out = tmp_path / "out"
    (out / HOSTILE_ID).mkdir(parents=True)
    for name, (body, _, _) in HOSTILE.items():
        (out / HOSTILE_ID / name).write_bytes(body)
    (out / HOSTILE_ID / "job.json").write_text(json.dumps(record))
    return out


@pytest.fixture
def hostile_studio(media, tmp_path, hostile_results):
    from montavo.studio import Studio

    with Studio(media, hostile_results, port=0, projects_root=tmp_path / "projects") as server:
        yield server


def test_results_are_typed_by_their_names_and_sandboxed(hostile_studio):
    base = f"{hostile_studio.origin}/results/{HOSTILE_ID}/"
    for name, (body, _, ctype) in HOSTILE.items():
        answer = requests.get(base + name, timeout=30)
        assert (answer.status_code, answer.content) == (200, body), name
        assert answer.headers["content-type"] == ctype, name
    # Refusals too, and the names of no known type.
    for path in [*HOSTILE, "job.json", "FINAL_RECAP.html", "a/b", "x" * 300]:
        answer = requests.get(base + path, timeout=30)
        assert answer.headers["content-security-policy"] == "sandbox", path
        assert answer.headers["x-content-type-options"] == "nosniff", path
        if path not in HOSTILE:
            assert answer.status_code == 404, path


def test_a_record_naming_a_segments_file_opens_as_a_project_without_it(hostile_studio):
    answer = requests.get(f"{hostile_studio.origin}/api/jobs/{HOSTILE_ID}/project", timeout=30)
    assert answer.status_code == 200, answer.text
    shown = answer.json()
    assert (shown["source"], shown["segments"], shown["options"]) == ("clip.mp4", [],
                                                                      {"speed": 1.25})  # fmt: skip
    assert "Secret words" not in answer.text


# Records no runner writes: nested past the reader's limit, or of another shape.
ODD_RECORDS = {
    "deep1": "[" * 100_000 + "]" * 100_000,
    "oddjob": json.dumps(
        {
            "id": "oddjob",
            "state": "done",
            "job": 5,
            "started": "yesterday",
            "files": ["FINAL_RECAP.mp4"],
        }
    ),  # fmt: skip
    "pathjob": json.dumps(
        {
            "id": "pathjob",
            "state": "done",
            "started": 5.0,
            "job": {"source": "x.mp4", "segments": "/etc/passwd"},
        }
    ),  # fmt: skip
}


@pytest.mark.parametrize("results", ["bucket", "folder"])
def test_a_studio_starts_and_lists_its_jobs_over_records_of_any_shape(
    request, media, tmp_path, results
):
    from montavo.studio import Studio

    if results == "bucket":
        s3 = request.getfixturevalue("s3")
        for job_id, text in ODD_RECORDS.items():
            s3.client.put_object(Bucket=s3.bucket, Key=f"r/{job_id}/job.json", Body=text.encode())
        out = s3.root + "r"
    else:
        out = tmp_path / "out"
        for job_id, text in ODD_RECORDS.items():
            (out / job_id).mkdir(parents=True)
            (out / job_id / "job.json").write_text(text)
    with Studio(media, out, port=0, projects_root=tmp_path / "projects") as studio:
        answer = requests.get(studio.origin + "/api/jobs", timeout=30)
        assert answer.status_code == 200, answer.text
        listed = {
            j["id"]: (j["state"], j["segments"], j["submitted"]) for j in answer.json()["jobs"]
        }
        assert listed == {"oddjob": ("done", 0, None), "pathjob": ("done", 0, 5.0)}
        for job_id, status in [("deep1", 400), ("oddjob", 404), ("pathjob", 200)]:
            shown = requests.get(f"{studio.origin}/api/jobs/{job_id}/project", timeout=30)
            assert shown.status_code == status, (job_id, shown.text)
        shown = requests.get(f"{studio.origin}/api/jobs/pathjob/project", timeout=30).json()
        assert shown["segments"] == []
        for job_id in ODD_RECORDS:
            result = requests.get(f"{studio.origin}/results/{job_id}/FINAL_RECAP.mp4", timeout=30)
            assert result.status_code == 404, job_id


def test_opening_a_stored_result_runs_none_of_it_in_the_studios_origin(browser, hostile_studio):
    from playwright.sync_api import Error as PlaywrightError

    # The studio's own policy as a browser keeps it: nothing bypassed.
    context = browser.new_context(accept_downloads=True)
    try:
        page = context.new_page()
        for name in HOSTILE:
            try:
                page.goto(f"{hostile_studio.origin}/results/{HOSTILE_ID}/{name}", timeout=30_000)
            except PlaywrightError as exc:  # a file the browser downloads rather than shows
                assert "ERR_ABORTED" in str(exc) or "Download" in str(exc), exc
                continue
            assert page.evaluate("() => window.ran") is None, name
        # The job still opens in the studio's page, as a project with no segments.
        page.goto(hostile_studio.origin + "/")
        page.wait_for_selector("body[data-ready='1']")
        page.locator(f'#jobs tr[data-id="{HOSTILE_ID}"] button', has_text="Open").click()
        page.locator("#status", has_text="as the project").wait_for()
        assert page.locator(".segment").count() == 0
        assert page.locator("#media").input_value() == "clip.mp4"
        assert page.locator("#speed").input_value() == "1.25"
    finally:
        context.close()
    names = [p["name"] for p in hostile_studio.projects.all()]
    assert names == [f"job {HOSTILE_ID}"]  # the one the page made, none planted


# Requests the studio must survive

LONG = "a" * 256  # one byte past what a folder's entry may be named


@pytest.mark.parametrize(
    ("method", "path", "body"),
    [
        ("GET", f"/media/{LONG}", None),
        ("GET", f"/media/shows/{LONG}.json", None),
        ("GET", "/media/" + "\u00e9" * 128 + ".mp4", None),  # 260 bytes in 132 characters
        ("GET", "/media/" + "/".join(["b" * 250] * 20), None),  # past PATH_MAX as a whole
        ("GET", f"/results/{LONG}/FINAL_RECAP.mp4", None),
        ("GET", f"/results/abc/{LONG}", None),
        ("GET", f"/static/{LONG}", None),
        ("GET", f"/{LONG}", None),
        ("GET", f"/api/jobs/{LONG}", None),
        ("GET", f"/api/jobs/{LONG}/events", None),
        ("GET", f"/api/jobs/{LONG}/project", None),
        ("GET", f"/api/projects/{LONG}", None),
        ("GET", f"/api/timeline/{LONG}/thumbs.jpg", None),
        ("POST", f"/api/projects/{LONG}", {"revision": 1}),
        ("POST", f"/api/projects/{LONG}/delete", {}),
        ("POST", "/api/check", job(source=f"{LONG}.mp4")),
        ("POST", "/api/timeline", {"source": f"shows/{LONG}.mp4"}),
        ("POST", "/api/frame", {"source": f"{LONG}.mp4"}),
    ],
)
def test_a_name_too_long_for_any_folder_is_not_found(studio, caplog, method, path, body):
    if method == "GET":
        answer = requests.get(studio.origin + path, timeout=30)
    else:
        answer = post(studio, path, body)
    assert answer.status_code == 404, answer.text
    assert answer.headers["content-type"] == "application/json" and answer.json()["error"]
    assert not [r for r in caplog.records if r.levelname in ("ERROR", "CRITICAL")]


def test_what_makes_a_reader_recurse_too_deep_is_refused_not_a_fault(studio, monkeypatch, caplog):
    # A results folder's record nested past the JSON reader's limit...
    folder = studio.out_root / "deep-record"
    folder.mkdir()
    try:
        (folder / "job.json").write_text("[" * 100_000 + "]" * 100_000)
        answer = requests.get(f"{studio.origin}/api/jobs/deep-record/project", timeout=30)
        assert answer.status_code == 400 and "nests too deeply" in answer.json()["error"]
    finally:
        shutil.rmtree(folder)

    # ... and any reader that meets what it cannot read without recursing past its limit.
    def recurse():
        return recurse()

    monkeypatch.setattr(studio.projects, "all", recurse)
    answer = requests.get(f"{studio.origin}/api/projects", timeout=30)
    assert answer.status_code == 400 and "nests too deeply" in answer.json()["error"]
    assert not [r for r in caplog.records if r.levelname in ("ERROR", "CRITICAL")]


@pytest.mark.parametrize(
    ("revision", "status"),
    [(None, 400), ("1", 400), (1.0, 400), (True, 400), ([1], 400), ("keep", 200)],
)
def test_a_project_is_saved_only_with_the_revision_it_was_made_from(studio, revision, status):
    made = post(studio, "/api/projects", {"name": "Revised", "segments": []}).json()
    body = {"name": "Revised again", "segments": []}
    if revision is not None:
        body["revision"] = made["revision"] if revision == "keep" else revision
    answer = post(studio, f"/api/projects/{made['id']}", body)
    assert answer.status_code == status, answer.text
    if status == 400:
        assert "revision" in answer.json()["error"]
    kept = requests.get(f"{studio.origin}/api/projects/{made['id']}", timeout=10).json()
    assert kept["name"] == ("Revised again" if status == 200 else "Revised")
    post(studio, f"/api/projects/{made['id']}/delete", {})


def test_the_project_list_reads_only_the_projects_it_does_not_know(tmp_path, monkeypatch):
    from montavo.studio import projects as module

    folder = tmp_path / "projects"
    shelf = module.Projects(folder)
    made = [shelf.save(None, {"name": f"p{k}", "segments": [{"start": "1"}] * k})
            for k in range(3)]  # fmt: skip
    read: list[str] = []
    real = module._load
    monkeypatch.setattr(module, "_load", lambda path: read.append(path.stem) or real(path))

    def listed(on=shelf):
        read.clear()  # what saves read to check a revision is not the list's
        return [(p["name"], p["segments"]) for p in on.all()]

    assert listed() == [("p2", 2), ("p1", 1), ("p0", 0)]
    shelf.save(made[0]["id"], {"name": "renamed", "segments": [], "revision": 1})
    shelf.delete(made[1]["id"])
    assert listed() == [("renamed", 0), ("p2", 2)]
    assert read == []
    # Another studio on the same folder, and one started anew, see the same list.
    assert listed(module.Projects(folder)) == [("renamed", 0), ("p2", 2)]
    assert read == []
    # Edited behind the index's back: that file alone is read again.
    edited = made[2] | {"name": "edited", "saved": made[2]["saved"] + 3600}
    (folder / f"{made[2]['id']}.json").write_text(json.dumps(edited), encoding="utf-8")
    assert listed() == [("edited", 2), ("renamed", 0)]
    assert read == [made[2]["id"]]
    # Without its index the list is read from the projects themselves.
    (folder / "index").write_text("{not json")
    assert listed(module.Projects(folder)) == [("edited", 2), ("renamed", 0)]


# The timeline's analyses


@pytest.fixture
def own_studio(media, tmp_path):
    """A studio of its own, over copies of the clip none has analysed yet, that reads one video
    at a time and lets one more wait."""
    from montavo.studio import Studio

    root = tmp_path / "media"
    root.mkdir()
    for name in ("a.mp4", "b.mp4", "c.mp4"):
        shutil.copy(media / "clip.mp4", root / name)
    with Studio(root, tmp_path / "out", port=0, projects_root=tmp_path / "projects",
                analyses_at_once=1, analyses_waiting=1) as server:  # fmt: skip
        yield server


def test_requests_for_one_video_share_one_run_and_leave_no_lock_behind(own_studio, monkeypatch):
    from montavo.studio import analysis

    runs = []
    for name in ("read_video", "sound"):
        real = getattr(analysis, name)
        monkeypatch.setattr(analysis, name, lambda *a, real=real, name=name, **k:
                            runs.append(name) or real(*a, **k))  # fmt: skip
    # The page's two requests for a video, asked again while they are made: one read of its
    # pictures and one of its sound answer them all.
    asked = [("/api/timeline", "a.mp4"), ("/api/proposals", "a.mp4")] * 3
    asked += [("/api/timeline", f"gone-{k}.mp4") for k in range(30)]
    with ThreadPoolExecutor(12) as pool:
        answers = list(pool.map(lambda a: post(own_studio, a[0], {"source": a[1]}), asked))
    assert [a.status_code for a in answers] == [200] * 6 + [400] * 30
    assert len({a.text for a in answers[0:6:2]}) == 1 and len({a.text for a in answers[1:6:2]}) == 1
    assert sorted(runs) == ["read_video", "sound"]
    assert own_studio._analysing == {}
    assert post(own_studio, "/api/proposals", {"source": "a.mp4"}).json() == answers[1].json()
    assert len(runs) == 2


def test_analyses_past_the_cap_wait_their_turn_or_are_told_when_to_come_back(
    own_studio, monkeypatch
):
    import threading

    from test_jobs import wait_until

    from montavo.studio import analysis

    gate = threading.Event()
    real = analysis.read_video

    def held(*args, **kwargs):  # the first analysis holds its turn until the gate opens
        gate.wait(60)
        return real(*args, **kwargs)

    monkeypatch.setattr(analysis, "read_video", held)
    turns = own_studio._turns
    with ThreadPoolExecutor(2) as pool:
        try:
            first = pool.submit(post, own_studio, "/api/timeline", {"source": "a.mp4"})
            wait_until("the first analysis", lambda: turns._now == 1, 30, every=0.01)
            second = pool.submit(post, own_studio, "/api/timeline", {"source": "b.mp4"})
            wait_until("the second to wait", lambda: turns._queued == 1, 30, every=0.01)
            third = post(own_studio, "/api/timeline", {"source": "c.mp4"})
            assert third.status_code == 503 and "try again" in third.json()["error"]
            assert third.headers["retry-after"] == "5"
        finally:
            gate.set()
        assert (first.result().status_code, second.result().status_code) == (200, 200)
    assert post(own_studio, "/api/timeline", {"source": "c.mp4"}).status_code == 200
    assert (turns._now, turns._queued) == (0, 0)


def sound_file(path: Path, seconds: float) -> Path:
    """A mono sound whose loudness climbs from nothing to full in each second."""
    subprocess.run(
        ["ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi",
         "-i", f"aevalsrc=sin(440*2*PI*t)*mod(t\\,1):s=8000:d={seconds}",
         "-c:a", "pcm_s16le", str(path)],
        check=True,
    )  # fmt: skip
    return path


def peaks_read_whole(path: Path, bins: int) -> list[float]:
    """The peaks from the whole sound at once, as the timeline once read them."""
    import array

    raw = subprocess.run(
        ["ffmpeg", "-loglevel", "error", "-i", str(path), "-map", "0:a:0", "-ac", "1",
         "-ar", "8000", "-f", "s16le", "-c:a", "pcm_s16le", "-"],
        capture_output=True, check=True,
    ).stdout  # fmt: skip
    samples = array.array("h", raw[: len(raw) // 2 * 2])
    per = len(samples) / bins
    out = []
    for i in range(bins):
        part = samples[int(i * per) : max(int((i + 1) * per), int(i * per) + 1)]
        out.append(round(max(max(part), -min(part)) / 32768, 3))
    return out


# Peaks for each fiftieth; past the cap. Read alone, or with the silences, as the studio reads.
@pytest.mark.parametrize("seconds", [6.0, 1800.0])
@pytest.mark.parametrize("reader", ["peaks", "sound"])
def test_the_waveform_is_read_as_it_comes_in_little_memory(tmp_path, seconds, reader):
    from conftest import run_child
    from montavo.studio import analysis

    path = sound_file(tmp_path / "sound.wav", seconds)
    found = getattr(analysis, reader)(path, tmp_path, seconds)
    shown = found[0] if reader == "sound" else found
    whole = peaks_read_whole(path, len(shown))
    assert len(shown) == min(analysis.MAX_PEAKS, round(seconds * analysis.PEAKS_PER_SECOND))
    # Each peak is its own part's, its bounds strayed by a small part of it at most.
    for i, peak in enumerate(shown):
        near = whole[max(0, i - 1) : i + 2]
        assert min(near) - 0.002 <= peak <= max(near) + 0.002, (i, peak, near)
    assert sum(abs(a - b) for a, b in zip(shown, whole, strict=True)) / len(shown) < 0.01
    if seconds > 60:  # the whole sound would be 28.8 MB, held three times over
        # The memory's high-water mark of this interpreter alone (ru_maxrss would carry the
        # test process's, from before the child's exec).
        done = run_child(
            "import re\nfrom pathlib import Path\nfrom montavo.studio import analysis\n"
            "def mark():\n"
            "    return int(re.search(r'VmHWM:\\s*(\\d+)', open('/proc/self/status').read())[1])\n"
            "before = mark()\n"
            f"analysis.{reader}(Path({str(path)!r}), Path({str(tmp_path)!r}), {seconds})\n"
            "print(mark() - before)\n",
            timeout=120,
        )
        assert done.returncode == 0, done.stderr
        assert int(done.stdout) < 16 * 1024, f"{int(done.stdout) // 1024} MiB more at its peak"


def test_a_sound_ffmpeg_cannot_read_is_an_analysis_error(tmp_path):
    from montavo.errors import RenderError
    from montavo.studio import analysis

    silent = tmp_path / "silent.mp4"
    subprocess.run(["ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi",
                    "-i", "testsrc=size=64x36:rate=5:duration=1", "-c:v", "libx264",
                    str(silent)], check=True)  # fmt: skip
    with pytest.raises(RenderError, match="could not read the sound of silent.mp4: .+"):
        analysis.peaks(silent, tmp_path, 1.0)


def paused_video(path: Path, seconds: float, pauses: list[tuple[float, float]],
                 cut: float | None = None) -> Path:  # fmt: skip
    """A tone that falls silent for each of ``pauses``, over one still picture, or two from
    ``cut``."""
    quiet = "+".join(f"between(t,{a},{b})" for a, b in pauses)
    pictures = (["-f", "lavfi", "-i", f"color=c=0x336699:s=160x90:r=25:d={seconds}"] if cut is None
                else ["-f", "lavfi", "-i", f"testsrc=s=160x90:r=25:d={cut}",
                      "-f", "lavfi", "-i", f"smptebars=s=160x90:r=25:d={seconds - cut}"])  # fmt: skip
    shots = "[0:v]null[v]" if cut is None else "[0:v][1:v]concat=n=2:v=1:a=0[v]"
    subprocess.run(
        ["ffmpeg", "-y", "-loglevel", "error", *pictures,
         "-f", "lavfi", "-i", f"aevalsrc='sin(2*PI*440*t)*not({quiet})':s=44100:d={seconds}",
         "-filter_complex", f"{shots};[v]format=yuv420p[p]", "-map", "[p]", "-map",
         f"{len(pictures) // 4}:a", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25",
         "-c:a", "aac", str(path)],
        check=True,
    )  # fmt: skip
    return path


@pytest.fixture(scope="module")
def timeline_studio(tmp_path_factory):
    """A studio over sources made for their shots and pauses."""
    need_programs("ffmpeg", "ffprobe")
    from montavo.studio import Studio

    base = tmp_path_factory.mktemp("timeline")
    root = base / "media"
    root.mkdir()
    # Six pauses of a second after each 1.5 s of sound, in one shot.
    paused_video(root / "pauses.mp4", 17.5, [(1.5 + 2.5 * k, 2.5 + 2.5 * k) for k in range(6)])
    # Two shots, a pause in each, and one too near the start to leave a stretch before it.
    paused_video(root / "shots.mp4", 12.0, [(0.3, 1.1), (2.5, 3.5), (8.5, 9.5)], cut=6.0)
    with Studio(root, base / "out", port=0) as server:
        yield server


SEVEN = [(0.0, 1.5), *[(2.5 * k, 2.5 * k + 1.5) for k in range(1, 6)], (15.0, 17.5)]


@pytest.mark.parametrize(
    ("video", "by", "stretches"),
    [
        ("pauses.mp4", "pauses", SEVEN),
        ("pauses.mp4", "both", SEVEN),
        ("pauses.mp4", "cuts", [(0.0, 17.5)]),
        ("shots.mp4", "cuts", [(0.0, 6.0), (6.0, 12.0)]),
        ("shots.mp4", "pauses", [(0.0, 2.5), (3.5, 8.5), (9.5, 12.0)]),
        ("shots.mp4", "both", [(0.0, 2.5), (3.5, 6.0), (6.0, 8.5), (9.5, 12.0)]),
        ("shots.mp4", None, [(0.0, 2.5), (3.5, 6.0), (6.0, 8.5), (9.5, 12.0)]),
    ],
)  # fmt: skip
def test_stretches_are_proposed_at_the_cuts_the_pauses_or_both(timeline_studio, video, by,
                                                              stretches):  # fmt: skip
    asked = {"source": video} | ({} if by is None else {"by": by})
    found = post(timeline_studio, "/api/proposals", asked)
    assert found.status_code == 200, found.text
    assert found.json()["by"] == (by or "both")
    made = [float(s[k]) for s in found.json()["segments"] for k in ("start", "end")]
    assert made == pytest.approx([t for stretch in stretches for t in stretch], abs=0.05)


def test_proposals_are_cut_only_by_a_known_choice(timeline_studio):
    refused = post(timeline_studio, "/api/proposals", {"source": "pauses.mp4", "by": "words"})
    assert refused.status_code == 400
    assert "cuts, pauses, both" in refused.json()["error"]


def shots_video(path: Path, rate: int) -> tuple[Path, list[float]]:
    """12 s in shots, and where they change: at 25 fps from 2.4 s, 4 s and 8 s; at one frame a
    second from 4 s and 8 s. Two of those where parts of 3 or 7 meet."""
    looks = ([("testsrc", 2.4), ("smptebars", 1.6), ("testsrc2", 4), ("smptebars", 4)]
             if rate > 1 else [("testsrc", 4), ("smptebars", 4), ("testsrc2", 4)])  # fmt: skip
    inputs = [
        a for look, d in looks for a in ("-f", "lavfi", "-i", f"{look}=s=320x180:r={rate}:d={d}")
    ]
    subprocess.run(
        ["ffmpeg", "-y", "-loglevel", "error", *inputs, "-filter_complex",
         f"concat=n={len(looks)}:v=1:a=0,format=yuv420p[v]", "-map", "[v]", "-c:v", "libx264",
         "-preset", "ultrafast", "-g", "50", str(path)],
        check=True, timeout=60,
    )  # fmt: skip
    return path, list(itertools.accumulate(d for _, d in looks[:-1]))


# An MPEG-TS file's times start at 1.4 s, and a seek in it lands past the keyframe asked for; at
# one frame a second a part's lead holds no frame: each cut is found all the same.
@pytest.mark.parametrize(
    ("name", "rate", "parts"),
    [("shots.mp4", 25, 1), ("shots.mp4", 25, 3), ("shots.mp4", 25, 7), ("shots.ts", 25, 3),
     ("slow.mp4", 1, 3)],
)  # fmt: skip
def test_each_cut_is_found_once_at_its_time_where_parts_meet_and_in_any_container(tmp_path, name,
                                                                                  rate, parts):  # fmt: skip
    from montavo.engine import probe
    from montavo.studio import analysis

    video, changes = shots_video(tmp_path / name, rate)
    duration = probe(video)["duration"]
    assert analysis.shot_changes(video, duration, parts=parts) == pytest.approx(changes, abs=1e-3)
    _, cuts = analysis.read_video(video, duration, tmp_path / "thumbs.jpg", parts=parts)
    assert cuts == pytest.approx(changes, abs=1e-3)


@pytest.mark.parametrize("parts", [3, 7])
def test_on_real_footage_the_shots_read_in_parts_are_those_of_one_pass(clips, tmp_path, parts):
    from montavo.engine import probe
    from montavo.studio import analysis

    bikes = clips["bikes"]  # cyclists racing, four cuts in 10 s
    duration = probe(bikes)["duration"]
    whole = analysis.shot_changes(bikes, duration, parts=1)
    assert len(whole) == 4
    _, cuts = analysis.read_video(bikes, duration, tmp_path / "thumbs.jpg", parts=parts)
    assert cuts == pytest.approx(whole, abs=1e-3)


# The render's window, for the player


def test_the_windows_are_where_the_render_crops(source, tmp_path):  # noqa: F811
    import montavo
    from montavo.studio import Studio

    # The auto-framing source: the face at the left for 1.2 s, then at the right. An auto
    # segment over both shots, then fixed windows; every stretch outlasts its narration, so
    # the result's frame n is the source's.
    segments = [{"start": "0", "end": "2.4", "voiceover": "one", "framing": "auto"},
                {"start": "2.4", "end": "3.6", "voiceover": "two", "framing": "x=0.3"},
                {"start": "3.6", "end": "4.8", "voiceover": "three", "framing": "centre"},
                {"start": "4", "end": "3", "voiceover": "backwards", "framing": "blur"}]  # fmt: skip
    with Studio(source.parent, tmp_path / "out", port=0) as studio:
        body = {"source": source.name, "segments": segments, "narrations": [None] * 4,
                "height": 320}  # fmt: skip
        made = post(studio, "/api/windows", body)
        assert made.status_code == 200, made.text
        blur = post(studio, "/api/windows", body | {"segments": [segments[0] | {
            "framing": "blur"}]}).json()["windows"][0]  # fmt: skip
    answer = made.json()
    assert answer["picture"] == {"x": 0, "y": 0, "width": 1, "height": 1}  # no borders
    auto, across, centre, bad = answer["windows"]
    assert bad is None
    assert [(s["from"], s["to"], s["by"]) for s in auto["shots"]] == [
        (0, 1.2, "face"), (1.2, 2.4, "face")]  # fmt: skip
    assert (across["framing"], centre["framing"]) == ("x=0.3", "centre")
    # The window of a 9:16 shape in 640x360 is 202 wide (202.5 rounded to an even pixel);
    # across at 0.3 and in the middle, each at an even pixel as the crop places it.
    assert [(s["x"] * W, s["width"] * W, s["by"]) for s in (across["shots"] + centre["shots"])] == [
        (130, 202, None), (218, 202, None)]  # fmt: skip
    assert (blur["blur"], blur["shots"][0]["x"], blur["shots"][0]["width"]) == (True, 0, 1)

    final = montavo.recap(
        source, segments[:3], out=tmp_path / "render", height=320, cover=False, captions=None
    )
    rendered = _frames(final)
    moments = {12: auto["shots"][0], 42: auto["shots"][1], 72: across["shots"][0],
               102: centre["shots"][0]}  # fmt: skip
    for n, shot in moments.items():
        assert shot["from"] <= n / FPS < shot["to"]
        x, y, w, h = (round(shot[k] * side) for k, side in
                      (("x", W), ("y", H), ("width", W), ("height", H)))  # fmt: skip
        cut = subprocess.run(
            ["ffmpeg", "-nostdin", "-loglevel", "error", "-i", str(source), "-vf",
             f"select=eq(n\\,{n}),crop={w}:{h}:{x}:{y}", "-frames:v", "1", "-f", "image2pipe",
             "-c:v", "png", "-"], capture_output=True, check=True, timeout=60,
        ).stdout  # fmt: skip
        drawn = _frames_of(["-f", "image2pipe", "-i", "-"], cut)[0]
        seen, shown = _seen(rendered[n]), _seen(drawn)
        assert seen[0] == shown[0] == n // SHOT
        # What the window holds is what the result shows, to the pixel of its small copy.
        assert abs(drawn - rendered[n]).mean() < 4, (n, seen, shown)
        for got, want in zip(seen[1:], shown[1:], strict=True):
            assert (got is None) == (want is None) and (got is None or abs(got - want) < 1), n


# How it is served


def test_the_page_and_its_files_are_sent_compressed_and_revalidated(studio):
    for path in ("/", "/static/studio.js", "/static/studio.css", "/api/options"):
        answer = requests.get(studio.origin + path, headers={"accept-encoding": "gzip"},
                              stream=True, timeout=10)  # fmt: skip
        sent = answer.raw.read(decode_content=False)
        assert answer.headers["content-encoding"] == "gzip", path
        assert len(sent) < len(gzip.decompress(sent)) / 2, path
    assert "no-store" in requests.get(studio.origin + "/", timeout=10).headers["cache-control"]
    script = requests.get(studio.origin + "/static/studio.js", timeout=10)
    assert script.headers["cache-control"] == "no-cache"
    tag = script.headers["etag"]
    again = requests.get(studio.origin + "/static/studio.js", headers={"if-none-match": tag},
                         timeout=10)  # fmt: skip
    assert (again.status_code, again.content, again.headers["etag"]) == (304, b"", tag)
    other = requests.get(studio.origin + "/static/studio.css", headers={"if-none-match": tag},
                         timeout=10)  # fmt: skip
    assert other.status_code == 200 and other.headers["etag"] != tag
    # Video is sent as it is, ranges and all.
    video = requests.get(studio.origin + "/media/clip.mp4", headers={"accept-encoding": "gzip"},
                         timeout=10)  # fmt: skip
    assert "content-encoding" not in video.headers


def test_a_job_s_events_arrive_while_it_runs(studio):
    segments = [{"start": "0", "end": "7.5", "voiceover": "Each event is sent as it comes."}]
    job_id = post(studio, "/api/jobs", job(segments=segments)).json()["id"]
    url = f"{studio.origin}/api/jobs/{job_id}"
    with requests.get(url + "/events", headers={"accept-encoding": "gzip"}, stream=True,
                      timeout=30) as events:  # fmt: skip
        assert "content-encoding" not in events.headers
        first = next(line for line in events.iter_lines() if line.startswith(b"data: "))
        # Read before the job has ended: the stream holds nothing back until it ends.
        now = requests.get(url, timeout=10).json()["state"]
    assert json.loads(first[len(b"data: ") :])["state"] in ("queued", "running")
    assert now in ("queued", "running"), now


# In one pass or in parts; alone, or read with the shots (each part then from before its start).
@pytest.mark.parametrize(("parts", "shots"), [(1, False), (3, False), (1, True), (3, True)])
def test_each_thumbnail_shows_its_own_moment_read_in_one_pass_or_in_parts(tmp_path, parts, shots):
    from montavo.engine import probe
    from montavo.studio import analysis

    # Each second of the source its own grey; 9.5 s, so the thumbnails' step is not a second.
    greys = tmp_path / "greys.mp4"
    subprocess.run(
        ["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "nullsrc=s=320x180:r=25:d=9.5,"
         "geq=lum='20+20*floor(T)':cb=128:cr=128", "-c:v", "libx264", "-preset", "ultrafast",
         "-g", "50", "-pix_fmt", "yuv420p", str(greys)],
        check=True, timeout=60,
    )  # fmt: skip
    sprite = tmp_path / "thumbs.jpg"
    if shots:
        made, _ = analysis.read_video(greys, probe(greys)["duration"], sprite, parts=parts)
    else:
        made = analysis.thumbnails(greys, sprite, probe(greys)["duration"], parts=parts)
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", str(sprite), "-f", "rawvideo",
                          "-pix_fmt", "gray", "-"], capture_output=True, check=True,
                         timeout=60).stdout  # fmt: skip
    w, h, n = made["width"], made["height"], made["count"]
    assert len(raw) == w * n * h
    rows = [raw[y * w * n : (y + 1) * w * n] for y in range(h)]
    shown = [sum(r[i * w + x] for r in rows for x in range(w)) / (w * h) for i in range(n)]
    # Thumbnail i is the middle of its step, as the page places it (a grey of the source's
    # limited range, read back in full range).
    expected = [(20 + 20 * int((i + 0.5) * made["every"]) - 16) * 255 / 219 for i in range(n)]
    assert all(abs(s - e) < 6 for s, e in zip(shown, expected, strict=True)), (shown, expected)
