"""The studio page's first load in headless Chromium (Debian's, driven by Playwright), with a
cold cache each time:
- bytes of the page itself: its HTML, scripts, styles and icon (the API's answers and the
  video are counted apart); goal < 300 KB;
- time to interactive: from the start of navigation until the page has its media list and
  voices and answers keys; goal < 1 s.
"""

import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

RUNS = 7


def main() -> None:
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
            browser.close()
    print(f"studio first load ({RUNS} cold loads, median):")
    print(f"  page bytes (HTML, scripts, styles, icon): {statistics.median(page_bytes) / 1024:.1f}"
          " KB  (goal < 300 KB)")  # fmt: skip
    print(
        f"  API answers at start (media list, voices, jobs): "
        f"{statistics.median(api_bytes) / 1024:.1f} KB"
    )
    print(f"  DOM interactive: {statistics.median(interactive):.0f} ms")
    print(f"  time to interactive (media, voices and keys ready): {statistics.median(ready):.0f}"
          f" ms, slowest {max(ready):.0f} ms  (goal < 1000 ms)")  # fmt: skip


if __name__ == "__main__":
    main()
