"""The natural voices installed on this machine: Piper voice models and Kokoro models, each a
folder of the store holding the model as it is spoken here (its durations an output, a Piper
voice's noise inputs), a Piper voice's config and model card or a Kokoro model's styles and
vocabulary, and what was found when it was added.

A Kokoro model holds several styles (voices): ``STEM:STYLE`` names one, ``STEM`` the one chosen
when it was added.

The store is ``$MONTAVO_VOICES``, else ``$XDG_DATA_HOME/montavo/voices`` (by default
``~/.local/share/montavo/voices``). Listing needs nothing beyond the standard library; adding a
voice needs the ``voices`` extra (onnx, onnxruntime, numpy)."""

from __future__ import annotations

import hashlib
import json
import os
import secrets
import shutil
import tempfile
import urllib.parse
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from .errors import DownloadError, InputError

NEEDS = "natural voices need: pip install 'montavo[voices]'"


def can_speak() -> bool:
    """Whether natural voices can speak in this environment (the voices extra is installed)."""
    import importlib.util

    return all(importlib.util.find_spec(m) is not None for m in ("onnxruntime", "numpy"))


MODEL_BYTES = (1_000_000, 500_000_000)
CONFIG_BYTES = 1_000_000
CARD_BYTES = 100_000
INPUTS = ("input", "input_lengths", "scales")
FORMAT = "piper"
# The folder's files: the patched model, the voice's config, its card, what adding it found.
MODEL, CONFIG, CARD, FOUND = "model.onnx", "config.json", "MODEL_CARD", "voice.json"
# Frames of noise per id: the longest phoneme measured was 19 frames at length_scale 1.
FRAMES_PER_ID = 64

KOKORO = "kokoro"
KOKORO_INPUTS = ("tokens", "style", "speed")
STYLES, VOCAB = "styles.npz", "vocab.json"
STYLES_BYTES, VOCAB_BYTES = 200_000_000, 1_000_000
# A style is one row per count of ids: a call takes at most one fewer ids than it has rows.
STYLE_ROWS, STYLE_WIDTH = 510, 256
# Kokoro speaks at 24 kHz; none of its files says so.
KOKORO_RATE = 24000
# A style's language is its name's first letter, read by this espeak-ng voice.
STYLE_LANGUAGES = {"a": "en-us", "b": "en-gb", "e": "es", "f": "fr-fr", "h": "hi", "i": "it",
                   "j": "ja", "p": "pt-br", "z": "cmn"}  # fmt: skip


class VoiceError(InputError):
    """A voice that cannot be added, found or removed; its message is one line."""


@dataclass(frozen=True)
class ModelVoice:
    name: str
    folder: Path
    language: str
    sample_rate: int
    licence: str
    format: str = FORMAT
    style: str | None = None  # a Kokoro model's style; its language is the espeak-ng voice
    default: bool = True  # the style its model's name alone speaks

    @property
    def model(self) -> Path:
        return self.folder / MODEL

    @property
    def stem(self) -> str:
        """The model's name: its folder's, and what removes it."""
        return self.folder.name

    @property
    def espeak_voice(self) -> str:
        """The espeak-ng voice its phonemes come from: a Kokoro style's language."""
        return self.language if self.format == KOKORO else str(self.config()["espeak"]["voice"])

    def config(self) -> dict[str, Any]:
        return json.loads((self.folder / CONFIG).read_text(encoding="utf-8"))

    def found(self) -> dict[str, Any]:
        return json.loads((self.folder / FOUND).read_text(encoding="utf-8"))


def store_dir(folder: str | os.PathLike[str] | None = None) -> Path:
    if folder is not None:
        return Path(folder)
    if os.environ.get("MONTAVO_VOICES"):
        return Path(os.environ["MONTAVO_VOICES"])
    data = os.environ.get("XDG_DATA_HOME") or os.path.join(Path.home(), ".local", "share")
    return Path(data) / "montavo" / "voices"


def check_name(name: str) -> str:
    """A voice's name is a plain file stem: it names a folder of the store and nothing else."""
    if (not name or name.startswith(".") or "/" in name or "\\" in name or len(name) > 200
            or not name.isprintable()):  # fmt: skip
        raise VoiceError(f"not a voice name: {name!r} (a model file's name without .onnx)")
    return name


