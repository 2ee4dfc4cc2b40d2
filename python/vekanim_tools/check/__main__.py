"""python -m vekanim_tools.check: the checker."""

import sys

from vekanim_tools.check.command import main

sys.exit(main())
