"""python -m vekanim_tools: the converter (see vekanim_tools.convert)."""

import sys

from vekanim_tools.convert.command import main

sys.exit(main())