def installed(folder: str | os.PathLike[str] | None = None) -> list[ModelVoice]:
    """Every voice of the store, by name; folders being added or removed (dotted) are not."""
    root = store_dir(folder)
    if not root.is_dir():
        return []
    voices = []
    for entry in sorted(root.iterdir()):
        if entry.name.startswith(".") or not (entry / FOUND).is_file():
            continue
        try:
            voices += _read(entry)
        except (OSError, ValueError, KeyError, TypeError, AttributeError):
            continue  # not one this store wrote
    return voices


def names(folder: str | os.PathLike[str] | None = None) -> set[str]:
    """Every name a natural voice installed here is spoken by."""
    voices = installed(folder)
    return {v.name for v in voices} | {v.stem for v in voices if v.default}


def find(name: str, folder: str | os.PathLike[str] | None = None) -> ModelVoice | None:
    """The voice ``name`` speaks: a model's stem, or ``STEM:STYLE`` for a style of a Kokoro
    model."""
    root = store_dir(folder)
    stem, _, style = name.partition(":")
    if _is_voice(root, name):
        stem, style = name, ""  # a stem of its own
    elif not style or not _is_voice(root, stem):
        return None
    for voice in _read(root / stem):
        if voice.style == style if style else voice.default:
            return voice
    return None


def _is_voice(root: Path, stem: str) -> bool:
    try:
        check_name(stem)
    except VoiceError:
        return False
    return (root / stem / FOUND).is_file()


def _read(entry: Path) -> list[ModelVoice]:
    found = json.loads((entry / FOUND).read_text(encoding="utf-8"))
    kind = found.get("format", FORMAT)
    rate, licence = int(found["sample_rate"]), found["licence"]
    if kind != KOKORO:
        return [ModelVoice(entry.name, entry, found["language"], rate, licence, kind)]
    return [ModelVoice(f"{entry.name}:{style}", entry, language, rate, licence, kind, style,
                       style == found["default"])
            for style, language in found["styles"].items()]  # fmt: skip


def remove(name: str, folder: str | os.PathLike[str] | None = None) -> None:
    root = store_dir(folder)
    stem, _, style = name.partition(":")
    if style and not _is_voice(root, name) and _is_voice(root, stem):
        raise VoiceError(f"{name!r} is a style of {stem}, removed with it: montavo voices "
                         f"remove {stem}")  # fmt: skip
    check_name(name)
    entry = root / name
    if not (entry / FOUND).is_file():
        raise VoiceError(f"no voice {name!r} is installed in {root}")
    # Moved aside first, so a voice is either whole or gone, never half removed.
    gone = Path(tempfile.mkdtemp(dir=root, prefix=f".{name}.gone-"))
    entry.rename(gone / name)
    shutil.rmtree(gone, ignore_errors=True)


