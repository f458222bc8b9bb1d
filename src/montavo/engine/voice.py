"""The narrations spoken and measured, with when each word is spoken: by the bundled voice in
this process (which says), by a speech service (which may say), or else found by aligning the
audio with the same text spoken by the bundled voice."""

from __future__ import annotations

import logging
import os
import threading
from collections.abc import Sequence
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from .. import _engine
from ..errors import InputError, SpeechError
from ..options import RecapOptions
from .commands import ALIGN_RATE, Commands
from .media import measure
from .report import Reporter

log = logging.getLogger("montavo")

WordStarts = list[tuple[int, float]]  # (a word's first character, seconds into its narration)


@dataclass
class Narration:
    audio: list[Path]
    lengths: list[float]
    words: list[WordStarts | None]  # each narration's word starts, where known


def narrate_all(texts: list[str], voices: list[str], own_voice: Sequence[bool],
                opts: RecapOptions, work: Path, report: Reporter, speech_key: str | None,
                ) -> Narration:  # fmt: skip
    """Every narration spoken and measured, with its word starts (only aligned when there are
    captions to time)."""
    if opts.speech_api is None:
        return Narration(*speak_here(texts, voices, work, report, opts.voices_dir))
    audio = narrate(
        texts, voices=voices, api=opts.speech_api, protocol=opts.speech_protocol,
        key=speech_key, work=work, cache_dir=opts.cache_dir, use_cache=opts.use_cache,
        max_parallel=opts.max_parallel, report=report, own_voice=own_voice,
    )  # fmt: skip
    from ..narration import words_of

    lengths = measure(audio, opts.ffprobe)
    words = [words_of(a) for a in audio]
    if opts.captions is not None:
        words = aligned(audio, texts, voices, words, opts.ffmpeg)
    return Narration(audio, lengths, words)


def set_up(voices: Sequence[str], opts: RecapOptions) -> None:
    """What the narration needs before it speaks, made ready beside the source's fetch and
    probe: each natural voice's model loaded, or the speech client imported. Nothing is spoken
    or asked for, so a source the probe refuses costs no narration; what fails here fails again,
    and is said, when the narration is spoken."""
    try:
        if opts.speech_api is not None:
            from .. import narration  # noqa: F401

            return
        from .. import voices as store

        known = {name for pair in _engine.voices() for name in pair}
        for name in sorted(set(voices) - known):
            model = store.find(name, opts.voices_dir)
            if model is None:
                continue
            from . import kokoro, piper

            (kokoro if model.format == store.KOKORO else piper).speaker(model)
    except Exception as exc:  # noqa: BLE001
        log.debug("the narration's set-up beside the probe failed: %s", exc)


def spoken(text: str) -> str:
    """The narration as a voice reads it: emoji and pictographs are shown, never said. Each
    becomes a space, so every other character keeps its place (word starts are indices)."""
    for a, b in _engine.emoji_spans(text):
        text = text[:a] + " " * (b - a) + text[b:]
    return text


def check_bundled_voices(
    voices: Sequence[str],
    segments: Sequence[dict],
    voices_dir: str | os.PathLike[str] | None = None,
) -> None:
    """Each voice is espeak-ng's or a natural voice installed here (which needs the voices
    extra)."""
    from .. import voices as store

    known = {name for pair in _engine.voices() for name in pair}
    models = store.names(voices_dir) if set(voices) - known else set()
    for n, (voice, seg) in enumerate(zip(voices, segments, strict=True), 1):
        # The segment is at fault only when the voice is its own.
        where = n if "voice" in seg else None
        if voice in known:
            continue
        if voice not in models:
            raise InputError(f"unknown voice {voice!r} (see `montavo voices list`)", where)
        if not store.can_speak():
            raise InputError(store.NEEDS, where)


