"""The module's boundary: namespace, introspection, argument binding and conversion, name lookup
and the traceback entries it adds."""

import builtins
import inspect
import json
import os
import re
import subprocess
import time
import urllib.parse
from types import SimpleNamespace

import pytest
import requests

from conftest import entries

CALLABLES = ["_download_video", "_generate_tts", "_build_atempo_chain", "run_recap"]


def test_namespace_holds_the_modules_settings_and_callables_in_order(mm):
    names = [n for n in vars(mm) if n not in {"__name__", "__doc__", "__package__", "__loader__",
                                              "__spec__", "__file__"}]  # fmt: skip
    assert names == [
        "__builtins__", "json", "subprocess", "requests", "base64", "re", "time", "os", "quote",
        "DOWNLOAD_API_ORIGIN", "DOWNLOAD_SITE_ORIGIN", "SPEECH_ORIGIN", *CALLABLES, "__test__",
    ]  # fmt: skip
    assert mm.__builtins__ is builtins
    assert (mm.json, mm.subprocess, mm.requests, mm.re, mm.time, mm.os) == (
        json, subprocess, requests, re, time, os)  # fmt: skip
    assert mm.quote is urllib.parse.quote
    assert mm.__test__ == {}
    assert mm.__name__ == "montavo.montavo" and mm.__package__ == "montavo"
    assert mm.__file__.endswith(".so") and mm.__doc__
    assert (mm.DOWNLOAD_API_ORIGIN, mm.DOWNLOAD_SITE_ORIGIN, mm.SPEECH_ORIGIN) == (
        "https://api.download.example", "https://download.example", "https://speech.example")  # fmt: skip


def test_introspection(mm):
    expected = {
        "_download_video": ({"url": "str", "output_file": "str", "return": "None"}, None,
                            "Download YouTube video via download.example API."),
        "_generate_tts": ({"text": "str", "output_file": "str", "voice": "str", "return": "None"},
                          None, "Generate TTS audio using speech.example API."),
        "_build_atempo_chain": ({"speed": "float", "return": "str"}, None,
                                "\n    Build ffmpeg atempo filter chain.\n    atempo is limited "
                                "to 0.5-2.0 range per filter, so we chain for higher speeds.\n    "),
        "run_recap": ({"youtube_url": "str", "segments_file": "str", "speed_factor": "float",
                       "tts_voice": "str", "output_dir": "str", "return": "str"}, (".",),
                      "\n    Main recap processing engine.\n    \n    1. Download YouTube video\n"
                      "    2. Load segments.json\n    3. Generate TTS for each segment\n"
                      "    4. Cut video clips\n    5. Merge clips with audio\n"
                      "    6. Concatenate all clips\n    7. Convert to 9:16 vertical + apply speed\n"
                      "    8. Cleanup temp files\n    \n    Returns path to FINAL_RECAP.mp4\n    "),
    }  # fmt: skip
    for name, (annotations, defaults, doc) in expected.items():
        fn = getattr(mm, name)
        assert fn.__name__ == fn.__qualname__ == name
        assert fn.__module__ == "montavo.montavo"
        assert fn.__doc__ == doc
        assert list(fn.__annotations__.items()) == list(annotations.items())
        assert fn.__defaults__ == defaults
        assert fn.__kwdefaults__ is None
        assert callable(fn)


def test_signatures(mm):
    assert str(inspect.signature(mm.run_recap)) == (
        "(youtube_url: 'str', segments_file: 'str', speed_factor: 'float', tts_voice: 'str', "
        "output_dir: 'str' = '.') -> 'str'"
    )
    assert str(inspect.signature(mm._download_video)) == (
        "(url: 'str', output_file: 'str') -> 'None'")  # fmt: skip
    assert str(inspect.signature(mm._generate_tts)) == (
        "(text: 'str', output_file: 'str', voice: 'str') -> 'None'")  # fmt: skip
    assert str(inspect.signature(mm._build_atempo_chain)) == "(speed: 'float') -> 'str'"
    for name in CALLABLES:
        kinds = {p.kind for p in inspect.signature(getattr(mm, name)).parameters.values()}
        assert kinds == {inspect.Parameter.POSITIONAL_OR_KEYWORD}


