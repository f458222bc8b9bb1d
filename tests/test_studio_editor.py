"""The studio as an editor: the timeline and the shots it proposes, projects that survive the
page, every fault found at once and shown as it is typed, in Debian's chromium driven by
Playwright, and the API under it over real HTTP on 127.0.0.1."""

from __future__ import annotations

import json
import re
import shutil
import subprocess
from contextlib import nullcontext
from pathlib import Path

import pytest
import requests
from test_framing import CENTRES, FACE_LEFT, FACE_RIGHT, SHOT, H, W
from test_framing import FPS as SOURCE_FPS
from test_framing import source as framing_source  # noqa: F401  (a fixture)
from test_studio import post, seek, shot

from conftest import make_video, need_programs

CUTS = (1.6, 3.2)  # where the shots change, on frames 40 and 80 at 25 fps
LENGTH = 6.0


def make_shots(path: Path) -> Path:
    """Three clearly different shots, the middle one silent."""
    a, b = CUTS
    subprocess.run(
        ["ffmpeg", "-y", "-loglevel", "error",
         "-f", "lavfi", "-i", f"testsrc=size=320x180:rate=25:d={a}",
         "-f", "lavfi", "-i", f"smptebars=size=320x180:rate=25:d={b - a}",
         "-f", "lavfi", "-i", f"mandelbrot=size=320x180:rate=25,trim=duration={LENGTH - b}",
         "-f", "lavfi", "-i", f"sine=f=440:d={a}",
         "-f", "lavfi", "-i", f"anullsrc=r=44100:cl=mono,atrim=duration={b - a}",
         "-f", "lavfi", "-i", f"sine=f=660:d={LENGTH - b}",
         "-filter_complex", "[0:v][1:v][2:v]concat=n=3:v=1:a=0,format=yuv420p[v];"
                            "[3:a][4:a][5:a]concat=n=3:v=0:a=1[a]",
         "-map", "[v]", "-map", "[a]", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25",
         "-c:a", "aac", str(path)],
        check=True,
    )  # fmt: skip
    return path


@pytest.fixture(scope="module")
def media(tmp_path_factory) -> Path:
    root = tmp_path_factory.mktemp("editor") / "media"
    root.mkdir()
    make_video(root / "clip.mp4", seconds=8, size="480x270")
    make_shots(root / "shots.mp4")
    (root / "list.m3u8").write_text("#EXTM3U\n#EXTINF:1,\nclip.mp4\n#EXT-X-ENDLIST\n")
    return root


@pytest.fixture(scope="module")
def studio(media, tmp_path_factory):
    need_programs("ffmpeg", "ffprobe", "espeak-ng")
    from montavo.studio import Studio

    server = Studio(media, tmp_path_factory.mktemp("editor-out"), port=0, jobs_at_once=2)
    with server:
        yield server


def open_video(page, name: str) -> None:
    page.select_option("#media", name)
    page.wait_for_selector("body[data-timeline='1'][data-proposals='1']", timeout=60_000)


def new_page(browser, studio, width: int, height: int):
    """A page of the studio in a context of its own, at its window's size, ready."""
    # The page's policy forbids eval, which some of the waits use.
    context = browser.new_context(viewport={"width": width, "height": height}, bypass_csp=True)
    page = context.new_page()
    page.goto(studio.origin + "/")
    page.wait_for_selector("body[data-ready='1']")
    return context, page


def values(page, field: str) -> list[str]:
    return page.locator(f".segment .{field}").evaluate_all("xs => xs.map(x => x.value)")


def wait_saved(page) -> None:
    page.locator("#saved", has_text="saved").filter(has_not_text="unsaved").wait_for()


def add_segment(
    page, *, start: str | None = None, end: str | None = None, voiceover: str | None = None
):
    """The first segment, added by its button and its fields given filled in order; its card."""
    page.locator("#add-segment").click()
    seg = page.locator(".segment").first
    for field, text in (("start", start), ("end", end), ("voiceover", voiceover)):
        if text is not None:
            seg.locator(f".{field}").fill(text)
    return seg


# The API


def test_check_reports_every_fault_of_a_file_at_once(studio):
    body = {"source": "clip.mp4", "speed": 0, "segments": [
        {"start": "1", "end": "2", "voiceover": "Fine."},
        {"start": "abc", "end": "3", "voiceover": ""},
        {"start": "4", "end": "5", "voiceover": "  "},
        {"start": "12", "end": "3", "voiceover": "Backwards.", "framing": "x=7"},
        {"start": "5", "end": "99999999", "voiceover": "Too long."},
    ]}  # fmt: skip
    answer = post(studio, "/api/check", body)
    assert answer.status_code == 400, answer.text
    found = {(f["segment"], f["field"]) for f in answer.json()["faults"]}
    assert found == {
        (None, "speed"), (2, "start"), (2, "voiceover"), (3, "voiceover"), (4, "end"),
        (4, "framing"), (5, "end"),
    }  # fmt: skip
    # The first is still named as before, for scripts that read only that.
    assert answer.json()["error"] == answer.json()["faults"][0]["error"]
    mended = [{"start": "1", "end": "2", "voiceover": "Fine."}]
    assert post(studio, "/api/check", {"source": "clip.mp4", "segments": mended}).json()["ok"]


