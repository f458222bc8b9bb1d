"""The recap engine: ``recap()`` and its stages, one module each.

- ``stages``: the call and the order of its stages
- ``inputs``: the segments, the output folder, the source's kind, the options' machine checks;
  every fault as a value (``Fault``)
- ``fetch``: the source at hand (file, http, web page, s3; a download service's client lives
  beside its server in ``montavo.services``)
- ``media``: the one media check (``probe``), lengths, the hardware encoder's answer
- ``voice``: the narrations, spoken here or by a service, and their word times
- ``framing``: ``--framing auto``'s shots and subjects
- ``plan``: the render as one typed value, built once
- ``commands``: every ffmpeg and ffprobe command line
- ``loudness``: the sound's level
- ``render``: one pass or parts, and the cover
- ``publish``: the result's files, together or not at all
- ``report``: progress records
"""

from ..options import RecapKeywords, RecapOptions
from .framing import find_subjects, shot_at, subject_at, subject_in
from .inputs import (
    MAX_SEGMENTS,
    WEB_VIDEO_SITES,
    Checked,
    Fault,
    Source,
    check_count,
    check_options,
    check_output_dir,
    check_segments,
    classify_source,
    load_segments,
    option_faults,
    segment_faults,
)
from .media import MAX_FPS, Probed, hardware_encoder, measure, probe, probed
from .publish import FINAL_NAME, PUBLISHED
from .render import cover, picture_jobs
from .report import Progress, ProgressCallback, Reporter, Stage
from .stages import recap

__all__ = [
    "FINAL_NAME",
    "MAX_FPS",
    "MAX_SEGMENTS",
    "PUBLISHED",
    "WEB_VIDEO_SITES",
    "Checked",
    "Fault",
    "Probed",
    "Progress",
    "ProgressCallback",
    "RecapKeywords",
    "RecapOptions",
    "Reporter",
    "Source",
    "Stage",
    "check_count",
    "check_options",
    "check_output_dir",
    "check_segments",
    "classify_source",
    "cover",
    "find_subjects",
    "hardware_encoder",
    "load_segments",
    "measure",
    "option_faults",
    "picture_jobs",
    "probe",
    "probed",
    "recap",
    "segment_faults",
    "shot_at",
    "subject_at",
    "subject_in",
]
