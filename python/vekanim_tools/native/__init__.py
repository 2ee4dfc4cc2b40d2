"""VEK animations at native speed: frames straight into numpy arrays, and a
structural scan of a file without decoding it (see ``native_all``)."""

from __future__ import annotations

from typing import TYPE_CHECKING

from vekanim_tools.native.native_all import *  # noqa: F403
from vekanim_tools.native.native_all import Palette as Palette
from vekanim_tools.native.native_all import Path as Path
from vekanim_tools.native.native_all import Source as Source
from vekanim_tools.native.native_all import __all__ as __all__

if TYPE_CHECKING:
    from vekanim_tools.native.native_all import Pixels as Pixels