def add(source: str, folder: str | os.PathLike[str] | None = None, *,
        allow_private: bool = False, styles: str | None = None, vocab: str | None = None,
        style: str | None = None) -> ModelVoice:  # fmt: skip
    """A voice model (a path or an http(s) URL) checked and installed as its file's stem:
    a Piper voice ``X.onnx`` with ``X.onnx.json`` beside it, or a Kokoro model, told by its
    inputs, with its ``styles`` (an .npz of style arrays), its vocabulary (``vocab``, else
    ``vocab.json`` or ``config.json`` beside it) and the ``style`` its stem alone speaks (else
    the first). Nothing is kept of a voice that is refused."""
    remote, model_source, file_name = _place(source)
    if not file_name.endswith(".onnx"):
        raise VoiceError(f"a voice model is a .onnx file, not {source!r}")
    name = check_name(file_name.removesuffix(".onnx"))
    if ":" in name:
        raise VoiceError(f"not a voice name: {name!r} (a colon names a Kokoro model's style)")
    from . import _engine

    if name in {n for pair in _engine.voices() for n in pair}:
        raise VoiceError(f"{name!r} is the name of a bundled voice")
    root = store_dir(folder)
    if (root / name).exists():
        raise VoiceError(f"the voice {name!r} is already installed (montavo voices remove "
                         f"{name} first)")  # fmt: skip
    onnx, _ = _modules()
    root.mkdir(parents=True, exist_ok=True)
    # Made with the umask, not mkdtemp's 0700: a store an operator fills for a service user
    # must stay readable by it once the folder takes the voice's name.
    work = root / f".{name}.new-{secrets.token_hex(8)}"
    work.mkdir()
    fetch = _fetcher(allow_private)
    try:
        if remote:
            fetch(source, work / "source.onnx", MODEL_BYTES[1], "the model")
            model = work / "source.onnx"
        else:
            model = model_source
            if not model.is_file():
                raise VoiceError(f"no such model file: {source}")
        size = model.stat().st_size
        if not MODEL_BYTES[0] <= size <= MODEL_BYTES[1]:
            raise VoiceError(f"{file_name} is {size:,} bytes; a voice model is from "
                             f"{MODEL_BYTES[0]:,} to {MODEL_BYTES[1]:,}")  # fmt: skip
        digest = _sha256(model)
        try:
            graph = onnx.load(str(model))
        except Exception:
            raise VoiceError(f"{file_name} is not an ONNX model (it does not load)") from None
        inputs = _inputs(graph)
        kokoro = styles is not None or sorted(inputs) == sorted(KOKORO_INPUTS)
        if kokoro:
            if styles is None:
                raise VoiceError(f"{file_name} is a Kokoro model: give its styles (--styles "
                                 "VOICES.npz)")  # fmt: skip
            found = _add_kokoro(graph, model, work, source, (styles, vocab, style), fetch)
        else:
            if vocab is not None or style is not None:
                raise VoiceError(f"{file_name} is not a Kokoro model: a vocabulary or a style "
                                 "is only for one")  # fmt: skip
            found = _add_piper(graph, model, work, source, remote, fetch)
        found |= {"sha256": digest, "source": source}
        (work / FOUND).write_text(json.dumps(found, indent=1) + "\n", encoding="utf-8")
        try:
            work.rename(root / name)  # refused when another add of the name came first
        except OSError:
            raise VoiceError(f"the voice {name!r} is already installed") from None
    finally:
        shutil.rmtree(work, ignore_errors=True)
    voice = find(name, folder)
    assert voice is not None
    return voice


def _place(source: str) -> tuple[bool, Path, str]:
    """Whether a source is fetched, the local file it names otherwise, and its file's name."""
    parts = urllib.parse.urlsplit(source)
    remote = parts.scheme in ("http", "https")
    if parts.scheme and not remote and parts.scheme != "file" and len(parts.scheme) > 1:
        raise VoiceError(f"a voice comes from a file or an http(s) URL, not {source!r}")
    local = Path(urllib.parse.unquote(parts.path) if parts.scheme == "file" else source)
    name = urllib.parse.unquote(parts.path.rsplit("/", 1)[-1]) if remote else local.name
    return remote, local, name


def _inputs(graph: Any) -> list[str]:
    g = graph.graph
    return [i.name for i in g.input if i.name not in {t.name for t in g.initializer}]


def _add_piper(graph: Any, model: Path, work: Path, source: str, remote: bool,
               fetch: Callable[[str, Path, int, str], None]) -> dict[str, Any]:  # fmt: skip
    if remote:
        fetch(source + ".json", work / CONFIG, CONFIG_BYTES, "the config")
        card = source.rsplit("/", 1)[0] + "/" + CARD
        try:
            fetch(card, work / CARD, CARD_BYTES, "the model card")
        except DownloadError:
            pass  # a voice need not come with one
        origin = None
    else:
        origin = model
        config_file = model.with_name(model.name + ".json")
        if not config_file.is_file():
            raise VoiceError(f"its config is not beside it: {config_file}")
        _copy_small(config_file, work / CONFIG, CONFIG_BYTES, "the config")
        if (model.parent / CARD).is_file():
            _copy_small(model.parent / CARD, work / CARD, CARD_BYTES, "the model card")
    config = check_config(work / CONFIG)
    import onnx

    outputs = patch(graph, config)
    onnx.save(graph, str(work / MODEL))
    del graph
    if model.parent == work:
        model.unlink()
    found = verify(work / MODEL, config, outputs)
    card_text = (work / CARD).read_text("utf-8", "replace") if (work / CARD).is_file() else ""
    language = config.get("language", {}).get("code") or config["espeak"]["voice"]
    return found | {"format": FORMAT, "language": str(language),
                    "sample_rate": config["audio"]["sample_rate"],
                    "licence": licence_of(card_text, origin)}  # fmt: skip


