"""What --framing auto's analysis costs beside the render it frames, on a generated 60 s
1920x1080 30 fps source (libx264, a keyframe every 2 s, a sine for sound): a test pattern with
the astronaut of scikit-image's test pictures over it, at the left or the right, and a cut
every 5 s (the face moves and the picture brightens or dims).

- analysis: montavo.engine.find_subjects() over the whole source as one stretch (decoding it
  small and gray, the scene detection, the faces, motion and saliency), best of 2;
- borders: the black-border detection (cropdetect at nine moments), uncached, best of 2; it
  runs while the narration is spoken, so it is said apart;
- render: the render stage of montavo.recap() with --framing auto, one 60 s segment, from its
  first render progress record to its end (the narration cached by a run before);
- the whole recap with auto beside the same recap with centre.

Goal: analysis / render <= 0.3. Nothing here passes or fails.
"""

import os
import subprocess
import tempfile
import time
from pathlib import Path

import montavo
from montavo.engine import find_subjects, probe, probed
from montavo.engine.borders import _detect
from montavo.engine.framing import _found

SECONDS = 60
GOAL = 0.3  # analysis / render, at most
SEGMENTS = [{"start": "0", "end": str(SECONDS), "voiceover": "The hero walks on."}]


def make_source(path: Path, work: Path) -> None:
    from skimage import data

    face = work / "astronaut.ppm"
    image = data.astronaut()
    face.write_bytes(b"P6 512 512 255\n" + image.tobytes())
    shot = "lt(mod(t,10),5)"
    graph = (f"[0:v]eq=brightness='if({shot},0,0.25)':eval=frame[bg];[1:v]scale=-1:600[a];"
             f"[bg][a]overlay=x='if({shot},200,1120)':y=240:shortest=1[v]")  # fmt: skip
    subprocess.run(
        ["ffmpeg", "-nostdin", "-y", "-loglevel", "error",
         "-f", "lavfi", "-i", f"testsrc2=size=1920x1080:rate=30:duration={SECONDS}",
         "-loop", "1", "-framerate", "30", "-i", str(face),
         "-f", "lavfi", "-i", f"sine=frequency=440:sample_rate=48000:duration={SECONDS}",
         "-filter_complex", graph, "-map", "[v]", "-map", "2:a",
         "-c:v", "libx264", "-preset", "superfast", "-g", "60", "-pix_fmt", "yuv420p",
         "-c:a", "aac", "-t", str(SECONDS), str(path)],
        check=True,
    )  # fmt: skip


def recap(source: Path, out: Path, cache: Path, framing: str) -> tuple[float, float]:
    """The whole recap's seconds and its render stage's."""
    began: list[float] = []

    def progress(record: dict) -> None:
        if record["stage"] == "render" and not began:
            began.append(time.perf_counter())

    start = time.perf_counter()
    montavo.recap(source, SEGMENTS, out=out, on_progress=progress, cache_dir=cache,
                  framing=framing, cover=False)  # fmt: skip
    end = time.perf_counter()
    return end - start, end - began[0]


def main() -> None:
    print(__doc__.strip())
    print(f"load average at the start {' '.join(f'{x:.1f}' for x in os.getloadavg())} "
          f"({os.cpu_count()} CPUs)")  # fmt: skip
    with tempfile.TemporaryDirectory(prefix="montavo-bench-") as tmp:
        root = Path(tmp)
        source = root / "source.mp4"
        make_source(source, root)
        video = probed(source, probe(source))
        cache = root / "cache"
        recap(source, root / "warm", cache, "centre")  # speaks the narration once
        found, analysis, borders = [], [], []
        for _ in range(2):
            _found.clear()  # each analysis reads the source: none is taken from a run before
            start = time.perf_counter()
            found = find_subjects(video, [(0.0, float(SECONDS))], root)[0]
            analysis.append(time.perf_counter() - start)
            start = time.perf_counter()
            _detect(video, root, "ffmpeg")
            borders.append(time.perf_counter() - start)
        _found.clear()
        auto_total, render = recap(source, root / "auto", cache, "auto")
        centre_total, centre_render = recap(source, root / "centre", cache, "centre")
    faces = sum(1 for _, _, by in found if by == "face")
    print()
    print(f"shots found                {len(found):8d}   ({faces} with a face; 12 made)")
    print(f"analysis                   {min(analysis):8.2f} s")
    print(f"borders                    {min(borders):8.2f} s")
    print(f"render (auto)              {render:8.2f} s")
    print(f"render (centre)            {centre_render:8.2f} s")
    print(f"recap with auto            {auto_total:8.2f} s")
    print(f"recap with centre          {centre_total:8.2f} s")
    ratio = min(analysis) / render
    met = "goal met" if ratio <= GOAL else "goal NOT met"
    print(f"analysis / render          {ratio:8.2f}   (goal <= {GOAL}: {met})")


if __name__ == "__main__":
    main()
