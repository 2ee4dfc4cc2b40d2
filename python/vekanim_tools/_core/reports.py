"""Reports in JSON (--json): one object per run on standard output, whose
shape for each command docs/json-reports.md describes."""

from __future__ import annotations

import json
import sys
from typing import Any

from vekanim_tools._core.voice import OUTPUT_LOCK


def emit(document: dict[str, Any]) -> None:
    """Writes `document`, the run's one report, to standard output."""
    with OUTPUT_LOCK:
        json.dump(document, sys.stdout, indent=2)
        sys.stdout.write("\n")
        sys.stdout.flush()