def _add_kokoro(graph: Any, model: Path, work: Path, source: str,
                given: tuple[str | None, str | None, str | None],
                fetch: Callable[[str, Path, int, str], None]) -> dict[str, Any]:  # fmt: skip
    styles_source, vocab_source, chosen = given
    assert styles_source is not None
    remote_model = model.parent == work
    styles_file = _obtain(styles_source, work / "source-styles", STYLES_BYTES, "the styles",
                          fetch)  # fmt: skip
    if vocab_source is None:
        vocab_file, vocab_source = _vocab_beside(source, remote_model, work, fetch)
    else:
        vocab_file = _obtain(vocab_source, work / "source-vocab", VOCAB_BYTES,
                             "the vocabulary", fetch)  # fmt: skip
    vocabulary = check_vocab(vocab_file)
    style_arrays = check_styles(styles_file)
    from . import _engine

    espeak = {n for pair in _engine.voices() for n in pair}
    languages = {k: STYLE_LANGUAGES[k[0]] for k in style_arrays
                 if k[:1] in STYLE_LANGUAGES and STYLE_LANGUAGES[k[0]] in espeak}  # fmt: skip
    if not languages:
        raise VoiceError("none of the styles names a language spoken here (its first letter: "
                         f"{', '.join(sorted(STYLE_LANGUAGES))})")  # fmt: skip
    default = chosen if chosen is not None else next(iter(languages))
    if default not in languages:
        raise VoiceError(f"the styles hold no style {default!r} spoken here (they hold "
                         f"{', '.join(languages)})")  # fmt: skip
    import numpy as np
    import onnx

    outputs = patch_kokoro(graph)
    onnx.save(graph, str(work / MODEL))
    del graph
    if remote_model:
        model.unlink()
    kept = {k: style_arrays[k] for k in languages}
    np.savez(work / STYLES, **kept)  # type: ignore[arg-type]
    (work / VOCAB).write_text(json.dumps({"vocab": vocabulary}, ensure_ascii=False) + "\n",
                              encoding="utf-8")  # fmt: skip
    found = verify_kokoro(work / MODEL, vocabulary, kept[default], outputs)
    origins = {"model": None if remote_model else model,
               "styles": None if styles_file.parent == work else styles_file,
               "vocab": None if vocab_file.parent == work else vocab_file}  # fmt: skip
    for fetched in (styles_file, vocab_file):
        if fetched.parent == work:
            fetched.unlink()  # kept as read: styles.npz, vocab.json
    return found | {"format": KOKORO, "language": languages[default],
                    "sample_rate": KOKORO_RATE, "licence": kokoro_licence(origins),
                    "styles": languages, "default": default,
                    "styles_source": styles_source, "vocab_source": vocab_source}  # fmt: skip


def _obtain(source: str, dst: Path, limit: int, what: str,
            fetch: Callable[[str, Path, int, str], None]) -> Path:  # fmt: skip
    """A file the voice needs: fetched to ``dst`` from a URL, else the local file itself."""
    remote, local, _ = _place(source)
    if remote:
        fetch(source, dst, limit, what)
        return dst
    if not local.is_file():
        raise VoiceError(f"no such file ({what}): {source}")
    if local.stat().st_size > limit:
        raise VoiceError(f"{what} ({local.name}) is larger than {limit:,} bytes")
    return local


def _vocab_beside(source: str, remote: bool, work: Path,
                  fetch: Callable[[str, Path, int, str], None]) -> tuple[Path, str]:  # fmt: skip
    """A Kokoro model's vocabulary when none is given: vocab.json or config.json beside it."""
    if remote:
        base = source.rsplit("/", 1)[0]
        for name in ("vocab.json", "config.json"):
            try:
                fetch(f"{base}/{name}", work / "source-vocab", VOCAB_BYTES, "the vocabulary")
            except DownloadError:
                continue
            return work / "source-vocab", f"{base}/{name}"
        raise VoiceError(f"no vocab.json or config.json beside {source} (give --vocab)")
    _, local, _ = _place(source)
    for name in ("vocab.json", "config.json"):
        if (local.parent / name).is_file():
            path = local.parent / name
            if path.stat().st_size > VOCAB_BYTES:
                raise VoiceError(f"the vocabulary ({name}) is larger than {VOCAB_BYTES:,} bytes")
            return path, str(path)
    raise VoiceError(f"no vocab.json or config.json beside {local} (give --vocab)")


