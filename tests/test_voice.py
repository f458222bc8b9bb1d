"""The bundled voice in process (_engine.speak) and the forced aligner (_engine.align), against
the voicing ffmpeg's silencedetect measures in the audio they make."""

from __future__ import annotations

import array
import hashlib
import io
import json
import re
import subprocess
import sys
import wave

import pytest

from conftest import need_programs, python_env, run_child
from montavo import _engine

RATE = 22050


def wav(pcm: bytes, rate: int) -> bytes:
    out = io.BytesIO()
    with wave.open(out, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(pcm)
    return out.getvalue()


def voicing_starts(pcm: bytes, rate: int, noise_db: float = -40, least: float = 0.08) -> list:
    """Where each stretch of sound begins, by ffmpeg's silencedetect on a WAV of the samples."""
    need_programs("ffmpeg")
    err = subprocess.run(
        ["ffmpeg", "-hide_banner", "-nostats", "-f", "wav", "-i", "pipe:0",
         "-af", f"silencedetect=noise={noise_db}dB:d={least}", "-f", "null", "-"],
        input=wav(pcm, rate), capture_output=True, check=True, timeout=60,
    ).stderr.decode()  # fmt: skip
    duration = len(pcm) / 2 / rate
    starts = [float(x) for x in re.findall(r"silence_start: (-?[\d.]+)", err)]
    ends = [float(x) for x in re.findall(r"silence_end: ([\d.]+)", err)]
    # A silence too short to report at the start still delays the first word: its onset is the
    # first sample above the same level.
    first = [] if starts and starts[0] <= 0.001 else [first_sound(pcm, rate, noise_db)]
    # A silence that lasts to the end ends there, with nothing after it.
    return first + [t for t in ends if t < duration - 0.02]


def first_sound(pcm: bytes, rate: int, noise_db: float) -> float:
    samples = array.array("h")
    samples.frombytes(pcm)
    level = 32768 * 10 ** (noise_db / 20)
    return next((k for k, x in enumerate(samples) if abs(x) > level), 0) / rate


def errors_ms(found: list[float], measured: list[float]) -> list[float]:
    assert len(found) == len(measured), (found, measured)
    return [abs(a - b) * 1000 for a, b in zip(found, measured, strict=True)]


# Spoken with a pause between words, so every word's voicing starts after a measurable silence.
PAUSED = [
    ("en-us", "Seven yellow lions ran home early"),
    ("en-us", "Many small animals live near rivers"),
    ("es", "Mi mamá ama la luna llena"),
    ("es", "Los niños leen novelas"),
    ("de", "Meine Mutter malt eine Rose"),
    ("de", "Wir fahren morgen allein nach Hause"),
]


@pytest.mark.parametrize(("voice", "text"), PAUSED)
def test_word_times_are_where_the_voicing_starts(voice, text):
    pcm, rate, words = _engine.speak(text, voice, gap=20)
    assert rate == RATE and len(pcm) % 2 == 0
    assert [text[i:].split()[0] for i, _ in words] == text.split()
    errors = errors_ms([start for _, start in words], voicing_starts(pcm, rate))
    # Measured: each within 13 ms, on average within 5.
    assert sum(errors) / len(errors) <= 30 and max(errors) <= 60, errors


@pytest.mark.parametrize(
    ("voice", "text", "first_letters"),
    [
        ("es", "¿Qué tal? Größe über", ["Q", "t", "G", "ü"]),
        ("de", "Größe über alles", ["G", "ü", "a"]),
        ("cmn", "你好世界", ["你", "好", "世", "界"]),
        ("ar", "مرحبا بالعالم", ["م", "ب"]),
    ],
)
def test_word_positions_count_characters_from_zero(voice, text, first_letters):
    _, _, words = _engine.speak(text, voice)
    assert [text[i] for i, _ in words] == first_letters
    starts = [start for _, start in words]
    assert starts == sorted(starts)


def espeak_program(text: str, voice: str, *options: str) -> bytes:
    need_programs("espeak-ng")
    out = subprocess.run(
        ["espeak-ng", "-v", voice, *options, "-b", "1", "--stdin", "--stdout"],
        input=text.encode(), capture_output=True, check=True, timeout=60,
    ).stdout  # fmt: skip
    with wave.open(io.BytesIO(out)) as w:  # the program's own WAV has sizes when not on a pipe
        return out[44:] if w.getnframes() in (0, 0x7FFFFFFF) else w.readframes(w.getnframes())


SAMPLE = "Hello there, my friend. This is a test of the word timing; ¿qué tal?"


def test_the_first_speech_in_a_process_is_the_programs_own():
    code = (
        "from montavo import _engine; import sys; "
        f"sys.stdout.buffer.write(_engine.speak({SAMPLE!r}, 'en-us', rate=220, gap=3)[0])"
    )
    child = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, timeout=60, env=python_env()
    )
    assert child.returncode == 0, child.stderr
    assert child.stdout == espeak_program(SAMPLE, "en-us", "-s", "220", "-g", "3")