BINDING_ERRORS = [
    ("_generate_tts", ("a", "b"), {}, "_generate_tts() takes exactly 3 positional arguments (2 given)"),
    ("_generate_tts", (), {"text": "a", "voice": "b"},
     "_generate_tts() takes exactly 3 positional arguments (1 given)"),
    ("_generate_tts", ("a", "b", "c", "d"), {},
     "_generate_tts() takes exactly 3 positional arguments (4 given)"),
    ("_generate_tts", ("a", "b", "c", "d"), {"voice": "x"},
     "_generate_tts() takes exactly 3 positional arguments (4 given)"),
    ("_generate_tts", ("a", "b", "c"), {"speed": 1},
     "_generate_tts() got an unexpected keyword argument 'speed'"),
    ("_download_video", ("a",), {"url": "b"},
     "_download_video() got multiple values for keyword argument 'url'"),
    ("_download_video", (), {}, "_download_video() takes exactly 2 positional arguments (0 given)"),
    ("_download_video", (), {"output_file": "x"},
     "_download_video() takes exactly 2 positional arguments (0 given)"),
    ("_build_atempo_chain", (), {}, "_build_atempo_chain() takes exactly 1 positional argument (0 given)"),
    ("_build_atempo_chain", (1, 2), {}, "_build_atempo_chain() takes exactly 1 positional argument (2 given)"),
    ("_build_atempo_chain", (), {"sped": 1.0},
     "_build_atempo_chain() got an unexpected keyword argument 'sped'"),
    ("run_recap", ("a", "b", 1.0), {}, "run_recap() takes at least 4 positional arguments (3 given)"),
    ("run_recap", ("a", "b", 1.0, "v", ".", "x"), {},
     "run_recap() takes at most 5 positional arguments (6 given)"),
    ("run_recap", ("a", "b", 1.0, "v", ".", "x"), {"tts_voice": "v"},
     "run_recap() takes at most 5 positional arguments (6 given)"),
    ("run_recap", (), {"youtube_url": "a", "speed_factor": 1.0, "tts_voice": "v", "output_dir": "."},
     "run_recap() takes at least 4 positional arguments (1 given)"),
    ("run_recap", ("a", "b"), {"tts_voice": "v"},
     "run_recap() takes at least 4 positional arguments (2 given)"),
    ("run_recap", ("a", "b", 1.0, "v"), {"output_dir": ".", "youtube_url": "a"},
     "run_recap() got multiple values for keyword argument 'youtube_url'"),
    # The first offending keyword ends the call, in the caller's order.
    ("run_recap", ("a",), {"bogus": 1, "youtube_url": "a"},
     "run_recap() got an unexpected keyword argument 'bogus'"),
    ("run_recap", ("a",), {"youtube_url": "a", "bogus": 1},
     "run_recap() got multiple values for keyword argument 'youtube_url'"),
]  # fmt: skip

FIRST_LINE = {
    "_download_video": 23,
    "_generate_tts": 76,
    "_build_atempo_chain": 97,
    "run_recap": 114,
}


