"""Narration spoken by a Piper voice model in this process. espeak-ng gives the clauses'
phonemes and which of them begin each word; each sentence is one run of the model, whose
phoneme lengths (in frames) then give every word's start.

Ids follow the layout the voices were trained on, ``^ _ p0 _ p1 _ … _ $``. The model's random
draws are inputs filled from a seed made of the model and the sentence's ids, so a narration
spoken again is the same audio."""

from __future__ import annotations

import hashlib
import logging
import math
import os
import re
import threading
import unicodedata
from collections.abc import Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np
import onnxruntime as ort

from ..errors import SpeechError
from ..voices import FRAMES_PER_ID, ModelVoice, scales_of

log = logging.getLogger("montavo")

STRESS = "ˈˌ"
WordStarts = list[tuple[int, float]]
Clause = tuple[str, str, bool]  # (IPA, terminator, whether it ends a sentence)
Word = tuple[int, str]  # (its first character in the text, its phonemes without stress)


def session_options() -> Any:
    options = ort.SessionOptions()
    # One session serves every narration at once: more threads each would only contend.
    from ..jobs.cores import cores_here  # a worker's share when jobs run side by side

    options.intra_op_num_threads = min(4, cores_here())
    options.inter_op_num_threads = 1
    options.log_severity_level = 3  # the patched graphs' unused-initialiser notes
    return options


@dataclass
class Sentence:
    text: str  # Piper's layout: the clauses' IPA, each with its terminator
    # Where in ``text`` each phoneme the words are made of stands (stress marks and spaces are
    # not theirs), in order.
    places: list[int] = field(default_factory=list)


# Phoneme characters in one run of the model at most: its noise and its attention grow with the
# run, so an unpunctuated narration of thousands of characters, spoken whole, took gigabytes.
MAX_RUN = 200


def _bounded(sentence: Sentence, limit: int = MAX_RUN) -> list[Sentence]:
    """A sentence too long for one run, cut between its words into runs of at most ``limit``
    characters (a word longer than that, alone, is cut where it must)."""
    out, text, start = [], sentence.text, 0
    while len(text) - start > limit:
        cut = text.rfind(" ", start + 1, start + limit)
        cut = cut + 1 if cut > start else start + limit
        out.append(Sentence(text[start:cut], [p - start for p in sentence.places
                                              if start <= p < cut]))  # fmt: skip
        start = cut
    out.append(Sentence(text[start:], [p - start for p in sentence.places if p >= start]))
    return [piece for piece in out if piece.text.strip()]


def sentences(clauses: Sequence[Clause], form: str = "NFD",
              limit: int = MAX_RUN) -> list[Sentence]:  # fmt: skip
    """The clauses laid out as Piper lays them: a terminator kept, a space after a pause
    (``, ; :``), and a sentence closed at its end. A clause without a terminator is followed
    by a space (Piper glues it to the next word). ``form`` is the Unicode normal form of the
    voice's phonemes; a sentence longer than ``limit`` is cut into runs."""
    out: list[Sentence] = []
    current = Sentence("")
    for ipa, terminator, ends in clauses:
        ipa = unicodedata.normalize(form, ipa)  # type: ignore[arg-type]
        base = len(current.text)
        current.places += [base + i for i, ch in enumerate(ipa)
                           if ch not in STRESS and not ch.isspace()]  # fmt: skip
        current.text += ipa + terminator
        if terminator in (",", ";", ":"):
            current.text += " "
        elif not terminator and not ends and current.text:
            current.text += " "
        if ends:
            if current.text.strip():
                out += _bounded(current, limit)
            current = Sentence("")
    if current.text.strip():
        out += _bounded(current, limit)
    return out


def attribute(said: Sequence[Sentence], words: Sequence[Word],
              form: str = "NFD") -> list[tuple[int, int, int]] | None:  # fmt: skip
    """Each word as (its first character, its sentence, the place in that sentence's text of
    its first phoneme, or of the stress mark before it). None when the words' phonemes are not
    the clauses' (then the places would drift)."""
    flat = [(s, place) for s, sentence in enumerate(said) for place in sentence.places]
    # A word's language switches, ``(en)``, are no phonemes: the clauses have none.
    phonemes = [(i, SWITCH.sub("", unicodedata.normalize(form, p)))  # type: ignore[arg-type]
                for i, p in words]  # fmt: skip
    if sum(len(p) for _, p in phonemes) == len(flat):
        firsts, at = [], 0
        for _, p in phonemes:
            firsts.append(at if p else None)
            at += len(p)
    else:
        found = _matched([said[s].text[place] for s, place in flat], [p for _, p in phonemes])
        if found is None:
            return None
        firsts = found
    out = []
    for (index, _), first in zip(phonemes, firsts, strict=True):
        if first is None:
            continue
        s, place = flat[first]
        text = said[s].text
        while place > 0 and text[place - 1] in STRESS:
            place -= 1
        out.append((index, s, place))
    return out