@pytest.mark.parametrize(
    ("voice", "options", "kwargs"),
    [
        ("en-us", (), {}),
        ("gmw/en-US", (), {}),
        ("es", ("-s", "120"), {"rate": 120}),
        ("de", ("-g", "10"), {"gap": 10}),
        ("en-us+f3", ("-s", "300", "-g", "2"), {"rate": 300, "gap": 2}),
    ],
)
def test_speech_is_the_programs_and_its_settings_do_not_stay(voice, options, kwargs):
    # In a child interpreter of its own: espeak-ng's library keeps some state from one text to
    # the next (a pause can run tens of ms longer), so only a process's first speech is
    # exactly the program's.
    code = (
        "import hashlib, json, sys; from montavo import _engine; "
        f"first = _engine.speak({SAMPLE!r}, {voice!r}, **{kwargs!r})[0]; "
        f"again = _engine.speak({SAMPLE!r}, {voice!r})[0]; "
        "print(json.dumps([hashlib.sha256(first).hexdigest(), len(again)]))"
    )
    child = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, timeout=60, env=python_env()
    )
    assert child.returncode == 0, child.stderr
    first, again = json.loads(child.stdout)
    assert first == hashlib.sha256(espeak_program(SAMPLE, voice, *options)).hexdigest()
    # The settings of one call do not stay for the next: at the default rate and gap again
    # (a rate of 120 or 300 would change the length by a third or more).
    default = len(espeak_program(SAMPLE, voice))
    assert abs(again - default) <= 0.05 * default


def test_voices_are_the_names_the_program_takes():
    need_programs("espeak-ng")
    listing = subprocess.run(
        ["espeak-ng", "--voices"], capture_output=True, text=True, check=True, timeout=30
    ).stdout
    rows = {
        (f[1], f[4]) for f in (line.split() for line in listing.splitlines()[1:]) if len(f) >= 5
    }
    assert set(_engine.voices()) == rows
    assert ("en-us", "gmw/en-US") in rows


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda: _engine.speak("hello", "no-such-voice"), "unknown voice 'no-such-voice'"),
        (lambda: _engine.speak("", "no-such-voice"), "unknown voice"),
        (lambda: _engine.speak("hello", ""), "unknown voice"),
        (lambda: _engine.speak("hel\0lo", "en-us"), "NUL"),
        (lambda: _engine.speak("hello", "en-us", rate=-1), "rate"),
        (lambda: _engine.speak("hello", "en-us", gap=-1), "gap"),
    ],
)
def test_speak_refuses(call, message):
    with pytest.raises(ValueError, match=message):
        call()


def test_no_text_is_no_speech():
    assert _engine.speak("", "en-us") == (b"", RATE, [])


def same_speech(a: tuple, b: tuple) -> bool:
    """Alike but for what espeak-ng carries from one call to the next: up to 12 ms measured
    after a change of voice, under 1 ms otherwise."""
    (pcm_a, _, words_a), (pcm_b, _, words_b) = a, b
    return (
        abs(len(pcm_a) - len(pcm_b)) / 2 / RATE <= 0.02
        and [i for i, _ in words_a] == [i for i, _ in words_b]
        and all(abs(x - y) <= 0.02 for (_, x), (_, y) in zip(words_a, words_b, strict=True))
    )