def test_an_unreachable_url_fails_in_a_plain_sentence(media, tmp_path):
    from test_jobs import free_port, wait_until

    from montavo.studio import Studio

    # A studio that may fetch from this machine's own addresses, where the dead port is.
    with Studio(media, tmp_path / "out", port=0, web_sources="any") as studio:
        dead = f"http://127.0.0.1:{free_port()}/video.mp4"
        job_id = post(studio, "/api/jobs", {"source": dead, "segments": [
            {"start": "1", "end": "2", "voiceover": "Never fetched."}]}).json()["id"]  # fmt: skip
        url = f"{studio.origin}/api/jobs/{job_id}"
        state = wait_until("the job to fail", lambda: (
            s := requests.get(url, timeout=5).json())["state"] == "failed" and s, 60)  # fmt: skip
        assert state["error"]["message"].startswith("the video's address could not be reached")
        listed = requests.get(studio.origin + "/api/jobs", timeout=10).text
    assert "HTTPConnectionPool" not in listed and "NewConnectionError" not in listed


@pytest.mark.parametrize("at", [7.98, 8.0, 500])
def test_the_still_at_or_past_the_end_shows_the_last_frame(studio, at):
    still = post(studio, "/api/frame", {"source": "clip.mp4", "at": at})
    assert still.status_code == 200, still.text
    assert still.headers["content-type"] == "image/jpeg" and len(still.content) > 1000


def test_shots_and_silences_are_proposed_on_the_cuts_and_kept(studio):
    found = post(studio, "/api/proposals", {"source": "shots.mp4"})
    assert found.status_code == 200, found.text
    cuts = found.json()["cuts"]
    assert cuts == pytest.approx(CUTS, abs=0.04)  # within a frame
    [(quiet_from, quiet_to)] = found.json()["silences"]
    assert (quiet_from, quiet_to) == pytest.approx(CUTS, abs=0.05)
    bounds = [float(s[k]) for s in found.json()["segments"] for k in ("start", "end")]
    assert bounds == pytest.approx([0, cuts[0], cuts[0], cuts[1], cuts[1], LENGTH], abs=0.05)

    made = post(studio, "/api/timeline", {"source": "shots.mp4"}).json()
    thumbs = made["thumbs"]
    sprite = requests.get(studio.origin + thumbs["url"], timeout=10)
    shape = subprocess.run(
        ["ffprobe", "-v", "error", "-show_entries", "stream=width,height", "-of", "csv=p=0", "-"],
        input=sprite.content, capture_output=True, check=True,
    ).stdout.decode().strip()  # fmt: skip
    assert shape == f"{thumbs['count'] * thumbs['width']},{thumbs['height']}"
    peaks = made["peaks"]
    assert len(peaks) == round(LENGTH * made["peaks_per_second"])
    per = made["peaks_per_second"]
    assert max(peaks[int(1.8 * per) : int(3.0 * per)]) < 0.01 < min(peaks[: int(1.4 * per)])
    # Made once: asked again, the same files answer.
    cached = sorted(p.stat().st_mtime_ns for p in studio.cache_root.rglob("*") if p.is_file())
    assert post(studio, "/api/timeline", {"source": "shots.mp4"}).json() == made
    assert post(studio, "/api/proposals", {"source": "shots.mp4"}).json() == found.json()
    assert (
        sorted(p.stat().st_mtime_ns for p in studio.cache_root.rglob("*") if p.is_file()) == cached
    )


@pytest.mark.parametrize(
    ("body", "status", "says"),
    [
        ({"source": "list.m3u8"}, 400, "is not a video"),
        ({"source": "../clip.mp4"}, 403, "'..'"),
        ({"source": "http://127.0.0.1:9/v.mp4"}, 400, "media folder only"),
    ],
)
def test_only_media_files_of_the_folder_are_analysed(studio, body, status, says):
    for path in ("/api/timeline", "/api/proposals"):
        answer = post(studio, path, body)
        assert answer.status_code == status and says in answer.json()["error"], answer.text


def test_projects_are_kept_listed_duplicated_and_guarded(studio):
    first = {"name": "Trip", "source": "clip.mp4", "options": {"speed": 1.5},
             "segments": [{"start": "1", "end": "2", "voiceover": "One.", "framing": "blur"}]}  # fmt: skip
    made = post(studio, "/api/projects", first)
    assert made.status_code == 201, made.text
    pid, revision = made.json()["id"], made.json()["revision"]
    kept = requests.get(f"{studio.origin}/api/projects/{pid}", timeout=10).json()
    assert {k: kept[k] for k in first} == first
    saved = post(studio, f"/api/projects/{pid}", first | {"revision": revision, "name": "Trip 2"})
    assert saved.json()["revision"] == revision + 1
    # A page still holding the older revision does not overwrite the newer one.
    stale = post(studio, f"/api/projects/{pid}", first | {"revision": revision})
    assert stale.status_code == 409 and "another page" in stale.json()["error"]
    copy = post(studio, f"/api/projects/{pid}/duplicate", {}).json()
    assert (copy["name"], copy["segments"]) == ("Trip 2 (copy)", first["segments"])
    listed = requests.get(studio.origin + "/api/projects", timeout=10).json()["projects"]
    assert [p["id"] for p in listed][:2] == [copy["id"], pid]
    assert post(studio, f"/api/projects/{pid}", first, token="wrong").status_code == 403
    for bad in ("../../etc", "x" * 12, "nope"):
        assert requests.get(f"{studio.origin}/api/projects/{bad}", timeout=10).status_code == 404
    assert post(studio, "/api/projects", {"segments": "not a list"}).status_code == 400
    kept = json.loads((studio.projects.folder / f"{pid}.json").read_text("utf-8"))
    assert kept["name"] == "Trip 2"
    assert post(studio, f"/api/projects/{copy['id']}/delete", {}).status_code == 200
    assert requests.get(f"{studio.origin}/api/projects/{copy['id']}", timeout=10).status_code == 404


