"""How the module meets the host's own conventions: the import of quote fails as a from-import
does, and the callables pickle and copy by name and document as functions."""

import copy
import inspect
import json
import pickle
import pydoc
import textwrap

import pytest

from conftest import run_child

CALLABLES = ["_download_video", "_generate_tts", "_build_atempo_chain", "run_recap"]


def child(code: str) -> str:
    done = run_child(textwrap.dedent(code))
    assert done.returncode == 0, done.stderr
    return done.stdout


# The interpreter's own `from urllib.parse import quote` next to the module's import, on whatever
# sys.modules["urllib.parse"] holds. requests is loaded first: its import needs quote too.
COMPARE = """
import json, sys, traceback, types
import requests, urllib.parse

def failure(exc):
    return [type(exc).__name__, list(exc.args), exc.name, exc.path, exc.name_from]

def compare():
    try:
        exec("from urllib.parse import quote", {})
    except ImportError as exc:
        expected = failure(exc)
    try:
        import montavo.montavo
    except ImportError as exc:
        actual = failure(exc)
        lines = [(f.f_code.co_name, n) for f, n in traceback.walk_tb(exc.__traceback__)
                 if f.f_code.co_filename == "montavo/montavo"]
        return [actual == expected, actual, lines, "montavo.montavo" in sys.modules]
"""


def test_a_missing_quote_fails_the_import_as_a_from_import_does():
    out = child(
        COMPARE
        + """
saved = urllib.parse.quote
del urllib.parse.quote
print(json.dumps([compare(), urllib.parse.__file__]))
urllib.parse.quote = saved
import montavo.montavo as m
print(m.quote is saved, m._build_atempo_chain(3.0))
"""
    )
    first, again = out.splitlines()
    (same, failure, lines, left), path = json.loads(first)
    assert same
    assert failure == [
        "ImportError",
        [f"cannot import name 'quote' from 'urllib.parse' ({path})"],
        "urllib.parse",
        path,
        "quote",
    ]
    assert lines == [["init montavo.montavo", 20]]
    assert left is False
    assert again == "True atempo=2.0,atempo=1.5000"


def test_every_shape_of_the_from_import_failure_matches_the_interpreter():
    # Each fake stands in for urllib.parse without quote; the last one has quote as a submodule
    # in sys.modules, which a from-import takes.
    out = child(
        COMPARE
        + """
real = sys.modules["urllib.parse"]
def fake(name="urllib.parse", **attrs):
    m = types.ModuleType(name)
    vars(m).update(attrs)
    return m
spec = types.SimpleNamespace
cases = {
    "file": fake(__file__="/lib/parse.py"),
    "no file": fake(),
    "file not text": fake(__file__=7),
    "name not text": fake(__file__="/lib/parse.py", __name__=3),
    "no name": fake(__file__="/lib/parse.py"),
    "initializing": fake(__file__="/lib/parse.py", __spec__=spec(_initializing=True)),
    "initializing, no file": fake(__spec__=spec(_initializing=True)),
    "done initializing": fake(__file__="/lib/parse.py", __spec__=spec(_initializing=False)),
}
del vars(cases["no name"])["__name__"]
for label, module in cases.items():
    sys.modules["urllib.parse"] = module
    print(json.dumps([label, *compare()]))
stand_in = object()
sys.modules["urllib.parse"] = fake("elsewhere")
sys.modules["elsewhere.quote"] = stand_in
import montavo.montavo as m
print(m.quote is stand_in)
"""
    )
    *failures, taken = out.splitlines()
    for line in failures:
        label, same, failure, entry, left = json.loads(line)
        assert same, (label, failure)
        assert entry == [["init montavo.montavo", 20]] and left is False, label
    messages = {json.loads(line)[0]: json.loads(line)[2][1][0] for line in failures}
    assert messages["no file"].endswith("from 'urllib.parse' (unknown location)")
    assert messages["name not text"] == (
        "cannot import name 'quote' from '<unknown module name>' (/lib/parse.py)")  # fmt: skip
    assert "partially initialized module 'urllib.parse'" in messages["initializing"]
    assert taken == "True"


@pytest.mark.parametrize("name", CALLABLES)
def test_callables_pickle_and_copy_by_their_name(mm, name):
    fn = getattr(mm, name)
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        data = pickle.dumps(fn, protocol)
        assert b"montavo.montavo" in data and name.encode() in data
        assert pickle.loads(data) is fn
    assert copy.copy(fn) is fn
    assert copy.deepcopy({"f": [fn]})["f"][0] is fn


def test_a_spawned_pool_runs_a_pickled_callable():
    out = child(
        """
import multiprocessing
import montavo.montavo as m
with multiprocessing.get_context("spawn").Pool(2) as pool:
    result = pool.map_async(m._build_atempo_chain, [3.0, 0.25, 5])
    print(result.get(timeout=30))
"""
    )
    assert out.splitlines() == [
        "['atempo=2.0,atempo=1.5000', 'atempo=0.25', 'atempo=2.0,atempo=2.0,atempo=1.2500']"
    ]


RECAP_DOC = """\
FUNCTIONS
    run_recap(
        youtube_url: 'str',
        segments_file: 'str',
        speed_factor: 'float',
        tts_voice: 'str',
        output_dir: 'str' = '.'
    ) -> 'str'
        Main recap processing engine.

        1. Download YouTube video
        2. Load segments.json
        3. Generate TTS for each segment
        4. Cut video clips
        5. Merge clips with audio
        6. Concatenate all clips
        7. Convert to 9:16 vertical + apply speed
        8. Cleanup temp files

        Returns path to FINAL_RECAP.mp4

DATA
    DOWNLOAD_API_ORIGIN = 'https://api.download.example'
    DOWNLOAD_SITE_ORIGIN = 'https://download.example'
    SPEECH_ORIGIN = 'https://speech.example'
    __test__ = {}

"""


def test_pydoc_lists_run_recap_as_a_function_and_hides_the_private_ones(mm):
    text = pydoc.render_doc(mm, renderer=pydoc.plaintext)
    assert RECAP_DOC in text
    # Without __all__, pydoc leaves out names with a leading underscore.
    assert "_build_atempo_chain" not in text and "_download_video" not in text


@pytest.mark.parametrize(
    "name,heading",
    [
        ("_download_video", "_download_video(url: 'str', output_file: 'str') -> 'None'"),
        ("_generate_tts", "_generate_tts(text: 'str', output_file: 'str', voice: 'str') -> 'None'"),
        ("_build_atempo_chain", "_build_atempo_chain(speed: 'float') -> 'str'"),
        ("run_recap", "run_recap("),
    ],
)
def test_each_callable_is_a_routine_and_its_help_shows_the_signature(mm, name, heading):
    fn = getattr(mm, name)
    assert inspect.isroutine(fn)
    text = pydoc.render_doc(fn, renderer=pydoc.plaintext)
    assert text.splitlines()[2] == heading
    # Attribute access is as before: the module and a class hand out the function itself.
    holder = type("Holder", (), {"fn": fn})
    assert vars(mm)[name] is fn and holder.fn is fn and holder().fn is fn