def test_threads_speaking_at_once_get_what_each_would_alone():
    # In a child interpreter of its own: what one speech leaves in espeak-ng's state shifts the
    # next by up to 12 ms (same_speech allows for it), but in the test process other threads
    # can speak between two of these (a speech service's request that outlived its test), and
    # an unknown text before one can shift it by tens of ms.
    code = """
import json, threading
from montavo import _engine
texts = [f"Thread number {n} speaks these words, one after another." for n in range(6)]
_engine.speak("Warm up, once.", "en-us")  # the process's first speech has a shorter pause
voices = ["en-us", "de"] * 3
alone = [_engine.speak(t, v) for t, v in zip(texts, voices)]
results = {}
def speak(n):
    results[n] = _engine.speak(texts[n], voices[n])
threads = [threading.Thread(target=speak, args=(n,)) for n in range(len(texts))]
for t in threads:
    t.start()
for t in threads:
    t.join(timeout=60)
print(json.dumps([[len(pcm), words] for pcm, _, words in (results[n] for n in sorted(results))]
                 + [[len(pcm), words] for pcm, _, words in alone]))
"""
    child = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                           timeout=120, env=python_env())  # fmt: skip
    assert child.returncode == 0, child.stderr
    spoken = [(b"\0" * n, RATE, [tuple(w) for w in words]) for n, words in json.loads(child.stdout)]
    together, alone = spoken[:6], spoken[6:]
    for n, (a, b) in enumerate(zip(together, alone, strict=True)):
        assert same_speech(a, b), n


def test_a_forked_child_speaks_even_when_forked_mid_speech():
    # In a child interpreter of its own: the test process runs threads of its own.
    code = """
import os, sys, threading, warnings
from montavo import _engine
warnings.simplefilter("ignore", DeprecationWarning)  # fork() with a thread running, on purpose
text = "A short sentence to speak."
before = _engine.speak(text, "en-us")
started = threading.Event()
def long_speech():
    started.set()
    _engine.speak("A long text, spoken while the process forks. " * 40, "en-us")
thread = threading.Thread(target=long_speech)
thread.start()
started.wait(10)
pid = os.fork()
if pid == 0:
    pcm, rate, words = _engine.speak(text, "en-us")
    # (after another text, espeak-ng's closing pause can run some tens of ms longer)
    same = abs(len(pcm) - len(before[0])) <= 0.06 * rate and [i for i, _ in words] == [i for i, _ in before[2]]
    os._exit(0 if same else 3)
thread.join(60)
_, status = os.waitpid(pid, 0)
sys.exit(os.waitstatus_to_exitcode(status))
"""
    child = run_child(code, timeout=120)
    assert child.returncode == 0, child.stderr


# Each word after a pause (punctuation: the service has no word gap), for the aligner's tests.
ALIGNED = [
    ("en-us", "en-gb", "Seven, yellow, lions, ran, home, early."),
    ("en-us", "en-us", "Many. Small. Animals. Live. Near. Rivers."),
    ("es", "es", "Mamá, luna, llena, mañana, nieve, rima."),
    ("de", "de", "Meine, Mutter, malt, Rosen, immer, wieder."),
]


def openai_speech(service, text: str, voice: str, speed: float) -> bytes:
    """The service's MP3 for text, decoded to s16le at RATE. Its LAME header tells ffmpeg the
    encoder's delay, which the decoder then trims."""
    import requests

    answer = requests.post(
        service.origin + "/v1/audio/speech",
        json={"model": "any", "input": text, "voice": voice, "speed": speed},
        timeout=60,
    )
    assert answer.status_code == 200, answer.text
    return subprocess.run(
        ["ffmpeg", "-v", "error", "-f", "mp3", "-i", "pipe:0",
         "-f", "s16le", "-ac", "1", "-ar", str(RATE), "pipe:1"],
        input=answer.content, capture_output=True, check=True, timeout=60,
    ).stdout  # fmt: skip


@pytest.mark.parametrize(("reference_voice", "voice", "text"), ALIGNED)
def test_aligned_starts_are_where_the_other_voice_starts_each_word(
    speech_service, reference_voice, voice, text
):
    audio = openai_speech(speech_service, text, voice, 1.25)
    reference, rate, words = _engine.speak(text, reference_voice)
    starts = _engine.align(audio, RATE, reference, rate, [start for _, start in words])
    assert starts == sorted(starts) and 0 <= starts[0] and starts[-1] <= len(audio) / 2 / RATE
    errors = errors_ms(starts, voicing_starts(audio, RATE))
    # Measured: each within 20 ms.
    assert sum(errors) / len(errors) <= 100 and max(errors) <= 250, errors