def check_scripts(voices: Sequence[str], texts: Sequence[str], segments: Sequence[dict],
                  voices_dir: str | os.PathLike[str] | None, unreadable: str,
                  report: Reporter | None = None) -> None:  # fmt: skip
    """A narration in a script its voice cannot read is refused, naming a voice that can;
    with ``unreadable="speak"`` a segment with its own caption is spoken anyway, with a
    warning (its caption shows what the voice does not say)."""
    from .. import voices as store
    from . import scripts

    known = {name for pair in _engine.voices() for name in pair}
    candidates: list[tuple[str, str, bool]] | None = None
    for n, (voice, text, seg) in enumerate(zip(voices, texts, segments, strict=True), 1):
        model = None if voice in known else store.find(voice, voices_dir)
        if model is None and voice not in known:
            continue  # refused as unknown already
        reads = voice if model is None else model.espeak_voice
        unread = scripts.unreadable(spoken(text), reads, model is None)
        if not unread:
            continue
        what = unread[0]
        said = f"the voice {voice} cannot read {what.script} ({what.sample[:24]!r})"
        if unreadable == "speak" and seg.get("caption"):
            if report is not None:
                report.warn(f"segment {n}: {said}: it is spoken as the voice reads it, under "
                            "the segment's own caption", "narrate")  # fmt: skip
            continue
        if candidates is None:
            natural = store.installed(voices_dir) if store.can_speak() else []
            candidates = [(v.name, v.espeak_voice, False) for v in natural]
            candidates += scripts.bundled_candidates()
        able = scripts.reader(spoken(text), candidates)
        going_on = (
            'give the segment its own "caption" and choose --unreadable speak'
            if not seg.get("caption")
            else "choose --unreadable speak"
        )
        if able:
            raise InputError(f"{said}; the voice {able} can (set the segment's \"voice\"), "
                             f"or {going_on}", n)  # fmt: skip
        raise InputError(f"{said}, nor can any voice installed here; {going_on} to go on", n)