@pytest.mark.parametrize("name,args,kwargs,message", BINDING_ERRORS)
def test_binding_errors(mm, name, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        getattr(mm, name)(*args, **kwargs)
    assert str(info.value) == message
    assert entries(info.value) == [(name, FIRST_LINE[name])]


def test_binding_errors_through_a_keyword_dict_and_non_string_keywords(mm):
    with pytest.raises(TypeError, match=r"got an unexpected keyword argument 'speed'") as info:
        mm._generate_tts.__call__("a", "b", "c", **{"speed": 1})
    assert entries(info.value) == [("_generate_tts", 76)]
    with pytest.raises(TypeError, match="keywords must be strings") as info:
        mm._build_atempo_chain(**{1: 2})
    assert entries(info.value) == []


def test_keywords_match_by_equality_not_only_identity(mm):
    name = "".join(["sp", "eed"])  # a str built at run time, not interned
    assert mm._build_atempo_chain(**{name: 3.0}) == "atempo=2.0,atempo=1.5000"


@pytest.mark.parametrize(
    "value,expected", [(2, "atempo=2.0"), (True, "atempo=1.0"), (-1.0, "atempo=-1.0")]
)
def test_float_conversion_of_numbers(mm, value, expected):
    assert mm._build_atempo_chain(value) == expected


def test_float_conversion_of_objects(mm):
    class WithFloat:
        def __float__(self):
            return 3.0

    class WithIndex:
        def __index__(self):
            return 4

    class FloatSub(float):
        pass

    assert mm._build_atempo_chain(WithFloat()) == "atempo=2.0,atempo=1.5000"
    assert mm._build_atempo_chain(WithIndex()) == "atempo=2.0,atempo=2.0000"
    assert mm._build_atempo_chain(speed=FloatSub(1.5)) == "atempo=1.5"
    for bad, exc in [("2", TypeError), (None, TypeError), (10**400, OverflowError)]:
        with pytest.raises(exc) as info:
            mm._build_atempo_chain(bad)
        assert entries(info.value) == [("_build_atempo_chain", 97)]


def test_conversion_error_of_speed_factor_comes_before_text_checks(mm):
    with pytest.raises(TypeError, match="must be real number, not str") as info:
        mm.run_recap(123, "segments.json", "fast", "v")
    assert entries(info.value) == [("run_recap", 117)]


class Text(str):
    pass


TEXT_ERRORS = [
    ("_generate_tts", (None, "out.mp3", "v"), "text", "NoneType"),
    ("_generate_tts", ("hi", b"out.mp3", "v"), "output_file", "bytes"),
    ("_generate_tts", ("hi", "out.mp3", Text("v")), "voice", "Text"),
    ("_download_video", (1, 2), "url", "int"),
    ("run_recap", (123, "s.json", 1.0, "v"), "youtube_url", "int"),
    ("run_recap", ("u", "s.json", 1.0, None), "tts_voice", "NoneType"),
    ("run_recap", ("u", "s.json", 1.0, "v", None), "output_dir", "NoneType"),
    ("run_recap", ("u", Text("s.json"), 1.0, 7), "segments_file", "Text"),
]


@pytest.mark.parametrize("name,args,param,type_name", TEXT_ERRORS)
def test_text_parameters_must_be_exactly_str(mm, name, args, param, type_name, fake_requests):
    fake = fake_requests({"success": True})
    with pytest.raises(TypeError) as info:
        getattr(mm, name)(*args)
    assert str(info.value) == (
        f"Argument '{param}' has incorrect type (expected str, got {type_name})"
    )
    assert entries(info.value) == []
    notes = getattr(info.value, "__notes__", [])
    if type_name == "Text":
        assert len(notes) == 1 and "subclass" in notes[0]
    else:
        assert notes == []
    assert fake.calls == []


def test_names_are_looked_up_at_the_moment_of_use(mm, monkeypatch):
    monkeypatch.delattr(mm, "quote")
    with pytest.raises(NameError, match="name 'quote' is not defined") as info:
        mm._download_video("u", "out.mp4")
    assert entries(info.value) == [("_download_video", 39)]
    # A name missing from the module's namespace is looked for in the builtins next.
    monkeypatch.setattr(builtins, "quote", lambda url, safe: "from-builtins", raising=False)
    monkeypatch.setattr(mm, "requests", SimpleNamespace())
    with pytest.raises(AttributeError, match="get") as info:
        mm._download_video("u", "out.mp4")
    assert entries(info.value) == [("_download_video", 41)]


def test_print_is_the_one_taken_at_import(mm, monkeypatch, capsys, fake_requests):
    fake_requests(requests.ConnectionError("refused"))
    monkeypatch.setattr(builtins, "print", lambda *a, **k: None)
    monkeypatch.setattr(mm, "print", lambda *a, **k: None, raising=False)
    with pytest.raises(requests.ConnectionError):
        mm._download_video("u", "out.mp4")
    assert capsys.readouterr().out == "📥 Requesting download from server...\n"


def test_nested_calls_carry_both_entries_inner_last(mm, monkeypatch, tmp_path, fake_requests):
    fake_requests({"success": False})
    with pytest.raises(Exception, match="Download API error") as info:
        mm.run_recap("u", "s.json", 1.0, "v", str(tmp_path))
    assert entries(info.value) == [("run_recap", 143), ("_download_video", 46)]
    # The namespace decides which step run_recap reaches.
    monkeypatch.setattr(mm, "_download_video", lambda url, out: None)
    with pytest.raises(FileNotFoundError) as info:
        mm.run_recap("u", str(tmp_path / "missing.json"), 1.0, "v", str(tmp_path))
    assert entries(info.value) == [("run_recap", 146)]


def test_repeat_failures_do_not_grow_the_traceback(mm):
    for _ in range(3):
        with pytest.raises(TypeError) as info:
            mm._build_atempo_chain()
        assert entries(info.value) == [("_build_atempo_chain", 97)]