def test_align_works_across_sample_rates_and_silence_around_the_speech():
    text = "Seven, yellow, lions, ran, home, early."
    reference, rate, words = _engine.speak(text, "en-us")
    spoken, _, _ = _engine.speak(text, "en-gb", rate=140)
    # At 16 kHz, with a second and a half of silence before it and one after.
    audio = subprocess.run(
        ["ffmpeg", "-v", "error", "-f", "s16le", "-ar", str(RATE), "-ac", "1", "-i", "pipe:0",
         "-af", "adelay=1500,apad=pad_dur=1", "-ar", "16000", "-f", "s16le", "pipe:1"],
        input=spoken, capture_output=True, check=True, timeout=60,
    ).stdout  # fmt: skip
    starts = _engine.align(audio, 16000, reference, rate, [start for _, start in words])
    errors = errors_ms(starts, voicing_starts(audio, 16000))
    assert sum(errors) / len(errors) <= 100 and max(errors) <= 250, errors


@pytest.mark.parametrize(
    ("args", "message"),
    [
        ((b"", RATE, b"\1\0" * RATE, RATE, [0.0]), "audio is empty"),
        ((b"\1\0" * RATE, RATE, b"", RATE, [0.0]), "reference is empty"),
        ((b"\1\0" * RATE, RATE, b"\1\0" * RATE, RATE, [2.0]), "within the reference"),
        ((b"\1\0" * RATE, RATE, b"\1\0" * RATE, RATE, [float("nan")]), "within the reference"),
        ((b"\1\0" * RATE + b"\0", RATE, b"\1\0" * RATE, RATE, [0.0]), "even length"),
        ((b"\1\0" * RATE, 0, b"\1\0" * RATE, RATE, [0.0]), "sample rates"),
    ],
)
def test_align_refuses(args, message):
    with pytest.raises(ValueError, match=message):
        _engine.align(*args)


def test_no_words_align_to_none():
    pcm, rate, _ = _engine.speak("Hello.", "en-us")
    assert _engine.align(pcm, rate, pcm, rate, []) == []


def test_emoji_are_shown_and_never_spoken():
    from montavo.engine import check_segments
    from montavo.engine.voice import spoken
    from montavo.errors import InputError

    text = "The sun 🌞 rises over the hill 🎉👋🏽 again ❤️"
    said = "The sun rises over the hill again"
    plain = spoken(text)
    assert len(plain) == len(text) and plain.split() == said.split()
    pcm, _, words = _engine.speak(plain, "en-us")
    alone, _, _ = _engine.speak(said, "en-us")
    # Read aloud, they were "sun", "party popper", "waving hand": a second and more.
    assert abs(len(pcm) - len(alone)) / 2 / RATE < 0.05
    assert [text[i:].split()[0] for i, _ in words] == said.split()  # places in the shown text
    with pytest.raises(InputError, match="segment 2: the narration holds only emoji"):
        check_segments([{"start": "0", "end": "1", "voiceover": "Fine."},
                        {"start": "1", "end": "2", "voiceover": "🎉 👋🏽"}])  # fmt: skip


@pytest.mark.parametrize(
    ("text", "marks"),
    [
        ("Hello there, this is a test of the new voice. It speaks, and then it pauses.",
         [(",", False), (".", True), (",", False), (".", True)]),
        ("Wait; really? Yes: 42 apples!", [(";", False), ("?", True), (":", False), ("!", True)]),
        ("No punctuation at the end", [("", True)]),
        ("Naïve café owners re-elected O'Brien.", [(".", True)]),
    ],
)  # fmt: skip
def test_phonemes_are_the_clauses_and_each_words_part_of_them(text, marks):
    clauses, words = _engine.phonemes(text, "en-us")
    assert [(t, end) for _, t, end in clauses] == marks
    # Every word's phonemes in turn make up the clauses', stress marks and spaces aside: a
    # model voice finds each word in what it is given to say.
    bare = "".join(ipa for ipa, _, _ in clauses)
    for mark in "ˈˌ ":
        bare = bare.replace(mark, "")
    assert "".join(p for _, p in words) == bare
    starts = [i for i, _ in words]
    assert starts == sorted(set(starts)) and all(text[i].isalnum() for i in starts)
    assert _engine.phonemes("", "en-us") == ([], [])
    with pytest.raises(ValueError, match="unknown voice"):
        _engine.phonemes(text, "no-such-voice")