def speak_here(texts: Sequence[str], voices: Sequence[str], work: Path, report: Reporter,
               voices_dir: str | os.PathLike[str] | None = None,
               ) -> tuple[list[Path], list[float], list[WordStarts | None]]:  # fmt: skip
    """The narrations spoken in this process, by the bundled voice or a natural voice
    installed here: no service, no cache (both speak faster than real time), and each word's
    start from the voice itself. Each WAV keeps its voice's own rate."""
    import wave

    from .. import voices as store

    known = {name for pair in _engine.voices() for name in pair}
    lacking: dict[str, set[str]] = {v: set() for v in voices if v not in known}
    report({"stage": "narrate", "segment": 0, "segments": len(texts), "fraction": 0.0})

    def one(n: int, text: str, voice: str) -> tuple[Path, float, WordStarts]:
        model = None if voice in known else store.find(voice, voices_dir)
        if model is None:
            pcm, rate, starts = _engine.speak(text, voice)
        else:
            pcm, rate, starts = _speak_model(model, text, n, lacking[voice])
        if not pcm:
            raise SpeechError(f"the voice {voice} made no sound of the narration", n)
        path = work / f"voice_{n}.wav"
        with wave.open(str(path), "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(rate)
            w.writeframes(pcm)
        return path, len(pcm) / 2 / rate, list(starts)

    # A model's runs leave the interpreter free and share one session: narrations spoken at
    # once take turns only in espeak-ng, which reads their phonemes in milliseconds.
    at_once = min(4, len(texts), os.cpu_count() or 1) if lacking else 1
    made: list[tuple[Path, float, WordStarts]] = []
    with ThreadPoolExecutor(max_workers=max(1, at_once)) as pool:
        jobs = [pool.submit(one, n, t, v)
                for n, (t, v) in enumerate(zip(texts, voices, strict=True), 1)]  # fmt: skip
        try:
            for n, job in enumerate(jobs, 1):
                made.append(job.result())
                report({"stage": "narrate", "segment": n, "segments": len(texts),
                        "fraction": n / len(texts)})  # fmt: skip
        except BaseException:
            for job in jobs:
                job.cancel()
            raise
    files = [m[0] for m in made]
    lengths = [m[1] for m in made]
    words: list[WordStarts | None] = [m[2] for m in made]
    for voice, phonemes in lacking.items():
        if phonemes:
            report.warn(f"the voice {voice} has no sound for the phonemes "
                        f"{' '.join(sorted(phonemes))}: they were left out", "narrate")  # fmt: skip
    return files, lengths, words


def _speak_model(model: Any, text: str, n: int, lacking: set[str]
                 ) -> tuple[bytes, int, WordStarts]:  # fmt: skip
    from ..voices import KOKORO

    try:
        from . import kokoro, piper
    except ImportError:
        from ..voices import NEEDS

        raise SpeechError(NEEDS, n) from None
    if model.format == KOKORO:
        pcm, rate, starts, skipped = kokoro.speaker(model).speak(text, model.style)
    else:
        pcm, rate, starts, skipped = piper.speaker(model).speak(text)
    lacking |= skipped
    if starts is None and pcm:
        # The words could not be placed from the phonemes: found by aligning the audio with
        # the bundled voice reading the same text, whose word starts are known.
        reference, ref_rate, ref_starts = _engine.speak(text, model.espeak_voice)
        times = _engine.align(pcm, rate, reference, ref_rate, [t for _, t in ref_starts])
        starts = [(i, t) for (i, _), t in zip(ref_starts, times, strict=True)]
    return pcm, rate, starts or []


def aligned(audio: Sequence[Path], texts: Sequence[str], voices: Sequence[str],
             words: Sequence[WordStarts | None],
             ffmpeg: str) -> list[WordStarts | None]:  # fmt: skip
    """Word starts for the narrations that came without them, found by aligning each (already
    probed) file with the same text spoken by the bundled voice, whose word starts are known.
    A voice of another service is no espeak-ng voice: its text is read in American English."""
    known = {name for pair in _engine.voices() for name in pair}

    def one(k: int) -> WordStarts | None:
        if words[k] is not None:
            return words[k]
        reference, rate, starts = _engine.speak(texts[k], voices[k] if voices[k] in known
                                                else "en-us")  # fmt: skip
        status, pcm, err, _ = _engine.run(Commands(ffmpeg).decoded(audio[k]).argv, timeout=300)
        if status != 0 or not pcm or not starts or not reference:
            log.debug("narration %d not aligned: %s", k + 1, err.strip()[-200:])
            return None
        times = _engine.align(pcm, ALIGN_RATE, reference, rate, [t for _, t in starts])
        return [(i, t) for (i, _), t in zip(starts, times, strict=True)]

    with ThreadPoolExecutor(max_workers=min(4, os.cpu_count() or 1)) as pool:
        return list(pool.map(one, range(len(audio))))


def narrate(
    texts: list[str],
    *,
    voices: list[str],
    api: str,
    protocol: str,
    key: str | None,
    work: Path,
    cache_dir: str | os.PathLike[str] | None,
    use_cache: bool,
    max_parallel: int,
    report: Reporter,
    service: str | None = None,
    own_voice: Sequence[bool] = (),
) -> list[Path]:
    """Every narration spoken, each voice's at once; the files in segment order.
    ``own_voice`` says which segments carry a voice of their own."""
    from .. import narration

    cache = None
    if use_cache:
        cache = Path(cache_dir) if cache_dir is not None else narration.default_cache_dir()
    done = 0

    def on_done(index: int, cached: bool) -> None:
        nonlocal done
        done += 1
        report({"stage": "narrate", "segment": done, "segments": len(texts),
                "fraction": done / len(texts)})  # fmt: skip

    report({"stage": "narrate", "segment": 0, "segments": len(texts), "fraction": 0.0})
    files: list[Path | None] = [None] * len(texts)
    cancel = threading.Event()
    try:
        for k, voice in enumerate(dict.fromkeys(voices)):
            which = [i for i, v in enumerate(voices) if v == voice]
            spoken = narration.speak_all(
                [texts[i] for i in which],
                voice=voice,
                api=api,
                protocol=protocol,
                workdir=work / f"voice-{k}",
                cache_dir=cache,
                max_parallel=max_parallel,
                api_key=key,
                on_done=on_done,
                cancel=cancel,
                service=service,
            )
            for i, path in zip(which, spoken, strict=True):
                files[i] = path
    except SpeechError as exc:
        if exc.segment is None:
            raise
        # The client numbers the texts it was given; the creator numbers segments.
        which = [i for i, v in enumerate(voices) if v == voice]
        n = which[exc.segment - 1] + 1
        if not exc.transient and not (own_voice and own_voice[n - 1]):
            # A refusal of the voice everyone shares is no fault of the segment that met it.
            check = work / "voice-check"
            if _refuses_voice(api, protocol, key, voice, check):
                raise SpeechError(exc.reason, transient=False) from None
        raise SpeechError(exc.reason, n, transient=exc.transient) from None
    finally:
        cancel.set()
    return [f for f in files if f is not None]


def _refuses_voice(api: str, protocol: str, key: str | None, voice: str, work: Path) -> bool:
    """Whether the service refuses ``voice`` whatever it is asked to say."""
    from .. import narration

    try:
        narration.speak_all(["Hello."], voice=voice, api=api, protocol=protocol, workdir=work,
                            max_parallel=1, retries=0, api_key=key)  # fmt: skip
    except SpeechError as exc:
        return not exc.transient
    return False
