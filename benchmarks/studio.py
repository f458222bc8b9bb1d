"""The studio page's first load in headless Chromium (Debian's, driven by Playwright), with a
cold cache each time:
- bytes of the page itself: its HTML, scripts, styles and icon (the API's answers and the
  video are counted apart); goal < 300 KB;
- time to interactive: from the start of navigation until the page has its media list and
  voices and answers keys; goal < 500 ms;
- the timeline of a 60 s 1080p source (its thumbnails sprite and waveform peaks, made by
  ffmpeg), cold and cached;
- the stretches proposed for it (shot changes and silences), cold (goal < 5 s) and cached;
- the page's weight as it is sent, gzip-compressed: its HTML, script, styles and icon (goal
  < 40 KB);
- the timeline as the page first asks for it, /api/timeline then /api/proposals, of the 60 s
  1080p source cold (goal < 2 s), and the studio's peak memory for it (its own process, which
  runs nothing else, and the largest of the ffmpeg runs it starts);
- the preview's start: from a click on Preview to the first stretch playing, the player's
  `playing` and its narration's audio started (goal < 1 s).
"""

import gzip
import json
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

RUNS = 7
SHOT = 10  # seconds of each of the six shots


def make_source(path: Path) -> None:
    """60 s of 1080p at 30 fps in six shots of two kinds, the sound silent in every third."""
    looks = ["testsrc2=s=1920x1080:r=30", "smptehdbars=s=1920x1080:r=30"]
    args, video, sound = [], [], []
    for i in range(6):
        args += ["-f", "lavfi", "-i", f"{looks[i % 2]}:d={SHOT}"]
    for i in range(6):
        tone = f"sine=f={300 + 60 * i}:d={SHOT}" if i % 3 else f"anullsrc=r=44100:cl=mono:d={SHOT}"
        args += ["-f", "lavfi", "-i", tone]
    video = "".join(f"[{i}:v]" for i in range(6))
    sound = "".join(f"[{6 + i}:a]" for i in range(6))
    subprocess.run(
        ["ffmpeg", "-v", "error", "-y", *args, "-filter_complex",
         f"{video}concat=n=6:v=1:a=0,format=yuv420p[v];{sound}concat=n=6:v=0:a=1[a]",
         "-map", "[v]", "-map", "[a]", "-c:v", "libx264", "-preset", "veryfast", "-g", "60",
         "-c:a", "aac", str(path)],
        check=True,
    )  # fmt: skip


def timed(studio, path: str, body: dict) -> tuple[float, dict]:
    import requests

    started = time.perf_counter()
    answer = requests.post(
        studio.origin + path, data=json.dumps(body), timeout=600,
        headers={"content-type": "application/json", "origin": studio.origin,
                 "x-montavo-token": studio.token},
    )  # fmt: skip
    answer.raise_for_status()
    made = answer.json()
    if "thumbs" in made:  # the page shows the timeline once it has the sprite too
        requests.get(studio.origin + made["thumbs"]["url"], timeout=60).raise_for_status()
    return time.perf_counter() - started, made


def timeline_figures(tmp: Path) -> None:
    from montavo.studio import Studio

    media = tmp / "long"
    media.mkdir()
    make_source(media / "source.mp4")
    with Studio(media, tmp / "long-out", port=0) as studio:
        cold, made = timed(studio, "/api/timeline", {"source": "source.mp4"})
        cached, _ = timed(studio, "/api/timeline", {"source": "source.mp4"})
    # Asked first of a studio that has not read the file: the timeline's read makes both.
    with Studio(media, tmp / "long-out-proposals", port=0) as studio:
        cold_p, found = timed(studio, "/api/proposals", {"source": "source.mp4"})
        cached_p, _ = timed(studio, "/api/proposals", {"source": "source.mp4"})
    print("studio timeline of a 60 s 1080p source (six shots):")
    print(f"  thumbnails ({made['thumbs']['count']}) and waveform ({len(made['peaks'])} peaks):"
          f" cold {cold:.2f} s, cached {cached * 1000:.0f} ms")  # fmt: skip
    cuts, quiet = len(found["cuts"]), len(found["silences"])
    print(f"  proposed stretches ({cuts} shot changes, {quiet} silences): cold {cold_p:.2f} s"
          f" (goal < 5 s), cached {cached_p * 1000:.0f} ms")  # fmt: skip