def check_vocab(path: Path) -> dict[str, int]:
    """A Kokoro vocabulary, ``{"vocab": {symbol: id}}``: single characters to ids."""
    try:
        vocab = json.loads(path.read_text(encoding="utf-8")).get("vocab")
    except (UnicodeDecodeError, ValueError, AttributeError):
        raise VoiceError("the vocabulary is not a JSON object") from None
    if not isinstance(vocab, dict) or not vocab or not all(
        isinstance(k, str) and len(k) == 1 and isinstance(v, int) and not isinstance(v, bool)
        and 0 < v < 1_000_000 for k, v in vocab.items()
    ):  # fmt: skip
        raise VoiceError("the vocabulary's vocab is not a map of single characters to ids")
    return vocab


def check_styles(path: Path) -> dict[str, Any]:
    """A Kokoro model's styles, each a float32 array of (rows, 1, width); each member's header is
    read before its data, so a file that claims a huge array is refused unread."""
    import zipfile

    import numpy as np

    shape = (STYLE_ROWS, 1, STYLE_WIDTH)
    out = {}
    try:
        with zipfile.ZipFile(path) as z:
            members = z.infolist()
            if not members or len(members) > 1000:
                raise VoiceError(f"the styles file holds {len(members)} arrays")
            for member in members:
                name = member.filename.removesuffix(".npy")
                if not name or not name.isidentifier():
                    raise VoiceError(f"the styles file holds an array named {name!r}")
                with z.open(member) as f:
                    version = np.lib.format.read_magic(f)
                    read = (np.lib.format.read_array_header_1_0 if version == (1, 0)
                            else np.lib.format.read_array_header_2_0)  # fmt: skip
                    got, fortran, dtype = read(f)
                    if got != shape or dtype != np.dtype("<f4") or fortran:
                        raise VoiceError(f"the style {name} is {dtype} {got}, not float32 "
                                         f"{shape}")  # fmt: skip
                with z.open(member) as f:
                    array = np.lib.format.read_array(f, allow_pickle=False)
                if not np.isfinite(array).all():
                    raise VoiceError(f"the style {name} holds values that are not numbers")
                out[name] = array
    except (zipfile.BadZipFile, ValueError, EOFError, OSError) as exc:
        raise VoiceError(f"the styles file is not an .npz of style arrays ({exc})") from None
    return out


def patch_kokoro(graph: Any) -> dict[str, str]:
    """The graph with each token's length (in units of audio) an output: the tensor its
    lengths are rounded, clipped, cast and taken into before they are summed."""
    from onnx import TensorProto, helper

    g = graph.graph
    inputs = _inputs(graph)
    if sorted(inputs) != sorted(KOKORO_INPUTS):
        raise VoiceError(f"the model's inputs are {', '.join(inputs) or 'none'}, not a Kokoro "
                         f"model's {', '.join(KOKORO_INPUTS)}")  # fmt: skip
    consumers: dict[str, list[Any]] = {}
    for n in g.node:
        for i in n.input:
            consumers.setdefault(i, []).append(n)

    def after(node: Any, op: str) -> Any:
        nexts = [n for n in consumers.get(node.output[0], []) if n.op_type == op]
        return nexts[0] if len(nexts) == 1 else None

    ends = []
    for n in g.node:
        if n.op_type != "Round":
            continue
        for op in ("Clip", "Cast", "Gather"):
            n = after(n, op) if n is not None else None
        if n is not None:
            ends.append(n.output[0])
    if len(ends) != 1:
        raise VoiceError(f"the model has {len(ends)} chains of Round, Clip, Cast and Gather, "
                         "not the one whose output is each token's length")  # fmt: skip
    g.output.append(helper.make_tensor_value_info(ends[0], TensorProto.INT64, [None]))
    return {"audio": g.output[0].name, "durations": ends[0]}