# The page


def test_the_timeline_is_edited_with_drags_keys_undo_and_redo(page):
    open_video(page, "shots.mp4")
    assert page.locator("#marks .cut").count() == 2
    page.locator("#propose").click()
    assert values(page, "start") == ["00:00:00.000", "00:00:01.600", "00:00:03.200"]

    # The first bar's end dragged right, by its handle.
    handle = page.locator('.bar[data-index="0"] .handle.right').bounding_box()
    x, y = handle["x"] + handle["width"] / 2, handle["y"] + handle["height"] / 2
    page.mouse.move(x, y)
    page.mouse.down()
    page.mouse.move(x + 40, y, steps=5)
    page.mouse.up()
    dragged = values(page, "end")[0]
    assert dragged != "00:00:01.600"
    assert page.locator("#track").bounding_box()["width"] > 0
    page.locator("h1").click()
    page.keyboard.press("Control+z")
    assert values(page, "end")[0] == "00:00:01.600"
    page.keyboard.press("Control+Shift+z")
    assert values(page, "end")[0] == dragged

    # The third dragged above the first, by its grip. Not before the checks have said beside
    # each card that it has no narration: that line lengthens the cards, and landing between
    # finding the grip and pressing it, it moves the grip from under the pointer.
    page.locator(".segment:nth-child(3) .faults li", has_text="narration").wait_for()
    page.locator(".segment").nth(2).locator(".grip").drag_to(page.locator(".segment").nth(0))
    assert values(page, "start") == ["00:00:03.200", "00:00:00.000", "00:00:01.600"]
    page.locator("h1").click()
    page.keyboard.press("Delete")
    assert values(page, "start") == ["00:00:00.000", "00:00:01.600"]
    page.keyboard.press("Control+z")
    assert values(page, "start") == ["00:00:03.200", "00:00:00.000", "00:00:01.600"]

    # Keys move the play head; O with no segment open marks both ends.
    seek(page, 5.0)
    page.locator("h1").click()
    page.keyboard.press("ArrowRight")
    page.wait_for_function("Math.abs(document.querySelector('#player').currentTime - 5.04) < 0.011")
    page.keyboard.press("Shift+ArrowLeft")
    page.wait_for_function("Math.abs(document.querySelector('#player').currentTime - 4.04) < 0.011")
    page.keyboard.press("o")
    assert page.locator(".segment").count() == 4
    assert (values(page, "start")[3], values(page, "end")[3]) == ("00:00:03.200", "00:00:04.040")
    page.locator("h1").click()
    page.keyboard.press(" ")
    page.wait_for_function("!document.querySelector('#player').paused")
    page.keyboard.press("k")
    page.wait_for_function("document.querySelector('#player').paused")
    held = page.evaluate("document.querySelector('#player').currentTime")
    page.keyboard.press("j")
    page.wait_for_function(f"document.querySelector('#player').currentTime < {held} - 0.15")
    page.keyboard.press("k")
    page.keyboard.press("?")
    assert page.locator("#keys").is_visible()
    page.keyboard.press("Escape")
    page.locator("#zoom-in").click()
    assert page.locator("#track").evaluate("t => t.scrollWidth > t.parentElement.clientWidth")
    shot(page, "timeline")


def test_the_work_survives_a_reload_and_leaving_asks_first(page, browser):  # noqa: F811
    open_video(page, "clip.mp4")
    seek(page, 1.0)
    page.locator("h1").click()
    page.keyboard.press("i")
    seek(page, 2.5)
    page.locator("h1").click()
    page.keyboard.press("o")
    page.locator(".segment .voiceover").fill("Kept across a reload.")
    page.locator("#captions").select_option("boxed")
    page.locator(".segment .own summary").click()
    page.locator(".segment .own-framing").select_option("blur")
    page.locator(".segment .own-speed").fill("1.5")
    wait_saved(page)
    assert "project=" in page.url
    page.reload()
    page.wait_for_selector("body[data-ready='1']")
    assert values(page, "voiceover") == ["Kept across a reload."]
    assert (values(page, "start"), values(page, "end")) == (["00:00:01.000"], ["00:00:02.500"])
    assert page.locator("#captions").input_value() == "boxed"
    assert page.locator("#media").input_value() == "clip.mp4"
    assert page.locator(".segment .own-framing").input_value() == "blur"
    assert page.locator(".segment .own-speed").input_value() == "1.5"
    assert "speed 1.5, framing blur" in page.locator(".segment .own summary").inner_text()

    # An edit not yet saved: leaving asks, and staying keeps the page and the edit.
    page.locator(".segment .voiceover").fill("Changed just now.")
    with page.expect_event("dialog") as asked:
        page.close(run_before_unload=True)
    assert asked.value.type == "beforeunload"
    asked.value.dismiss()
    # The page answering again means it is past the question: chromium dies if the context is
    # closed (the fixture's teardown) while the page is still coming back from it.
    assert values(page, "voiceover") == ["Changed just now."]
    assert not page.is_closed()


