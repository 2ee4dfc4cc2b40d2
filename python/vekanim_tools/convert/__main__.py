"""python -m vekanim_tools.convert: the converter."""

import sys

from vekanim_tools.convert.command import main

sys.exit(main())