def verify_kokoro(model: Path, vocab: dict[str, int], style: Any,
                  outputs: dict[str, str]) -> dict[str, Any]:  # fmt: skip
    """The patched model spoken once: its samples per unit of length, found rather than
    assumed."""
    import numpy as np

    from .engine.piper import session_options

    _, ort = _modules()
    try:
        session = ort.InferenceSession(str(model), session_options(),
                                       providers=["CPUExecutionProvider"])  # fmt: skip
    except Exception as exc:
        raise VoiceError(f"onnxruntime cannot load the model: {str(exc).splitlines()[0]}"
                         ) from None  # fmt: skip
    ids = [vocab[ch] for ch in "həlˈoʊ wˈɜːld" if ch in vocab] or list(vocab.values())[:12]
    feed = {"tokens": np.array([[0, *ids, 0]], np.int64), "style": style[len(ids)],
            "speed": np.ones(1, np.float32)}  # fmt: skip
    try:
        audio, durations = session.run([outputs["audio"], outputs["durations"]], feed)
    except Exception as exc:
        raise VoiceError(f"the model does not speak: {str(exc).splitlines()[0]}") from None
    audio, durations = audio.ravel(), durations.ravel()
    units = int(durations.sum())
    per_unit = audio.size // units if units > 0 else 0
    if durations.size != len(ids) + 2 or not per_unit or per_unit * units != audio.size:
        raise VoiceError("the model's token lengths do not account for its audio")
    return {"audio": outputs["audio"], "durations": outputs["durations"],
            "samples_per_unit": per_unit}  # fmt: skip


def kokoro_licence(origins: dict[str, Path | None]) -> str:
    """The licence each of a Kokoro model's files states, as the package it came in says."""
    said: dict[str, list[str]] = {}
    for what, path in origins.items():
        stated = (_package_licence(path, full=True) if path is not None else None) or "not stated"
        said.setdefault(stated, []).append(what)
    if len(said) == 1:
        return next(iter(said))
    return "; ".join(f"{' and '.join(whats)}: {stated}" for stated, whats in said.items())


def _modules() -> tuple[Any, Any]:
    try:
        import numpy  # noqa: F401
        import onnx
        import onnxruntime
    except ImportError:
        raise VoiceError(NEEDS) from None
    return onnx, onnxruntime


def _sha256(path: Path) -> str:
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(1 << 20):
            h.update(chunk)
    return h.hexdigest()


def _copy_small(src: Path, dst: Path, limit: int, what: str) -> None:
    if src.stat().st_size > limit:
        raise VoiceError(f"{what} ({src.name}) is larger than {limit:,} bytes")
    shutil.copyfile(src, dst)


def _fetcher(allow_private: bool) -> Callable[[str, Path, int, str], None]:
    sessions: list[Any] = []  # made on the first fetch: a voice from files needs none

    def opened() -> Any:
        if not sessions:
            if allow_private:
                import requests

                session = requests.Session()
                session.trust_env = False
            else:
                from .reach import public_session

                session = public_session()
            sessions.append(session)
        return sessions[0]

    def fetch(url: str, dst: Path, limit: int, what: str) -> None:
        session = opened()
        try:
            with session.get(url, stream=True, timeout=(10, 60)) as answer:
                if answer.status_code != 200:
                    raise DownloadError(f"cannot fetch {what}: {url} answered "
                                        f"{answer.status_code}")  # fmt: skip
                length = answer.headers.get("Content-Length")
                if length and length.isdigit() and int(length) > limit:
                    raise VoiceError(f"{what} at {url} is larger than {limit:,} bytes")
                got = 0
                with open(dst, "wb") as f:
                    for chunk in answer.iter_content(1 << 20):
                        got += len(chunk)
                        if got > limit:
                            raise VoiceError(f"{what} at {url} is larger than {limit:,} bytes")
                        f.write(chunk)
        except OSError as exc:  # requests' errors are OSErrors
            raise DownloadError(f"cannot fetch {what} from {url}: {exc}") from None

    return fetch