def test_a_fault_shows_beside_its_field_while_typed_and_goes_when_mended(page):
    open_video(page, "clip.mp4")
    seg = add_segment(page, voiceover="Words.")
    start, end = seg.locator(".start"), seg.locator(".end")
    for typed_start, typed_end, says in [
        # The text typed, not "not a time" alone: the empty segment's own answer says that too
        # of both fields, and may come last under load.
        ("abc", "3", "not a time: 'abc'"),
        ("12", "3", "must be before"),
        ("1", "99999999", "past the end of the video"),
    ]:
        start.fill(typed_start)
        end.fill(typed_end)
        seg.locator(".faults li", has_text=says).wait_for()
        assert "bad" in (start if typed_start == "abc" else end).get_attribute("class")
    end.fill("3")
    page.wait_for_function("!document.querySelector('.segment .faults li')")
    assert seg.get_attribute("class").split().count("bad") == 0
    # Every fault of a loaded file, each beside its own segment.
    page.locator("#load-segments").set_input_files(files=[{
        "name": "faults.json", "mimeType": "application/json",
        "buffer": json.dumps([{"start": "1", "end": "2", "voiceover": "Fine."},
                              {"start": "4", "end": "3", "voiceover": "Backwards."},
                              {"start": "4", "end": "5", "voiceover": ""}]).encode(),
    }])  # fmt: skip
    page.locator(".segment:nth-child(3) .faults li", has_text="narration").wait_for()
    # Each beside its own field: the times' under the times, the narration's under the text.
    assert (
        "must be before"
        in page.locator(".segment:nth-child(2) .faults[data-for='start end'] li").inner_text()
    )
    assert page.locator(".segment:nth-child(3) .faults[data-for='voiceover'] li").count() == 1
    assert page.locator(".segment:nth-child(1) .faults li").count() == 0


def test_a_past_job_reopens_as_a_project(page, studio):
    from test_jobs import wait_until

    body = {"source": "clip.mp4", "speed": 1.25, "captions": "bold",
            "segments": [{"start": "1", "end": "2", "voiceover": "From a job.", "voice": "en-us"}]}  # fmt: skip
    job_id = post(studio, "/api/jobs", body).json()["id"]
    url = f"{studio.origin}/api/jobs/{job_id}"
    wait_until("the job", lambda: requests.get(url, timeout=5).json()["state"] == "done", 120)
    page.reload()
    page.wait_for_selector("body[data-ready='1']")
    page.locator(f'#jobs tr[data-id="{job_id}"] button', has_text="Open").click()
    page.locator(".segment .voiceover").first.wait_for()
    assert values(page, "voiceover") == ["From a job."]
    assert page.locator("#speed").input_value() == "1.25"
    assert page.locator("#captions").input_value() == "bold"
    assert page.locator(".segment .own-voice").input_value() == "en-us"
    wait_saved(page)


@pytest.mark.parametrize("width", [390, 1440, 2560])
def test_every_width_fits_without_scrolling_across(browser, studio, width):
    context, page = new_page(browser, studio, width, 900)
    open_video(page, "shots.mp4")
    page.locator("#propose").click()
    page.locator(".segment .voiceover").first.fill("A narration " * 20)
    page.locator(".segment .start").nth(1).fill("not a time at all, and rather long " * 3)
    page.locator(".segment .faults li").first.wait_for()
    overflow = page.evaluate("document.documentElement.scrollWidth - window.innerWidth")
    assert overflow <= 0
    # Every control can be reached: none lies beyond the window's right edge.
    beyond = page.locator("button:visible, input:visible, select:visible").evaluate_all(
        "xs => xs.filter(x => x.getBoundingClientRect().right > innerWidth + 0.5).map(x => x.outerHTML)"
    )  # fmt: skip
    assert beyond == []
    shot(page, f"width-{width}")
    context.close()


def focused(page) -> str:
    return page.evaluate("document.activeElement.tagName + '.' + document.activeElement.className")


def test_the_keys_stay_the_editors_after_marking_and_leave_a_field_on_escape(page):
    open_video(page, "clip.mp4")
    seek(page, 1.0)
    page.locator("h1").click()
    page.keyboard.press("i")
    seek(page, 2.0)
    page.keyboard.press("o")
    # Marking shows the segment without handing it the keys: I, O and K go on marking and playing.
    assert focused(page).startswith("BODY")
    seek(page, 3.0)
    page.keyboard.press("i")
    seek(page, 4.0)
    page.keyboard.press("o")
    page.keyboard.press("l")
    page.wait_for_function("!document.querySelector('#player').paused")
    page.keyboard.press("k")
    page.wait_for_function("document.querySelector('#player').paused")
    assert (values(page, "start"), values(page, "end")) == (
        ["00:00:01.000", "00:00:03.000"], ["00:00:02.000", "00:00:04.000"])  # fmt: skip
    assert values(page, "voiceover") == ["", ""]

    # In a field the keys are its own until Escape; then they are the editor's again.
    page.locator(".segment .voiceover").first.click()
    page.keyboard.type("io")
    page.keyboard.press("Escape")
    assert focused(page).startswith("BODY")
    assert values(page, "voiceover") == ["io", ""]
    # Backspace deletes nothing; Delete deletes the selected segment, and undo brings it back.
    page.keyboard.press("Backspace")
    assert page.locator(".segment").count() == 2 and values(page, "voiceover")[0] == "io"
    page.keyboard.press("Delete")
    assert values(page, "start") == ["00:00:03.000"]
    page.keyboard.press("Control+z")
    assert values(page, "start") == ["00:00:01.000", "00:00:03.000"]


def seconds(text: str) -> float:
    h, m, s = text.split(":")
    return int(h) * 3600 + int(m) * 60 + float(s)


