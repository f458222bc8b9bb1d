"""The natural voices installed on this machine: Piper voice models, each a folder of the store
holding the model as it is spoken here (its durations an output, its noise inputs), its
config, its model card when it came with one, and what was found when it was added.

The store is ``$MONTAVO_VOICES``, else ``$XDG_DATA_HOME/montavo/voices`` (by default
``~/.local/share/montavo/voices``). Listing needs nothing beyond the standard library; adding a
voice needs the ``voices`` extra (onnx, onnxruntime, numpy)."""

from __future__ import annotations

import hashlib
import json
import os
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

    @property
    def model(self) -> Path:
        return self.folder / MODEL

    def config(self) -> dict[str, Any]:
        return json.loads((self.folder / CONFIG).read_text(encoding="utf-8"))

    def found(self) -> dict[str, Any]:
        return json.loads((self.folder / FOUND).read_text(encoding="utf-8"))

    @property
    def espeak_voice(self) -> str:
        """The espeak-ng voice its phonemes come from."""
        return str(self.config()["espeak"]["voice"])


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
            voices.append(_read(entry))
        except (OSError, ValueError, KeyError, TypeError):
            continue  # not one this store wrote
    return voices


def find(name: str, folder: str | os.PathLike[str] | None = None) -> ModelVoice | None:
    try:
        check_name(name)
    except VoiceError:
        return None
    entry = store_dir(folder) / name
    if not (entry / FOUND).is_file():
        return None
    return _read(entry)


def _read(entry: Path) -> ModelVoice:
    found = json.loads((entry / FOUND).read_text(encoding="utf-8"))
    return ModelVoice(entry.name, entry, found["language"], int(found["sample_rate"]),
                      found["licence"], found.get("format", FORMAT))  # fmt: skip


def remove(name: str, folder: str | os.PathLike[str] | None = None) -> None:
    check_name(name)
    root = store_dir(folder)
    entry = root / name
    if not (entry / FOUND).is_file():
        raise VoiceError(f"no voice {name!r} is installed in {root}")
    # Moved aside first, so a voice is either whole or gone, never half removed.
    gone = Path(tempfile.mkdtemp(dir=root, prefix=f".{name}.gone-"))
    entry.rename(gone / name)
    shutil.rmtree(gone, ignore_errors=True)


def add(source: str, folder: str | os.PathLike[str] | None = None, *,
        allow_private: bool = False) -> ModelVoice:  # fmt: skip
    """A Piper voice (``X.onnx`` with ``X.onnx.json`` beside it, a path or an http(s) URL)
    checked and installed as ``X``. Nothing is kept of a voice that is refused."""
    parts = urllib.parse.urlsplit(source)
    remote = parts.scheme in ("http", "https")
    if parts.scheme and not remote and parts.scheme != "file" and len(parts.scheme) > 1:
        raise VoiceError(f"a voice comes from a file or an http(s) URL, not {source!r}")
    file_name = (
        urllib.parse.unquote(parts.path.rsplit("/", 1)[-1])
        if remote
        else (Path(urllib.parse.unquote(parts.path) if parts.scheme == "file" else source).name)
    )
    if not file_name.endswith(".onnx"):
        raise VoiceError(f"a Piper voice is a .onnx file (with its .onnx.json), not {source!r}")
    name = check_name(file_name.removesuffix(".onnx"))
    from . import _engine

    if name in {n for pair in _engine.voices() for n in pair}:
        raise VoiceError(f"{name!r} is the name of a bundled voice")
    root = store_dir(folder)
    if (root / name).exists():
        raise VoiceError(f"the voice {name!r} is already installed (montavo voices remove "
                         f"{name} first)")  # fmt: skip
    onnx, _ = _modules()
    root.mkdir(parents=True, exist_ok=True)
    work = Path(tempfile.mkdtemp(dir=root, prefix=f".{name}.new-"))
    try:
        if remote:
            fetch = _fetcher(allow_private)
            fetch(source, work / "source.onnx", MODEL_BYTES[1], "the model")
            fetch(source + ".json", work / CONFIG, CONFIG_BYTES, "the config")
            card = source.rsplit("/", 1)[0] + "/" + CARD
            try:
                fetch(card, work / CARD, CARD_BYTES, "the model card")
            except DownloadError:
                pass  # a voice need not come with one
            model = work / "source.onnx"
            origin = None
        else:
            model = Path(urllib.parse.unquote(parts.path) if parts.scheme == "file" else source)
            origin = model
            if not model.is_file():
                raise VoiceError(f"no such model file: {source}")
            config = model.with_name(model.name + ".json")
            if not config.is_file():
                raise VoiceError(f"its config is not beside it: {config}")
            _copy_small(config, work / CONFIG, CONFIG_BYTES, "the config")
            if (model.parent / CARD).is_file():
                _copy_small(model.parent / CARD, work / CARD, CARD_BYTES, "the model card")
        size = model.stat().st_size
        if not MODEL_BYTES[0] <= size <= MODEL_BYTES[1]:
            raise VoiceError(f"{file_name} is {size:,} bytes; a voice model is from "
                             f"{MODEL_BYTES[0]:,} to {MODEL_BYTES[1]:,}")  # fmt: skip
        config = check_config(work / CONFIG)
        digest = _sha256(model)
        try:
            graph = onnx.load(str(model))
        except Exception:
            raise VoiceError(f"{file_name} is not an ONNX model (it does not load)") from None
        outputs = patch(graph, config)
        onnx.save(graph, str(work / MODEL))
        del graph
        if model.parent == work:
            model.unlink()
        found = verify(work / MODEL, config, outputs)
        card_text = (work / CARD).read_text("utf-8", "replace") if (work / CARD).is_file() else ""
        language = config.get("language", {}).get("code") or config["espeak"]["voice"]
        found |= {
            "format": FORMAT, "language": str(language),
            "sample_rate": config["audio"]["sample_rate"], "sha256": digest,
            "licence": licence_of(card_text, origin), "source": source,
        }  # fmt: skip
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
    from .reach import public_session

    session: Any
    if allow_private:
        import requests

        session = requests.Session()
        session.trust_env = False
    else:
        session = public_session()

    def fetch(url: str, dst: Path, limit: int, what: str) -> None:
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


def _package_licence(path: Path) -> str | None:
    """The licence of the installed distribution the file belongs to, if any."""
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
                return f"package {name}: {stated}" if stated else None
    return None