def check_config(path: Path) -> dict[str, Any]:
    """The voice's config, refused unless it holds what speaking with it needs."""
    try:
        config = json.loads(path.read_text(encoding="utf-8"))
    except (UnicodeDecodeError, ValueError):
        raise VoiceError("the voice's config is not JSON") from None
    if not isinstance(config, dict):
        raise VoiceError("the voice's config is not a JSON object")

    def field(*keys: str) -> Any:
        value: Any = config
        for key in keys:
            if not isinstance(value, dict) or key not in value:
                raise VoiceError(f"the voice's config has no {'.'.join(keys)}")
            value = value[key]
        return value

    rate = field("audio", "sample_rate")
    if isinstance(rate, bool) or not isinstance(rate, int) or not 8000 <= rate <= 192000:
        raise VoiceError(f"the voice's audio.sample_rate is not a sample rate: {rate!r}")
    if field("phoneme_type") != "espeak":
        raise VoiceError(f"the voice's phonemes are {config['phoneme_type']!r}; only espeak "
                         "phonemes are spoken here")  # fmt: skip
    from . import _engine

    voice = field("espeak", "voice")
    if not isinstance(voice, str) or voice not in {n for p in _engine.voices() for n in p}:
        raise VoiceError(f"the voice's espeak.voice {voice!r} is not a voice espeak-ng has")
    ids = field("phoneme_id_map")
    if not isinstance(ids, dict) or not all(
        isinstance(v, list) and v and all(isinstance(i, int) and not isinstance(i, bool)
                                          for i in v) for v in ids.values()):  # fmt: skip
        raise VoiceError("the voice's phoneme_id_map is not a map of phonemes to ids")
    missing = [p for p in "^_$" if p not in ids]
    if missing:
        raise VoiceError(f"the voice's phoneme_id_map has no {' '.join(missing)}")
    speakers = field("num_speakers")
    if isinstance(speakers, bool) or not isinstance(speakers, int) or speakers < 1:
        raise VoiceError(f"the voice's num_speakers is not a count: {speakers!r}")
    scales = config.get("inference", {})
    if not isinstance(scales, dict) or not all(
        isinstance(scales.get(k, 0.0), int | float) for k in SCALES
    ):
        raise VoiceError("the voice's inference scales are not numbers")
    return config


SCALES = {"noise_scale": 0.667, "length_scale": 1.0, "noise_w": 0.8}


def scales_of(config: dict[str, Any]) -> list[float]:
    given = config.get("inference", {})
    return [float(given.get(k, default)) for k, default in SCALES.items()]


def patch(graph: Any, config: dict[str, Any]) -> dict[str, Any]:
    """The graph made as it is spoken here, in place: the frames of each id (the only Ceil)
    an output, and each random draw an input the caller fills from a seed, so the same text
    gives the same audio. What it names is returned."""
    from onnx import TensorProto, helper

    g = graph.graph
    inputs = [i.name for i in g.input if i.name not in {t.name for t in g.initializer}]
    wanted = list(INPUTS) + (["sid"] if config["num_speakers"] > 1 else [])
    if sorted(inputs) != sorted(wanted):
        raise VoiceError(f"the model's inputs are {', '.join(inputs) or 'none'}, not a Piper "
                         f"voice's {', '.join(wanted)}")  # fmt: skip
    ceil = [n for n in g.node if n.op_type == "Ceil"]
    if len(ceil) != 1:
        raise VoiceError(f"the model has {len(ceil)} Ceil nodes, not the one whose output is "
                         "each phoneme's length")  # fmt: skip
    audio = g.output[0].name
    durations = ceil[0].output[0]
    g.output.append(helper.make_tensor_value_info(durations, TensorProto.FLOAT, [None, 1, None]))
    noise = []
    for n in [n for n in g.node if n.op_type == "RandomNormalLike"]:
        name = f"noise_{len(noise)}"
        shape, zeros = f"{name}/shape", f"{name}/zeros"
        g.input.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, [1, None, None]))
        g.initializer.append(helper.make_tensor(zeros, TensorProto.INT64, [3], [0, 0, 0]))
        # Both new nodes take the old one's place, so the order stays topological.
        k = list(g.node).index(n)
        g.node.remove(n)
        g.node.insert(k, helper.make_node("Slice", [name, zeros, shape], [n.output[0]]))
        g.node.insert(k, helper.make_node("Shape", [n.input[0]], [shape]))
        # The shape each draw takes, read once when the voice is added.
        g.output.append(helper.make_tensor_value_info(shape, TensorProto.INT64, [3]))
        noise.append(name)
    return {"audio": audio, "durations": durations, "noise": noise}


