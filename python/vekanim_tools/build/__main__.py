"""python -m vekanim_tools.build: the builder's command line."""

import sys

from vekanim_tools.build.command import main

sys.exit(main())