SWITCH = re.compile(r"\([^()]*\)")
# Length marks a word's phonemes may lack of their clause's, or hold that it lacks.
LOOSE = "ːˑ"


def _matched(clause: Sequence[str], words: Sequence[str]) -> list[int | None] | None:
    """Where each word's first phoneme stands in the clauses' phonemes, matched character by
    character; None unless they are the same but for lengths: espeak-ng's Japanese words
    leave out the length their clause has, a mark (``iː`` is ``i``) or a vowel said twice
    (``sää`` is ``sä``)."""

    def longer(at: int) -> int:
        """How many characters at ``at`` only lengthen the phoneme before them."""
        if clause[at] in LOOSE:
            return 1
        for n in (1, 2, 3):  # a phoneme with its marks, said again
            if n > at or at + n > len(clause) or unicodedata.combining(clause[at]):
                break
            whole = at + n == len(clause) or not unicodedata.combining(clause[at + n])
            if whole and clause[at - n : at] == clause[at : at + n]:
                return n
        return 0

    firsts: list[int | None] = []
    at = 0
    for word in words:
        first = None
        for ch in word:
            while at < len(clause) and clause[at] != ch and (n := longer(at)):
                at += n
            if at < len(clause) and clause[at] == ch:
                first = at if first is None else first
                at += 1
            elif ch not in LOOSE:
                return None
        firsts.append(first)
    while at < len(clause):
        if not (n := longer(at)):
            return None
        at += n
    return firsts


def ids_of(text: str, id_map: dict[str, list[int]]) -> tuple[list[int], list[int | None], set[str]]:
    """The model's ids for a sentence, where each character's first id stands (None for a
    phoneme the voice lacks, which is skipped), and the phonemes skipped."""
    ids = [*id_map["^"], *id_map["_"]]
    at: list[int | None] = []
    skipped = set()
    for ch in text:
        if ch in id_map:
            at.append(len(ids))
            ids += id_map[ch] + id_map["_"]
        else:
            at.append(None)
            skipped.add(ch)
    return ids + id_map["$"], at, skipped


def word_starts(words: Sequence[tuple[int, int, int]], at: Sequence[Sequence[int | None]],
                durations: Sequence[Sequence[float]], offsets: Sequence[int], hop: int,
                rate: int, audio: Any = None) -> WordStarts:  # fmt: skip
    """Each word's start in seconds: where its first phoneme's own id begins (measured
    against the pauses: the ``_`` before it reads early), after the sentences before. Given
    the audio, a start that falls in silence moves on to where the first phoneme becomes
    audible: after a pause the model may give that phoneme some of the silence."""
    starts = []
    for index, s, place in words:
        k = next((j for j in at[s][place:] if j is not None), None)
        if k is None:
            k = len(durations[s]) - 1  # nothing of the word is in the voice: the sentence's end
        frames = sum(durations[s][:k])
        begin = offsets[s] + int(frames * hop)
        if audio is not None:
            begin = _audible(audio, begin, offsets[s] + int((frames + durations[s][k]) * hop),
                             rate)  # fmt: skip
        starts.append((index, begin / rate))
    return starts


# Below this a 5 ms window is silence: the model's pauses are about -100 dBFS, a word's
# softest onset some -55.
SILENT_DB = -70.0