def test_a_stretch_is_dragged_out_split_and_edited_from_the_keyboard(page):
    open_video(page, "shots.mp4")
    track = page.locator("#track").bounding_box()
    assert track["width"] >= 0.9 * page.viewport_size["width"]  # the window's width, not a column
    assert abs(page.locator(".thumb").count() - track["width"] / 80) <= 1
    bars = page.locator("#bars").bounding_box()
    at = lambda t: track["x"] + t / LENGTH * track["width"]  # noqa: E731
    y = bars["y"] + bars["height"] / 2

    # A click on the empty track moves the play head and marks nothing; a drag marks a stretch.
    page.mouse.click(at(2.5), y)
    page.wait_for_function("Math.abs(document.querySelector('#player').currentTime - 2.5) < 0.05")
    page.mouse.move(at(0.5), y)
    page.mouse.down()
    page.mouse.move(at(1.25), y, steps=6)
    page.mouse.up()
    [start], [end] = values(page, "start"), values(page, "end")
    assert (seconds(start), seconds(end)) == (
        pytest.approx(0.5, abs=0.03),
        pytest.approx(1.25, abs=0.03),
    )

    # S cuts the segment under the play head in two, the narration staying with the first.
    page.locator(".segment .voiceover").fill("Both halves.")
    page.keyboard.press("Escape")
    seek(page, 1.0)
    page.keyboard.press("s")
    assert values(page, "start") == [start, "00:00:01.000"]
    assert values(page, "end") == ["00:00:01.000", end]
    assert values(page, "voiceover") == ["Both halves.", ""]
    page.keyboard.press("Control+z")
    assert (values(page, "start"), values(page, "end")) == ([start], [end])

    # Tab reaches the bar, named by its times; focused, it is the segment selected.
    page.locator("#zoom-in").focus()
    page.keyboard.press("Tab")
    bar = page.locator(".bar").first
    assert bar.evaluate("b => b === document.activeElement")
    assert (bar.get_attribute("role"), bar.get_attribute("tabindex")) == ("button", "0")
    assert bar.get_attribute("aria-label") == f"segment 1, {start} to {end}"
    assert "selected" in page.locator(".segment").first.get_attribute("class")
    a, b = seconds(start), seconds(end)
    for keys, da, db in [
        ("ArrowRight", 0.04, 0.04),  # moved a frame
        ("Shift+ArrowRight", 1.0, 1.0),  # a second
        ("ArrowLeft", -0.04, -0.04),
        ("Alt+ArrowLeft", -0.04, 0),  # its start alone
        ("Alt+Shift+ArrowRight", 0, 0.04),  # its end alone
    ]:
        page.keyboard.press(keys)
        a, b = a + da, b + db
        assert (seconds(values(page, "start")[0]), seconds(values(page, "end")[0])) == (
            pytest.approx(a, abs=1e-3), pytest.approx(b, abs=1e-3)), keys  # fmt: skip
    assert bar.evaluate("b => b === document.activeElement")  # kept, edit after edit
    assert "Alt" in page.locator("#keys").inner_text()
    # Typed in a burst, the nudges are one step back.
    page.keyboard.press("Control+z")
    assert (values(page, "start"), values(page, "end")) == ([start], [end])


@pytest.mark.parametrize("zooms", [0, 3, 6])
def test_the_ruler_labels_the_time_at_any_zoom_without_overlapping(page, zooms):
    open_video(page, "shots.mp4")
    for _ in range(zooms):
        page.locator("#zoom-in").click()
    boxes = page.locator("#ruler .tick").evaluate_all(
        "ts => ts.filter(t => t.textContent).map(t => { const r = t.getBoundingClientRect(); "
        "const g = document.createRange(); g.selectNodeContents(t); "
        "return [r.left, g.getBoundingClientRect().right, t.textContent]; })"
    )  # fmt: skip
    assert len(boxes) >= 3
    assert all(right < nxt for (_, right, _), (nxt, _, _) in zip(boxes, boxes[1:], strict=False))
    track = page.locator("#track").bounding_box()
    assert abs(page.locator(".thumb").count() - track["width"] / 80) <= 1


def test_a_reload_keeps_the_narrations_lengths_and_the_undo_history(page, studio):
    before = {p["id"] for p in requests.get(studio.origin + "/api/projects", timeout=10).json()["projects"]}  # fmt: skip
    page.select_option("#media", "clip.mp4")
    assert page.locator("#saved").inner_text() == ""  # a video opened alone is no project yet
    page.wait_for_selector("body[data-timeline='1'][data-proposals='1']", timeout=60_000)
    seek(page, 1.0)
    page.locator("h1").click()
    page.keyboard.press("i")
    seek(page, 1.5)
    page.keyboard.press("o")
    lengths = page.locator(".segment .lengths")
    page.locator(".segment .voiceover").fill("Far too many words for half a second of the video.")
    lengths.filter(has_text="longer than the stretch").wait_for()
    page.locator(".spoken.long").wait_for()
    shown = lengths.inner_text()
    page.locator(".segment .end").fill("00:00:01.600")
    wait_saved(page)
    after = [p["id"] for p in requests.get(studio.origin + "/api/projects", timeout=10).json()["projects"]]  # fmt: skip
    assert len(set(after) - before) == 1

    spoken: list[str] = []
    page.on("request", lambda r: spoken.append(r.url) if "/api/speech/" in r.url else None)
    page.reload()
    page.wait_for_selector("body[data-ready='1'][data-timeline='1']", timeout=60_000)
    # Back as they were, without an edit and without speaking the words again.
    assert lengths.inner_text() == shown.replace("stretch 0.50 s", "stretch 0.60 s")
    assert "longer than the stretch" in lengths.inner_text()
    assert "over" in page.locator(".spoken").inner_html()
    assert page.locator(".spoken").get_attribute("title").endswith("longer than the stretch")
    assert spoken == []
    # The edits before the reload are undone after it, one by one.
    assert page.locator("#undo").is_enabled()
    page.locator("h1").click()
    page.keyboard.press("Control+z")
    assert values(page, "end") == ["00:00:01.500"]
    page.keyboard.press("Control+z")
    assert values(page, "voiceover") == [""]
    page.keyboard.press("Control+Shift+z")
    assert values(page, "voiceover") == ["Far too many words for half a second of the video."]


