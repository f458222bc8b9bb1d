"""Every ffmpeg and ffprobe command line the engine runs, made here and nowhere else: the limits
each input is read under, the encoders, and the filter graph of every run that has one, which
goes by file so that no graph meets the kernel's limit on one argument (128 KiB on Linux).

A source input is limited to local files and the media demuxers (``INPUT_FORMATS``): it passed
the one media check (``media.probe``), and the limits hold whatever that check said. The
engine's own files (its premix, its parts, its concat list) are limited to what they are.
"""

from __future__ import annotations

import itertools
from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path

from .. import _engine

INPUT_FORMATS: str = _engine.INPUT_FORMATS

# The AAC encoder runs on ffmpeg's main thread with the filters: its fast coder keeps it from
# holding the picture back.
SOUND = ["-c:a", "aac", "-aac_coder", "fast", "-b:a", "160k", "-ar", "48000", "-ac", "2"]
# Every part with the same parameters, and the result in parts or in one pass on one time
# scale that puts each frame on its exact tick, so parts join by stream copy with each frame
# where it belongs and the two ways give the same timestamps.


def timescale(fps: float) -> str:
    """The smallest time scale of at least 10000 ticks a second (as the muxer would choose)
    on which every frame at ``fps`` falls on a tick: a multiple of the rate's numerator
    (90000 is none for 60000/1001, whose frames then drifted a tick at joins)."""
    from fractions import Fraction

    num = Fraction(fps).limit_denominator(1001).numerator
    return str(num * max(1, -(-10000 // num)))


ALIGN_RATE = 16000  # the rate the aligner hears at: speech needs no more

# Graph files' names: unique in a working folder, whichever thread builds the run.
_NAMES = itertools.count(1)

GraphValue = tuple[list[tuple[list[str], str]], str]  # ([(input options, file)], text)


def media_input(file: str | Path, options: Sequence[str] = ()) -> list[str]:
    """One input of a media file that passed the media check."""
    return ["-protocol_whitelist", "file", "-format_whitelist", INPUT_FORMATS, *options,
            "-i", str(file)]  # fmt: skip


def own_input(file: str | Path, formats: str, options: Sequence[str] = ()) -> list[str]:
    """One input of a file the engine wrote itself, read only as what it is."""
    return ["-protocol_whitelist", "file", "-format_whitelist", formats, *options,
            "-i", str(file)]  # fmt: skip


def _frames_as_made(ticks: str) -> list[str]:
    """The graph's frames written as they are, on ``ticks``: left to itself ffmpeg made a part
    a frame longer where a timestamp fell a hair off the frame rate."""
    return ["-fps_mode", "passthrough", *(["-video_track_timescale", ticks] if ticks else [])]


@dataclass(frozen=True)
class Run:
    """One ffmpeg run: its argument vector and, where it has one, its filter graph and the file
    the graph is read from (``write`` puts it there)."""

    argv: list[str]
    graph: str | None = None
    graph_file: Path | None = None

    def write(self) -> list[str]:
        """The argument vector, its graph file written first."""
        if self.graph is not None and self.graph_file is not None:
            self.graph_file.parent.mkdir(parents=True, exist_ok=True)
            self.graph_file.write_text(self.graph, encoding="utf-8")
        return self.argv


@dataclass
class Commands:
    """The builder: ``ffmpeg`` and ``ffprobe`` as the options name them, and the working
    folder their graph files are written in."""

    ffmpeg: str = "ffmpeg"
    ffprobe: str = "ffprobe"
    work: Path = Path(".")

    def _head(self, loglevel: str = "error", progress: bool = False) -> list[str]:
        argv = [self.ffmpeg, "-nostdin", "-hide_banner", "-y"]
        if progress:
            argv += ["-progress", "pipe:1", "-nostats"]
        return [*argv, "-loglevel", loglevel]

    def _graph(self, name: str, graph: str, option: str = "-filter_complex_script") -> tuple:
        path = self.work / "graphs" / f"{next(_NAMES):05d}-{name}.txt"
        return [option, str(path)], graph, path

    def _run(self, before: list[str], name: str, graph: str, after: list[str],
             option: str = "-filter_complex_script") -> Run:  # fmt: skip
        args, text, path = self._graph(name, graph, option)
        return Run([*before, *args, *after], text, path)

    @staticmethod
    def _inputs(graph: GraphValue) -> list[str]:
        return [a for options, file in graph[0] for a in media_input(file, options)]

    # The recap

    def main(self, graph: GraphValue, encoder: tuple[str, list[str]], output: Path,
             premix: Path | None = None, level: str = "", ticks: str = "") -> Run:  # fmt: skip
        """The whole recap in one pass: the graph's picture and its mix, or with ``premix``
        the mix made before, brought to its level by the ``level`` filters."""
        before = [*self._head(progress=True), *self._inputs(graph)]
        text = graph[1]
        if premix is not None:
            before += own_input(premix, "wav")
            text += f";[{len(graph[0])}:a]{level}[aout]"
        after = [
            "-map",
            "[vout]",
            "-map",
            "[aout]",
            "-c:v",
            encoder[0],
            *encoder[1],
            *SOUND,
            *_frames_as_made(ticks),
            "-movflags",
            "+faststart",
            "-f",
            "mp4",
            str(output),
        ]
        return self._run(before, "main", text, after)

    def premix(self, mix: GraphValue, output: Path) -> Run:
        """The mix alone, before its level, as floats: nothing of it clips or rounds yet."""
        before = [*self._head(progress=True), *self._inputs(mix)]
        after = ["-map", "[aout]", "-c:a", "pcm_f32le", "-f", "wav", str(output)]
        return self._run(before, "premix", mix[1], after)

    def measure(self, premix: Path, level: str) -> Run:
        """The premix at a level, measured: ebur128 prints its summary at the info level."""
        before = [*self._head("info", progress=True), *own_input(premix, "wav")]
        return self._run(before, "measure", f"[0:a]{level}[aout]",
                         ["-map", "[aout]", "-f", "null", "-"])  # fmt: skip

    def loudness(self, inputs: Sequence[tuple[list[str], str | Path]]) -> Run:
        """The integrated loudness of media inputs (each passed the media check) heard one
        after another: the music, the source's stretches, the narrations."""
        before = self._head("info")
        for options, file in inputs:
            before += media_input(file, ["-vn", *options])
        n = len(inputs)
        text = "".join(f"[{k}:a]aresample=48000,aformat=sample_fmts=fltp:channel_layouts="
                       f"stereo[l{k}];" for k in range(n))  # fmt: skip
        text += "".join(f"[l{k}]" for k in range(n))
        text += f"concat=n={n}:v=0:a=1,ebur128[aout]"
        return self._run(before, "loudness", text, ["-map", "[aout]", "-f", "null", "-"])

    def sound(self, output: Path, mix: GraphValue | None = None, premix: Path | None = None,
              level: str = "") -> Run:  # fmt: skip
        """The recap's sound alone: its mix, or the premix at its level."""
        if premix is not None:
            before = [*self._head(progress=True), *own_input(premix, "wav")]
            text = f"[0:a]{level}[aout]"
        else:
            assert mix is not None
            before, text = [*self._head(progress=True), *self._inputs(mix)], mix[1]
        return self._run(before, "sound", text,
                         ["-map", "[aout]", *SOUND, "-f", "mp4", str(output)])  # fmt: skip

    def part(self, graph: GraphValue, encoder: tuple[str, list[str]], threads: int,
             output: Path, ticks: str = "90000") -> Run:  # fmt: skip
        """One segment's picture alone."""
        before = [*self._head(progress=True), *self._inputs(graph)]
        after = [
            "-map",
            "[vout]",
            "-c:v",
            encoder[0],
            *encoder[1],
            "-threads",
            str(threads),
            "-an",
            *_frames_as_made(ticks),
            "-f",
            "mp4",
            str(output),
        ]
        return self._run(before, "part", graph[1], after)

    def join(self, listed: Path, sound: Path, output: Path) -> Run:
        """The parts joined by stream copy from their concat list, with the sound beside them."""
        return Run([*self._head(progress=True),
                    *own_input(listed, "concat,mov,mp4", ["-f", "concat", "-safe", "0"]),
                    *own_input(sound, "mov,mp4"),
                    "-map", "0:v", "-map", "1:a", "-c", "copy", "-movflags", "+faststart",
                    "-f", "mp4", str(output)])  # fmt: skip

    # Single frames, analysis and facts

    def frame(self, video: Path, at: float, graph: str, dest: Path) -> Run:
        """One framed frame as a JPEG: the cover, or the studio's still."""
        before = [*self._head(), *media_input(video, ["-ss", f"{at:.6f}"]), "-frames:v", "1"]
        after = ["-map", "[vout]", "-q:v", "3", "-f", "image2", "-c:v", "mjpeg", str(dest)]
        return self._run(before, "frame", graph, after)

    def analysis(self, video: Path, options: Sequence[str], graph: str) -> Run:
        """A stretch decoded small and gray for ``--framing auto``, its samples on standard
        output. The scale runs in slices on a few threads, or it holds the decoder back."""
        before = [
            self.ffmpeg,
            "-nostdin",
            "-hide_banner",
            "-nostats",
            "-loglevel",
            "error",
            "-filter_threads",
            "4",
            *media_input(video, options),
            "-an",
            "-sn",
            "-dn",
        ]
        after = ["-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "gray", "pipe:1"]
        return self._run(before, "analysis", graph, after, option="-filter_script:v")

    def borders(self, video: Path, at: float) -> Run:
        """Two frames from ``at``, each looked at by cropdetect on its own; it prints what it
        finds at the info level."""
        before = [*self._head("info"), *media_input(video, ["-ss", f"{at:.6f}", "-an", "-sn",
                                                            "-dn"])]  # fmt: skip
        return Run(
            [
                *before,
                "-frames:v",
                "2",
                "-vf",
                "cropdetect=limit=24:round=2:reset=1:skip=0",
                "-f",
                "null",
                "-",
            ]
        )

    def decoded(self, audio: Path, rate: int = ALIGN_RATE) -> Run:
        """A narration as mono 16-bit samples on standard output, for the aligner."""
        return Run([self.ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "error",
                    *media_input(audio), "-map", "0:a:0", "-ac", "1", "-ar", str(rate),
                    "-f", "s16le", "-c:a", "pcm_s16le", "-"])  # fmt: skip

    def probe(self, path: Path) -> Run:
        """The one media check's question: what the file holds."""
        return Run([self.ffprobe, "-v", "error", "-protocol_whitelist", "file", "-show_entries",
                    "format=duration,format_name:stream=codec_type,avg_frame_rate,r_frame_rate,"
                    "duration,width,height", "-of", "json", str(path)])  # fmt: skip

    def hardware_test(self, encoder: str) -> Run:
        """One frame through the hardware encoder: only an attempt shows that it works."""
        return Run([self.ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi",
                    "-i", "color=black:s=256x256:r=1:d=1", "-frames:v", "1", "-c:v", encoder,
                    "-f", "null", "-"])  # fmt: skip

    def version(self) -> Run:
        return Run([self.ffmpeg, "-nostdin", "-hide_banner", "-version"])