def verify(model: Path, config: dict[str, Any], outputs: dict[str, Any]) -> dict[str, Any]:
    """The patched model spoken once: each noise input's channels and what its length
    follows, and the samples per frame, found rather than assumed."""
    import numpy as np

    from .engine.piper import session_options

    _, ort = _modules()
    try:
        session = ort.InferenceSession(str(model), session_options(),
                                       providers=["CPUExecutionProvider"])  # fmt: skip
    except Exception as exc:
        raise VoiceError(f"onnxruntime cannot load the model: {str(exc).splitlines()[0]}"
                         ) from None  # fmt: skip
    id_map = config["phoneme_id_map"]
    phonemes = [p for p in id_map if p not in "^_$ "][:12]
    ids = id_map["^"] + id_map["_"]
    for p in phonemes:
        ids += id_map[p] + id_map["_"]
    ids += id_map["$"]
    scales = scales_of(config)
    length = FRAMES_PER_ID * max(1.0, scales[1]) * len(ids)
    feed = {"input": np.array([ids], np.int64), "input_lengths": np.array([len(ids)], np.int64),
            "scales": np.array(scales, np.float32)}  # fmt: skip
    if config["num_speakers"] > 1:
        feed["sid"] = np.zeros(1, np.int64)
    # Wider than any draw: a Slice takes what the graph asks for.
    for name in outputs["noise"]:
        feed[name] = np.zeros((1, 1024, int(length)), np.float32)
    shapes = [f"{n}/shape" for n in outputs["noise"]]
    try:
        got = session.run([outputs["audio"], outputs["durations"], *shapes], feed)
    except Exception as exc:
        raise VoiceError(f"the model does not speak: {str(exc).splitlines()[0]}") from None
    audio, durations = got[0].ravel(), got[1].ravel()
    frames = int(durations.sum())
    hop = audio.size // frames if frames else 0
    if durations.size != len(ids) or not hop or hop * frames != audio.size:
        raise VoiceError("the model's phoneme lengths do not account for its audio")
    noise = []
    for name, shape in zip(outputs["noise"], got[2:], strict=True):
        follows = "ids" if shape[2] == len(ids) else "frames" if shape[2] == frames else None
        if shape[0] != 1 or follows is None:
            raise VoiceError("the model draws noise of a shape this does not know")
        noise.append({"name": name, "channels": int(shape[1]), "follows": follows})
    return {"audio": outputs["audio"], "durations": outputs["durations"], "hop": hop,
            "noise": noise}  # fmt: skip


def licence_of(card: str, origin: Path | None) -> str:
    """The licence as the voice's files state it: the model card's licence lines (with the
    heading they stand under) and, for a voice installed from a package, its licence."""
    said, heading = [], ""
    for line in card.splitlines():
        text = line.strip().lstrip("*-# ").strip()
        if line.lstrip().startswith("#"):
            heading = text
        elif text.lower().startswith(("license", "licence")) and ":" in text:
            value = text.split(":", 1)[1].strip()
            said.append(f"{value} ({heading})" if heading else value)
    if said:
        statements = ["model card: " + "; ".join(said)]
    else:
        statements = []
    package = _package_licence(origin) if origin is not None else None
    if package:
        statements.append(package)
    return "; ".join(statements) or "not stated"


def _package_licence(path: Path, full: bool = False) -> str | None:
    """The licence of the installed distribution the file belongs to, if any; ``full``, with
    the names of its licence files (a package may ship parts under several licences)."""
    import importlib.metadata

    try:
        target = path.resolve()
    except OSError:
        return None
    for dist in importlib.metadata.distributions():
        for file in dist.files or ():
            if file.name == target.name and Path(str(dist.locate_file(file))).resolve() == target:
                meta = dist.metadata
                stated = meta.get("License-Expression") or meta.get("License")
                name = meta.get("Name", "")
                named = meta.get_all("License-File") or []
                if full and stated and named:
                    stated += f" (licence files: {', '.join(named)})"
                return f"package {name}: {stated}" if stated else None
    return None