def test_a_number_field_says_what_it_refuses_and_render_waits_saying_why(page, studio):
    open_video(page, "clip.mp4")
    seg = add_segment(page, start="1", end="2", voiceover="Words.")
    why = page.locator("#render-why")
    for field, faults in [
        ("#speed", "#speed + .faults"),
        (".segment .own-speed", ".segment .own-speed + .faults"),
    ]:
        if field.endswith("own-speed"):
            seg.locator(".own summary").click()
        page.locator(field).fill("abc")
        # Beside the field, not at the foot of the card or the settings.
        page.locator(faults, has_text="'abc' is not a number").wait_for()
        assert page.locator(field).get_attribute("aria-invalid") == "true"
        why.filter(has_text="Not ready to render").wait_for()
        assert why.is_visible() and page.locator("#render").is_disabled()
        page.locator(field).fill("1.5")
        page.wait_for_function(f"!document.querySelector('{faults} li')")
        assert page.locator(field).get_attribute("aria-invalid") == "false"
        why.wait_for(state="hidden")
        assert page.locator("#render").is_enabled()  # mended, it may go


@pytest.mark.parametrize("width", [390, 1440])
def test_axe_finds_nothing_serious_at_a_phones_width_or_a_desktops(browser, studio, width):
    from axe_playwright_python.sync_playwright import Axe

    context, page = new_page(browser, studio, width, 900)
    open_video(page, "shots.mp4")
    page.locator("#propose").click()
    page.locator(".segment .voiceover").first.fill("Words enough to be measured.")
    page.locator("#project-name").fill("Axe")
    page.locator(".segment .faults li", has_text="narration").first.wait_for()  # faults shown too
    page.locator(".spoken").first.wait_for()
    wait_saved(page)
    found = Axe().run(page).response["violations"]
    serious = [
        (v["id"], v["impact"], [n["html"][:120] for n in v["nodes"][:3]])
        for v in found
        if v["impact"] in ("serious", "critical")
    ]
    # axe leaves out text it cannot place over one background: the bars' numbers, measured here.
    colours = page.locator(".bar").evaluate_all(
        "bs => bs.map(b => [getComputedStyle(b).color, getComputedStyle(b).backgroundColor])"
    )
    # A repeated button says whose it is; the time readout is no live region.
    named = page.locator("#projects li.current button").evaluate_all(
        "bs => bs.map(b => b.ariaLabel)"
    )
    live = page.locator("#now").evaluate(
        "n => !!n.closest('[aria-live], [role=status], [role=log], [role=timer], output')"
    )
    context.close()
    assert serious == []
    assert all(contrast(fg, bg) >= 4.5 for fg, bg in colours), colours
    assert named == ["Open Axe", "Duplicate Axe", "Delete Axe"]
    assert not live


def contrast(fg: str, bg: str) -> float:
    """WCAG's contrast ratio of two opaque CSS rgb() colours."""

    def luminance(colour: str) -> float:
        channels = [int(c) / 255 for c in colour[colour.index("(") + 1 : -1].split(",")[:3]]
        lin = [c / 12.92 if c <= 0.03928 else ((c + 0.055) / 1.055) ** 2.4 for c in channels]
        return 0.2126 * lin[0] + 0.7152 * lin[1] + 0.0722 * lin[2]

    high, low = sorted([luminance(fg), luminance(bg)], reverse=True)
    return (high + 0.05) / (low + 0.05)


def test_proposals_are_asked_for_by_cuts_pauses_or_both(page):
    open_video(page, "shots.mp4")
    assert page.locator("#propose-by").input_value() == "cuts"
    asked = []
    page.on("request", lambda r: asked.append(r.post_data_json["by"]) if r.url.endswith("/api/proposals") else None)  # fmt: skip
    page.locator("#propose").click()  # the shot changes, found as the video opened
    assert page.locator(".segment").count() == 3
    page.on("dialog", lambda d: d.accept())
    for by in ("pauses", "both", "pauses"):
        page.locator("#propose-by").select_option(by)
        page.evaluate("document.querySelector('#status').textContent = ''")
        with (
            page.expect_response(lambda r: r.url.endswith("/api/proposals"))
            if by not in asked
            else nullcontext()
        ):
            page.locator("#propose").click()
        page.locator("#status", has_text="segments proposed").wait_for()
    assert asked == ["pauses", "both"]  # each asked once