def _audible(audio: Any, begin: int, end: int, rate: int) -> int:
    """The first sample from ``begin`` (before ``end``) of a 5 ms window louder than
    silence; ``begin`` when it is audible already or nothing is before ``end``."""
    width = max(1, rate // 200)
    floor = 10 ** (SILENT_DB / 20)
    step = max(1, width // 2)
    for at in range(begin, max(begin, end - width) + 1, step):
        window = audio[at : at + width]
        if window.size and float(np.sqrt(np.mean(np.square(window)))) > floor:
            return at
    return begin


def seed_of(digest: str, ids: Sequence[int]) -> int:
    """A sentence's noise follows the model and what is said: the same sentence is the same
    audio wherever it stands, and a text whose emoji became spaces says the same."""
    key = digest.encode() + b"\0" + ",".join(map(str, ids)).encode()
    return int.from_bytes(hashlib.sha256(key).digest()[:8], "little")


class Speaker:
    """A voice loaded once: its session serves every narration spoken at once."""

    def __init__(self, voice: ModelVoice) -> None:
        self.voice = voice
        self.config = voice.config()
        self.found = voice.found()
        self.id_map: dict[str, list[int]] = self.config["phoneme_id_map"]
        self.scales = scales_of(self.config)
        self.speakers = int(self.config.get("num_speakers", 1))
        self.espeak = self.config["espeak"]["voice"]
        self.session = ort.InferenceSession(str(voice.model), session_options(),
                                            providers=["CPUExecutionProvider"])  # fmt: skip

    def speak(self, text: str) -> tuple[bytes, int, WordStarts | None, set[str]]:
        """The text as s16le mono PCM at the voice's rate, each word's start (None when they
        could not be placed) and the phonemes the voice lacks."""
        from .. import _engine

        clauses, words = _engine.phonemes(text, self.espeak)
        said = sentences(clauses)
        hop = int(self.found["hop"])
        pieces, offsets, ats, lengths = [], [], [], []
        skipped: set[str] = set()
        total = 0
        for sentence in said:
            ids, at, lacking = ids_of(sentence.text, self.id_map)
            skipped |= lacking
            audio, frames = self._run(
                ids, np.random.default_rng(seed_of(self.found["sha256"], ids))
            )
            pieces.append(audio)
            offsets.append(total)
            ats.append(at)
            lengths.append(frames)
            total += audio.size
        placed = attribute(said, words)
        audio = np.concatenate(pieces) if pieces else np.zeros(0, np.float32)
        starts = None
        if placed is not None:
            starts = word_starts(placed, ats, lengths, offsets, hop, self.voice.sample_rate,
                                 audio)  # fmt: skip
        else:
            log.debug("%s: the words' phonemes are not the clauses'", self.voice.name)
        pcm = (np.clip(audio, -1.0, 1.0) * 32767).astype("<i2").tobytes()
        return pcm, self.voice.sample_rate, starts, skipped

    def _run(self, ids: list[int], rng: Any) -> tuple[Any, list[float]]:
        n = len(ids)
        feed: dict[str, Any] = {
            "input": np.array([ids], np.int64), "input_lengths": np.array([n], np.int64),
            "scales": np.array(self.scales, np.float32),
        }  # fmt: skip
        if self.speakers > 1:
            feed["sid"] = np.zeros(1, np.int64)
        frames = math.ceil(FRAMES_PER_ID * max(1.0, self.scales[1]) * n)
        for noise in self.found["noise"]:
            length = n if noise["follows"] == "ids" else frames
            feed[noise["name"]] = rng.standard_normal((1, noise["channels"], length),
                                                      dtype=np.float32)  # fmt: skip
        try:
            audio, durations = self.session.run([self.found["audio"], self.found["durations"]],
                                                feed)  # fmt: skip
        except Exception as exc:
            raise SpeechError(
                f"the voice {self.voice.name} could not speak: "
                f"{str(exc).splitlines()[0] if str(exc) else exc!r}"
            ) from None
        return audio.ravel(), durations.ravel().tolist()


_loaded: dict[tuple[Path, str], Any] = {}
_lock = threading.Lock()
# A child loads its own: the parent's session's threads are not in it.
os.register_at_fork(after_in_child=_loaded.clear)


def loaded(voice: ModelVoice, make: Any) -> Any:
    """The model's one loaded speaker in this process (``make(voice)`` on first use), whatever
    its format: every narration spoken at once shares its session."""
    key = (voice.folder.resolve(), voice.found()["sha256"])
    with _lock:
        got = _loaded.get(key)
        if got is None:
            got = _loaded[key] = make(voice)
    return got


def speaker(voice: ModelVoice) -> Speaker:
    """The voice's one loaded session in this process, loaded on first use."""
    return loaded(voice, Speaker)  # type: ignore[no-any-return]