def served_weight(studio) -> tuple[int, int]:
    """The page's bytes as sent, gzip-compressed, and as they are: the page and every file it
    names (its modules, styles and icon)."""
    import requests

    html = requests.get(studio.origin + "/", timeout=10).text
    named = re.findall(r'<(?:script|link)\b[^>]*\b(?:src|href)="(/static/[^"]+)"', html)
    sent, whole = 0, 0
    for path in ("/", *dict.fromkeys(named)):
        answer = requests.get(studio.origin + path, headers={"accept-encoding": "gzip"},
                              stream=True, timeout=10)  # fmt: skip
        answer.raise_for_status()
        raw = answer.raw.read(decode_content=False)
        sent += len(raw)
        whole += len(gzip.decompress(raw) if "content-encoding" in answer.headers else raw)
    return sent, whole


PREVIEW_RUNS = 7

# Each media element's first `playing` after it is told to play, and the last click on
# Preview, by the page's clock (the click seen first, before the page's own handler).
STARTED = """
    window.started = [];
    document.addEventListener("click", (e) => {
        if (e.target.id === "preview") window.clicked = performance.now();
    }, true);
    const play = HTMLMediaElement.prototype.play;
    HTMLMediaElement.prototype.play = function () {
        this.addEventListener("playing", () => started.push([this.tagName, performance.now()]),
                              {once: true});
        return play.call(this);
    };
"""


def preview_start(browser, studio) -> list[float]:
    """Seconds from a click on Preview to the first stretch playing, the player's `playing`
    and its narration's audio started, for each of PREVIEW_RUNS previews of one page; the
    narration typed and measured first, as a creator's is."""
    # The page's policy forbids eval, which the waits use.
    context = browser.new_context(bypass_csp=True)
    page = context.new_page()
    page.add_init_script(STARTED)
    page.goto(studio.origin + "/")
    page.wait_for_selector("body[data-ready='1']")
    page.select_option("#media", "clip.mp4")
    page.wait_for_function("document.querySelector('#player').readyState >= 2", timeout=30_000)
    page.locator("#add-segment").click()
    seg = page.locator(".segment").first
    seg.locator(".start").fill("0.5")
    seg.locator(".end").fill("3")
    seg.locator(".voiceover").fill("The first stretch, narrated over the picture.")
    page.keyboard.press("Escape")
    # Measured ("narration 2.31 s"), not still being measured.
    page.wait_for_function("/narration \\d/.test(document.querySelector('.segment .lengths')"
                           ".textContent)", timeout=30_000)  # fmt: skip
    starts = []
    for _ in range(PREVIEW_RUNS):
        page.evaluate("started.length = 0")
        page.locator("#preview").click()
        page.wait_for_function("['VIDEO', 'AUDIO'].every((t) => started.some((s) => s[0] === t))",
                               timeout=30_000)  # fmt: skip
        starts.append(page.evaluate("Math.max(...started.map((s) => s[1])) - clicked") / 1000)
        page.keyboard.press("Escape")
        page.locator("#status", has_text="the preview is stopped").wait_for(timeout=10_000)
    context.close()
    return starts


def cold_timeline(media: Path, out: Path) -> None:
    """The page's first two requests for a video no one has opened, in a process of its own,
    so that its peak memory is the studio's."""
    from montavo.studio import Studio

    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    with Studio(media, out, port=0) as studio:
        first, _ = timed(studio, "/api/timeline", {"source": "source.mp4"})
        second, _ = timed(studio, "/api/proposals", {"source": "source.mp4"})
    own = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    runs = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    print(f"  the page's timeline, cold (/api/timeline {first:.2f} s, then /api/proposals "
          f"{second:.2f} s): {first + second:.2f} s  (goal < 2 s)")  # fmt: skip
    print(f"  peak memory: the studio {own / 1024:.0f} MB (at the start {before / 1024:.0f} MB),"
          f" the largest process it started (ffmpeg, job workers) {runs / 1024:.0f} MB"
          )  # fmt: skip


