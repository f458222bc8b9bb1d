"""Narration spoken by a Kokoro model in this process. espeak-ng, with the voice of the style's
language, gives the clauses' phonemes and which of them begin each word; each sentence is one
run of the model (``0, ids…, 0``), whose token lengths then give every word's start.

Kokoro draws nothing at random: a narration spoken again is the same audio."""

from __future__ import annotations

import json
import logging
import threading
import unicodedata
from collections.abc import Sequence
from typing import Any

import numpy as np
import onnxruntime as ort

from ..errors import SpeechError
from ..voices import STYLE_ROWS, STYLES, VOCAB, ModelVoice
from .piper import Sentence, WordStarts, attribute, loaded, sentences, session_options

log = logging.getLogger("montavo")

# A style has a row per count of ids, so a run takes one fewer ids than its rows.
MAX_IDS = STYLE_ROWS - 1
# The audio lags the token lengths: a word's voicing starts this many units before its first
# token does (measured against the voicing after pauses, stress marks counted as tokens).
ONSET = 2


# Japanese affricates, which espeak-ng writes as two letters and Kokoro was taught as one.
AFFRICATES = {"ja": {"ts": "ʦ", "dz": "ʣ", "tɕ": "ʨ", "dʑ": "ʥ"}}


def tokens_of(text: str, vocab: dict[str, int], pairs: dict[str, str] | None = None
              ) -> tuple[list[int], list[int | None], set[str]]:  # fmt: skip
    """The model's ids for a run, where each character's first id stands (None when it has
    none) and the phonemes the vocabulary lacks. A character it lacks is read as its
    decomposition's parts that it has: espeak-ng marks vowels (``ä``, ``o̞``) more finely
    than Kokoro was taught, and a lone mark it lacks is no phoneme left out. Two letters of
    ``pairs`` are read as the one they stand for."""
    ids: list[int] = []
    at: list[int | None] = []
    skipped = set()
    pairs = {k: v for k, v in (pairs or {}).items() if v in vocab}
    k = 0
    while k < len(text):
        ch = text[k]
        if text[k : k + 2] in pairs:
            at += [len(ids), None]
            ids.append(vocab[pairs[text[k : k + 2]]])
            k += 2
            continue
        parts = [ch] if ch in vocab else [c for c in unicodedata.normalize("NFD", ch) if c in vocab]
        if not parts and not unicodedata.combining(ch):
            skipped.add(ch)
        at.append(len(ids) if parts else None)
        ids += [vocab[c] for c in parts]
        k += 1
    return ids, at, skipped


Run = tuple[Sentence, list[int], list[int | None], set[str]]  # with its ids, places, lacks


def runs(said: Sequence[Sentence], vocab: dict[str, int], limit: int = MAX_IDS,
         pairs: dict[str, str] | None = None) -> list[Run]:  # fmt: skip
    """Each sentence as runs of at most ``limit`` ids, cut between words: a character may
    take more than one id, so a run too long is cut again, shorter."""
    from .piper import _bounded

    out = []
    for sentence in said:
        ids, at, skipped = tokens_of(sentence.text, vocab, pairs)
        if len(ids) <= limit:
            out.append((sentence, ids, at, skipped))
            continue
        shorter = _bounded(sentence, max(1, len(sentence.text) * limit // len(ids) - 1))
        if len(shorter) == 1:  # one word, cut as it must be
            shorter = _bounded(sentence, max(1, len(sentence.text) // 2))
        out += runs(shorter, vocab, limit, pairs)
    return out


def word_starts(words: Sequence[tuple[int, int, int]], at: Sequence[Sequence[int | None]],
                durations: Sequence[Sequence[int]], offsets: Sequence[int], per_unit: int,
                rate: int) -> WordStarts:  # fmt: skip
    """Each word's start in seconds: where its first token (the stress mark before it, if
    any) starts, after the runs before."""
    starts = []
    for index, s, place in words:
        k = next((j for j in at[s][place:] if j is not None), None)
        ends = np.cumsum(durations[s])
        # Token 0 is the run's opening pad, so token 1 + k starts where token k ends; a word
        # of nothing the model has starts at the run's end.
        units = int(ends[-1]) if k is None else max(0, int(ends[k]) - ONSET)
        starts.append((index, (offsets[s] + units * per_unit) / rate))
    return starts


class Speaker:
    """A Kokoro model loaded once: its session serves every narration, in every style, spoken
    at once."""

    def __init__(self, voice: ModelVoice) -> None:
        self.voice = voice
        self.found = voice.found()
        vocab = json.loads((voice.folder / VOCAB).read_text(encoding="utf-8"))["vocab"]
        self.vocab: dict[str, int] = vocab
        self.languages: dict[str, str] = self.found["styles"]
        self.session = ort.InferenceSession(str(voice.model), session_options(),
                                            providers=["CPUExecutionProvider"])  # fmt: skip
        self._styles: dict[str, Any] = {}
        self._styles_lock = threading.Lock()

    def style(self, name: str) -> Any:
        with self._styles_lock:
            if name not in self._styles:
                with np.load(self.voice.folder / STYLES, allow_pickle=False) as held:
                    self._styles[name] = held[name]
            return self._styles[name]

    def speak(self, text: str, style: str) -> tuple[bytes, int, WordStarts | None, set[str]]:
        """The text as s16le mono PCM at 24 kHz in ``style``, each word's start (None when
        they could not be placed) and the phonemes the vocabulary lacks."""
        from .. import _engine

        rows = self.style(style)
        language = self.languages[style]
        clauses, words = _engine.phonemes(text, language)
        said = sentences(clauses, "NFC", MAX_IDS)
        pieces, offsets, ats, lengths, cut = [], [], [], [], []
        skipped: set[str] = set()
        total = 0
        for sentence, ids, at, lacking in runs(said, self.vocab, MAX_IDS,
                                               AFFRICATES.get(language)):  # fmt: skip
            skipped |= lacking
            if ids:
                audio, durations = self._run(ids, rows[len(ids)])
            else:  # nothing the model has: its words start where it would have
                audio, durations = np.zeros(0, np.float32), [0]
            pieces.append(audio)
            offsets.append(total)
            ats.append(at)
            lengths.append(durations)
            cut.append(sentence)
            total += audio.size
        rate = self.voice.sample_rate
        placed = attribute(cut, words, "NFC")
        starts = None
        if placed is not None:
            per_unit = int(self.found["samples_per_unit"])
            starts = word_starts(placed, ats, lengths, offsets, per_unit, rate)
        else:
            log.debug("%s: the words' phonemes are not the clauses'", self.voice.name)
        audio = np.concatenate(pieces) if pieces else np.zeros(0, np.float32)
        pcm = (np.clip(audio, -1.0, 1.0) * 32767).astype("<i2").tobytes()
        return pcm, rate, starts, skipped

    def _run(self, ids: list[int], style: Any) -> tuple[Any, list[int]]:
        feed = {"tokens": np.array([[0, *ids, 0]], np.int64), "style": style,
                "speed": np.ones(1, np.float32)}  # fmt: skip
        try:
            audio, durations = self.session.run([self.found["audio"], self.found["durations"]],
                                                feed)  # fmt: skip
        except Exception as exc:
            raise SpeechError(
                f"the voice {self.voice.name} could not speak: "
                f"{str(exc).splitlines()[0] if str(exc) else exc!r}"
            ) from None
        return audio.ravel(), durations.ravel().tolist()


def speaker(voice: ModelVoice) -> Speaker:
    """The model's one loaded session in this process (shared by its styles), loaded on first
    use."""
    return loaded(voice, Speaker)  # type: ignore[no-any-return]
