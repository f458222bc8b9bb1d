"""Whether a voice can read a narration's scripts, found before any work.

espeak-ng reads a script it has no rules for letter by letter ("Chinese letter" for each kanji
in Japanese, Cyrillic letters by their names in English), and a voice model trained on one
language's phonemes says another's badly. A voice reads Latin and the scripts its language is
written in; the bundled voice also reads where espeak-ng itself switches to a language that
reads the script (Hangul in an English narration is read by its Korean voice)."""

from __future__ import annotations

import re
from collections.abc import Iterable, Sequence
from dataclasses import dataclass

from .. import _engine

# The scripts each espeak-ng language is written in, besides Latin (which every voice is
# given: names and brands are written in it everywhere). The first of each group is the voice
# named to a narration in its script.
_GROUPS_OF: list[tuple[set[str], str]] = [
    ({"Cyrillic"}, "ru uk bg sr mk be kk ky tt ba cv nog"),
    ({"Greek"}, "el grc"),
    ({"Arabic"}, "ar fa sd ug ur"),
    ({"Hebrew"}, "he"),
    ({"Armenian"}, "hy hyw"),
    ({"Georgian"}, "ka"),
    ({"Ethiopic"}, "am"),
    ({"Devanagari"}, "hi mr ne kok"),
    ({"Bengali"}, "bn as bpy"),
    ({"Gurmukhi"}, "pa"),
    ({"Gujarati"}, "gu"),
    ({"Oriya"}, "or"),
    ({"Tamil"}, "ta"),
    ({"Telugu"}, "te"),
    ({"Kannada"}, "kn"),
    ({"Malayalam"}, "ml"),
    ({"Sinhala"}, "si"),
    ({"Thai"}, "th"),
    ({"Myanmar"}, "my shn"),
    ({"Hangul"}, "ko"),
    ({"Han"}, "cmn hak yue"),
    ({"Hiragana", "Katakana"}, "ja"),
    ({"Cherokee"}, "chr"),
]
_GROUPS = [langs for _, langs in _GROUPS_OF]
NATIVE: dict[str, frozenset[str]] = {
    lang: frozenset(scripts) for scripts, langs in _GROUPS_OF for lang in langs.split()
}
_RANK = {lang: rank for group in _GROUPS for rank, lang in enumerate(group.split())}
# Languages of these voices written in Latin although their base language is not.
LATIN_ONLY = frozenset({"cmn-latn-pinyin", "fa-latn"})
SHARED = frozenset({"Latin"})
_SWITCH = re.compile(r"\(([a-z]{2,3}(?:-[\w-]+)?)\)")


def language_of(voice: str) -> str:
    """The espeak-ng language a voice name stands for ("gmw/en-US" is "en-us")."""
    names = {name: lang for lang, name in _engine.voices()}
    return names.get(voice, voice).lower().replace("_", "-")


def native(language: str) -> frozenset[str]:
    language = language.lower().replace("_", "-")
    if language in LATIN_ONLY:
        return SHARED
    base = language.split("-", 1)[0]
    return SHARED | NATIVE.get(language, NATIVE.get(base, frozenset()))


@dataclass(frozen=True)
class Unread:
    script: str
    sample: str  # the first stretch of the narration in it


def unreadable(text: str, espeak_voice: str, bundled: bool) -> list[Unread]:
    """The scripts of ``text`` the voice cannot read, in the order they first appear. The
    voice reads through ``espeak_voice``; a model voice (``bundled`` false) says only its own
    language's phonemes, so espeak-ng's switching to another language is no reading for it."""
    own = language_of(espeak_voice)
    out: list[Unread] = []
    seen: set[str] = set()
    for start, end, script in _engine.script_runs(text):
        if script in seen or script in SHARED:
            continue
        seen.add(script)
        sample = text[start:end]
        _, words = _engine.phonemes(sample, espeak_voice)
        switched = {x for _, p in words for x in _SWITCH.findall(p)} - {own}
        if switched:
            ok = bundled and all(script in native(x) for x in switched)
        else:
            ok = script in native(own)
        if not ok:
            out.append(Unread(script, sample))
    return out


def reader(text: str, candidates: Iterable[tuple[str, str, bool]]) -> str | None:
    """The first of ``candidates`` (name, espeak voice, bundled) that reads all of ``text``."""
    needed = {s for _, _, s in _engine.script_runs(text)} - SHARED
    for name, espeak_voice, bundled in candidates:
        if needed <= native(language_of(espeak_voice)) and not unreadable(
            text, espeak_voice, bundled
        ):
            return name
    return None


def bundled_candidates() -> Sequence[tuple[str, str, bool]]:
    """Each language's bundled voice once, by its short name; the first of its script's
    group first."""
    seen: dict[str, tuple[str, str, bool]] = {}
    for lang, name in _engine.voices():
        seen.setdefault(lang, (lang, name, True))
    return sorted(seen.values(), key=lambda c: _RANK.get(c[0], len(_RANK)))
