"""python -m vekanim_tools.palettes: the palette converter."""

import sys

from vekanim_tools.palettes.command import main

sys.exit(main())
