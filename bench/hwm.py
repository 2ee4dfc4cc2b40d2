"""Runs a Python program in this process, then records its peak memory.

Usage: python3 hwm.py RESULT.json -m MODULE [ARGS...]
       python3 hwm.py RESULT.json SCRIPT.py [ARGS...]

Runs the module or script as ``python3 -m``/``python3`` would and writes
{"peak": VmHWM in bytes, "exit": exit status} to RESULT.json; exits with the
program's status. The parent takes the CPU time from os.wait4.
"""

import json
import runpy
import sys

from peak import maxrss


def main() -> int:
    result, target, *rest = sys.argv[1:]
    status = 0
    try:
        if target == "-m":
            sys.argv = [rest[0], *rest[1:]]
            runpy.run_module(rest[0], run_name="__main__", alter_sys=True)
        else:
            sys.argv = [target, *rest]
            runpy.run_path(target, run_name="__main__")
    except SystemExit as e:
        status = e.code if isinstance(e.code, int) else (0 if e.code is None else 1)
        if not isinstance(e.code, int) and e.code is not None:
            print(e.code, file=sys.stderr)
    with open(result, "w") as f:
        json.dump({"peak": maxrss(), "exit": status}, f)
    return status


if __name__ == "__main__":
    sys.exit(main())