@pytest.mark.parametrize(
    ("text", "voice", "marks"),
    [
        ("こんにちは。げんき？はい、げんき！", "ja", [(".", True), ("?", True), (",", False), ("!", True)]),
        ("はい：いいえ；はい", "ja", [(":", False), (";", False), ("", True)]),
        ("你好。世界！再见，朋友？", "cmn", [(".", True), ("!", True), (",", False), ("?", True)]),
    ],
)  # fmt: skip
def test_full_width_marks_end_clauses_as_their_ascii_marks(text, voice, marks):
    # Unread, a Japanese or Chinese narration was one sentence without a pause in a model voice.
    clauses, _ = _engine.phonemes(text, voice)
    assert [(t, end) for _, t, end in clauses] == marks


@pytest.mark.parametrize(
    ("text", "voice", "bundled", "unread"),
    [
        ("Hello привет мир", "en-us", True, ["Cyrillic"]),  # spelt letter by letter
        ("Hello привет мир", "ru", True, []),
        ("東京はひろいトーキョー", "ja", True, ["Han"]),  # each kanji "Chinese letter"
        ("ひろいトーキョー", "ja", True, []),
        ("Hello 안녕 friend", "en-us", True, []),  # espeak-ng reads it with its Korean voice
        ("Hello 안녕 friend", "en-us", False, ["Hangul"]),  # which a voice model does not have
        ("Ελλάδα", "fr", True, []),
        ("שלום and สวัสดี", "en-us", True, ["Hebrew", "Thai"]),
        ("你好", "yue", True, []),
        ("Naïve café 🌞 42!", "gmw/en-US", True, []),
    ],
)  # fmt: skip
def test_a_voice_reads_latin_and_its_own_scripts(text, voice, bundled, unread):
    from montavo.engine import scripts

    assert [u.script for u in scripts.unreadable(text, voice, bundled)] == unread


def test_script_runs_take_in_what_scripts_share():
    assert _engine.script_runs("東京はひろい, トーキョー!") == [
        (0, 2, "Han"), (2, 6, "Hiragana"), (8, 13, "Katakana")]  # fmt: skip
    assert _engine.script_runs("Hi привет, мир 🙂 ok") == [
        (0, 2, "Latin"), (3, 14, "Cyrillic"), (17, 19, "Latin")]  # fmt: skip
    assert _engine.script_runs("42 🙂 !") == []


def test_a_narration_its_voice_cannot_read_is_refused_before_any_work(tmp_path, capsys):
    from conftest import make_video
    from montavo.cli import main

    need_programs("ffmpeg", "ffprobe")
    video = make_video(tmp_path / "v.mp4", seconds=4)
    segments = tmp_path / "s.json"
    plan = [{"start": "0", "end": "2", "voiceover": "Hello there."},
            {"start": "2", "end": "4", "voiceover": "Привет, мир."}]  # fmt: skip
    segments.write_text(json.dumps(plan))
    out = tmp_path / "out"
    argv = [str(video), str(segments), "--out", str(out), "--no-hardware", "--captions", "word"]
    assert main(["recap", *argv]) == 2
    err = capsys.readouterr().err
    assert ("segment 2: the voice en-us cannot read Cyrillic ('Привет, мир'); the voice ru can"
            in err) and not out.exists()  # fmt: skip
    # Going on needs the segment's own caption: what the voice says is not what it shows.
    assert main(["recap", *argv, "--unreadable", "speak"]) == 2
    assert 'give the segment its own "caption"' in capsys.readouterr().err
    plan[1]["caption"] = "Привет, мир."
    segments.write_text(json.dumps(plan))
    assert main(["recap", *argv, "--unreadable", "speak", "--progress", "json"]) == 0
    said = [json.loads(line) for line in capsys.readouterr().out.splitlines()]
    (warning,) = [r["warning"] for r in said if "cannot read" in r.get("warning", "")]
    assert warning.startswith("segment 2: the voice en-us cannot read Cyrillic") and (
        "spoken as the voice reads it" in warning)  # fmt: skip
    assert "Привет, мир." in (out / "FINAL_RECAP.srt").read_text(encoding="utf-8")