def test_bars_and_their_handles_are_big_enough_to_touch_at_a_phones_width(browser, studio):
    context, page = new_page(browser, studio, 390, 844)
    open_video(page, "shots.mp4")
    page.locator("#load-segments").set_input_files(files=[{
        "name": "short.json", "mimeType": "application/json",
        "buffer": json.dumps([{"start": "2", "end": "2.5", "voiceover": "Short."},
                              {"start": "4", "end": "5", "voiceover": "Longer."}]).encode(),
    }])  # fmt: skip
    bar = page.locator('.bar[data-index="0"]')
    box = bar.bounding_box()
    assert box["height"] >= 44 and box["width"] < 44  # a narrow bar, the fault's case
    # Its handles reach out past its edges, leaving its middle to move it by.
    hit = page.evaluate(
        """([x, y]) => { const e = document.elementFromPoint(x, y); return e && e.className; }""",
        [box["x"] - 8, box["y"] + box["height"] / 2],
    )
    assert hit == "handle left"
    right = page.locator('.bar[data-index="0"] .handle.right').bounding_box()
    assert right["width"] >= 20 and right["x"] + right["width"] > box["x"] + box["width"] + 10
    middle = page.evaluate(
        """([x, y]) => document.elementFromPoint(x, y).closest('.bar, .handle').className""",
        [box["x"] + box["width"] / 2, box["y"] + box["height"] / 2],
    )
    assert middle.startswith("bar")
    context.close()


NARRATED = ["Apples ripen slowly.", "Bananas fall.", "Cherries glow red."]


def test_the_whole_recap_is_previewed_in_order_with_its_narrations_and_captions(page):
    open_video(page, "shots.mp4")
    page.locator("#propose").click()
    for box, text in zip(page.locator(".segment .voiceover").all(), NARRATED, strict=True):
        box.fill(text)
    page.locator("#captions").select_option("bold")
    page.locator("#captions-case").select_option("upper")
    page.locator("#captions-position").select_option("upper")
    page.wait_for_function(
        "[...document.querySelectorAll('.segment .lengths')].every(l => /narration \\d/.test(l.textContent))"
    )  # measured, as they are a moment after typing
    seek(page, 5.0)
    # What the page shows at each frame from the click on.
    page.evaluate("""() => {
        window.seen = [];
        const v = document.querySelector('#player'), c = document.querySelector('#preview-caption');
        const look = () => {
            const box = c.getBoundingClientRect(), player = v.getBoundingClientRect();
            seen.push([document.querySelector('#status').textContent, v.currentTime, v.muted,
                       c.hidden ? '' : c.textContent, (box.top + box.bottom) / 2 - player.top,
                       player.height]);
            if (!document.querySelector('#status').textContent.startsWith('the preview is'))
                requestAnimationFrame(look);
        };
        requestAnimationFrame(look);
    }""")  # fmt: skip
    page.locator("#preview").click()
    page.locator("#status", has_text="the preview is over").wait_for(timeout=30_000)
    seen = page.evaluate("seen")
    stretches = [(0.0, CUTS[0]), CUTS, (CUTS[1], LENGTH)]
    order = []
    for status, at, muted, caption, middle, height in seen:
        if not status.startswith("previewing segment"):
            continue
        n = int(status.split()[2])
        assert status == f"previewing segment {n} of 3"
        if not order or order[-1] != n:
            order.append(n)
        a, b = stretches[n - 1]
        assert a - 0.01 <= at <= b + 0.01, (status, at)
        assert muted
        if caption:
            # Its own narration's words, in capitals, in the picture's upper part.
            assert set(caption.split()) <= set(NARRATED[n - 1].upper().split()), (n, caption)
            assert middle < height / 2
    assert order == [1, 2, 3]
    shown = {int(s.split()[2]) for s, *_, c, _, _ in seen if c and s.startswith("previewing")}
    assert shown == {1, 2, 3}
    # Over: the player paused and given back as it was, its sound on.
    player = page.evaluate("(v => [v.paused, v.currentTime, v.muted])(document.querySelector('#player'))")  # fmt: skip
    assert player == [True, pytest.approx(5.0, abs=0.01), False]
    assert page.locator("#preview-caption").is_hidden()


def test_a_failed_render_leaves_render_ready_for_another_try(browser, media, tmp_path):
    from test_jobs import free_port

    from montavo.studio import Studio

    # The video's address is checked only by fetching it, which the render alone does.
    with Studio(media, tmp_path / "out", port=0, web_sources="any") as studio:
        context, page = new_page(browser, studio, 1500, 950)
        page.locator("#url").fill(f"http://127.0.0.1:{free_port()}/video.mp4")
        page.locator("#open-url").click()
        add_segment(page, start="1", end="2", voiceover="Never fetched.")
        render = page.locator("#render")
        render.click()
        page.locator("#status", has_text="the render failed").wait_for(timeout=60_000)
        assert "could not be reached" in page.locator("#job-error").inner_text()
        assert render.is_enabled() and page.locator("#render-why").is_hidden()
        context.close()


# Every change of any live region's text, rewrites of the same text included: each may be read out.
HEARD = """() => {
    window.heard = [];
    const live = '[aria-live]:not([aria-live=off]), [role=status], [role=log], [role=alert], output';
    new MutationObserver((records) => {
        for (const r of records) {
            const node = r.target.nodeType === 1 ? r.target : r.target.parentElement;
            const region = node && node.closest(live);
            if (region) heard.push([region.id, region.textContent]);
        }
    }).observe(document.body, {subtree: true, childList: true, characterData: true});
}"""


