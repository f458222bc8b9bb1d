"""Typing stubs for the native module montavo.montavo."""

import base64 as base64
import json as json
import os as os
import re as re
import subprocess as subprocess
import time as time
from urllib.parse import quote as quote

import requests as requests

DOWNLOAD_API_ORIGIN: str
DOWNLOAD_SITE_ORIGIN: str
SPEECH_ORIGIN: str

def _download_video(url: str, output_file: str) -> None:
    """Download YouTube video via download.example API."""

def _generate_tts(text: str, output_file: str, voice: str) -> None:
    """Generate TTS audio using speech.example API."""

def _build_atempo_chain(speed: float) -> str:
    """Build ffmpeg atempo filter chain."""

def run_recap(
    youtube_url: str,
    segments_file: str,
    speed_factor: float,
    tts_voice: str,
    output_dir: str = ".",
) -> str:
    """Main recap processing engine. Returns path to FINAL_RECAP.mp4."""