def main() -> None:
    if sys.argv[1:2] == ["--cold-timeline"]:
        cold_timeline(Path(sys.argv[2]), Path(sys.argv[3]))
        return
    from playwright.sync_api import sync_playwright

    from montavo.studio import Studio

    chromium = shutil.which("chromium")
    if chromium is None:
        sys.exit("studio benchmark: chromium is not installed (make test installs it)")
    with tempfile.TemporaryDirectory() as tmp:
        media = Path(tmp) / "media"
        media.mkdir()
        subprocess.run(
            ["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30",
             "-t", "4", "-c:v", "libx264", "-pix_fmt", "yuv420p", str(media / "clip.mp4")],
            check=True,
        )  # fmt: skip
        with Studio(media, Path(tmp) / "out", port=0) as studio, sync_playwright() as p:
            browser = p.chromium.launch(executable_path=chromium, headless=True)
            page_bytes, api_bytes, ready, interactive = [], [], [], []
            for _ in range(RUNS):
                context = browser.new_context()
                page = context.new_page()
                sizes: dict[str, list[int]] = {"page": [], "api": []}

                def counted(response, sizes=sizes) -> None:
                    path = response.url.split(studio.origin, 1)[-1]
                    kind = "api" if path.startswith(("/api/", "/media/")) else "page"
                    sizes[kind].append(len(response.body()))

                page.on("response", counted)
                page.goto(studio.origin + "/")
                page.wait_for_selector("body[data-ready='1']")
                timing = page.evaluate(
                    "() => [performance.getEntriesByName('studio-ready')[0].startTime,"
                    " performance.getEntriesByType('navigation')[0].domInteractive]"
                )
                ready.append(timing[0])
                interactive.append(timing[1])
                page_bytes.append(sum(sizes["page"]))
                api_bytes.append(sum(sizes["api"]))
                context.close()
            starts = preview_start(browser, studio)
            browser.close()
            sent, whole = served_weight(studio)
    print(f"studio first load ({RUNS} cold loads, median):")
    print(f"  page bytes (HTML, scripts, styles, icon): {statistics.median(page_bytes) / 1024:.1f}"
          " KB  (goal < 300 KB)")  # fmt: skip
    print(
        f"  API answers at start (media list, voices, jobs): "
        f"{statistics.median(api_bytes) / 1024:.1f} KB"
    )
    print(f"  page weight as sent (gzip): {sent / 1024:.1f} KB of {whole / 1024:.1f} KB"
          "  (goal < 40 KB)")  # fmt: skip
    print(f"  DOM interactive: {statistics.median(interactive):.0f} ms")
    print(f"  time to interactive (media, voices and keys ready): {statistics.median(ready):.0f}"
          f" ms, slowest {max(ready):.0f} ms  (goal < 500 ms)")  # fmt: skip
    print(f"  preview start (click to the first stretch playing, picture and narration;"
          f" {PREVIEW_RUNS} runs): median {statistics.median(starts) * 1000:.0f} ms, first"
          f" {starts[0] * 1000:.0f} ms, slowest {max(starts) * 1000:.0f} ms  (goal < 1000 ms)"
          )  # fmt: skip
    with tempfile.TemporaryDirectory() as tmp:
        timeline_figures(Path(tmp))
    with tempfile.TemporaryDirectory() as tmp:
        media = Path(tmp) / "media"
        media.mkdir()
        make_source(media / "source.mp4")  # here: its encoding is no process of the studio's
        subprocess.run([sys.executable, __file__, "--cold-timeline", str(media),
                        str(Path(tmp) / "out")], check=True, timeout=1200)  # fmt: skip


if __name__ == "__main__":
    main()