def test_a_screen_reader_hears_a_render_by_stage_and_quarter_and_nothing_while_typing(page):
    open_video(page, "clip.mp4")
    seg = add_segment(page, start="1", end="2.5")
    page.evaluate(HEARD)
    # Typed with pauses, so that the project is saved between the keys.
    for word in ["Heard ", "at ", "each ", "stage."]:
        seg.locator(".voiceover").press_sequentially(word, delay=30)
        page.wait_for_timeout(700)
    wait_saved(page)
    assert page.evaluate("heard") == []
    page.locator("#render").click()
    page.locator("#progress-text", has_text="done 100 %").wait_for(timeout=180_000)
    page.locator("#status", has_text="the recap is ready").wait_for()
    heard = page.evaluate("heard")
    said = [text for region, text in heard if region == "progress-said"]
    assert {region for region, _ in heard} == {"status", "progress-said"}, heard
    # Each a new stage or a new quarter, in order: a handful, however many events came.
    parts = [(m[1], int(m[2])) for m in (re.fullmatch(r"(\w+) (\d+) %", s) for s in said) if m]
    assert len(parts) == len(said) and said[0] == "queued 0 %", said
    assert all(q in (0, 25, 50, 75, 100) for _, q in parts), said
    assert all(a != b and a[1] <= b[1] for a, b in zip(parts, parts[1:], strict=False)), said
    assert len(said) <= len({stage for stage, _ in parts}) + 4, said
    assert [text for region, text in heard if region == "status"][-1] == "the recap is ready"


def drawn_window(page) -> tuple[float, float, str]:
    """The window drawn over the player, from its left edge to its right in the source's
    pixels, and its label."""
    return page.evaluate("""() => {
        const v = document.querySelector('#player'), box = v.getBoundingClientRect();
        const scale = Math.min(box.width / v.videoWidth, box.height / v.videoHeight);
        const left = box.left + (box.width - v.videoWidth * scale) / 2;
        const w = document.querySelector('#crop-window'), r = w.getBoundingClientRect();
        return [(r.left - left) / scale, (r.right - left) / scale, w.textContent];
    }""")  # fmt: skip


def test_the_window_drawn_follows_each_shots_subject(browser, framing_source, tmp_path):  # noqa: F811
    from montavo.studio import Studio

    # The face at the left for a shot, then at the right: one segment over both.
    cut = SHOT / SOURCE_FPS
    auto = [{"start": "0", "end": str(2 * cut), "voiceover": "one two", "framing": "auto"}]
    with Studio(framing_source.parent, tmp_path / "out", port=0) as studio:
        context, page = new_page(browser, studio, 1500, 950)
        open_video(page, framing_source.name)
        page.locator("#load-segments").set_input_files(files=[{
            "name": "auto.json", "mimeType": "application/json",
            "buffer": json.dumps(auto).encode()}])  # fmt: skip
        crop = page.locator("#crop-window", has_text="auto")
        spans = []
        for at, subject in [(cut / 2, CENTRES[FACE_LEFT]), (1.5 * cut, CENTRES[FACE_RIGHT])]:
            seek(page, at)
            crop.wait_for(timeout=60_000)
            left, right, label = drawn_window(page)
            assert left - 1 <= subject <= right + 1, (at, left, right, label)
            assert "face" in label
            spans.append((left, right))
        assert abs(spans[0][0] - spans[1][0]) > W / 4  # moved with the subject
        page.locator(".segment .own-framing").select_option("centre")  # open: it has its own
        page.locator("#crop-window", has_text="centre").wait_for(timeout=30_000)
        left, right, _ = drawn_window(page)
        # The middle of the picture, as wide as a 9:16 window of its height.
        assert (left + right) / 2 == pytest.approx(W / 2, abs=3)
        assert right - left == pytest.approx(H * 9 / 16, abs=3)
        context.close()


# How the page's modules are served


def imported(script: str) -> set[str]:
    """The modules a module names in its static imports and re-exports."""
    return set(re.findall(r'^(?:import|export)\b[^;]*?["\']\./([\w-]+\.js)["\'];', script, re.M))


def test_every_module_the_page_imports_is_preloaded_with_it(studio):
    html = requests.get(studio.origin + "/", timeout=10).text
    entry = re.findall(r'<script type="module" src="/static/([\w-]+\.js)">', html)
    preloaded = re.findall(r'<link rel="modulepreload" href="/static/([\w-]+\.js)">', html)
    assert entry == ["studio.js"] and len(preloaded) == len(set(preloaded))
    # Every module reached from the page's, each served as a script and revalidated.
    reached, todo = set(), ["studio.js"]
    while todo:
        name = todo.pop()
        answer = requests.get(f"{studio.origin}/static/{name}", timeout=10)
        assert answer.status_code == 200, name
        assert answer.headers["content-type"].startswith("text/javascript"), name
        assert answer.headers["cache-control"] == "no-cache", name
        reached.add(name)
        todo += imported(answer.text) - reached
    # Each found by the first request, none of them a round after the one importing it.
    assert set(preloaded) == reached - {"studio.js"}


def test_an_edited_module_is_sent_again_not_answered_from_the_old_tag(
    studio, tmp_path, monkeypatch
):
    from montavo.studio import files

    static = tmp_path / "static"
    shutil.copytree(files.STATIC, static)
    monkeypatch.setattr(files, "STATIC", static)
    url = studio.origin + "/static/times.js"
    tag = requests.get(url, timeout=10).headers["etag"]
    assert requests.get(url, headers={"if-none-match": tag}, timeout=10).status_code == 304
    edited = (static / "times.js").read_text() + "// edited\n"
    (static / "times.js").write_text(edited)
    again = requests.get(url, headers={"if-none-match": tag}, timeout=10)
    assert (again.status_code, again.text) == (200, edited)
    assert again.headers["etag"] != tag
