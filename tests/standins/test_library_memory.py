"""The stand-in library when its own allocations fail: every C function returns, with its own
code or the out-of-memory code; with the out-of-memory code it leaves every handle and what the
handles hold as they were, and the failure's text where it leaves its texts. The calls run in a
process of their own with the allocation-failure hook preloaded (allocation_failures.py)."""
import json
import os
import subprocess
import sys

import pytest

from allocation_failures import CASES

CALLS = os.path.join(os.path.dirname(__file__), "allocation_failures.py")
HOOK = os.environ.get("QUORIXPY_NOMEMORY_HOOK")


def hooked_environment():
    env = dict(os.environ)
    env["LD_PRELOAD"] = ":".join(filter(None, [HOOK, env.get("LD_PRELOAD")]))
    if "ASAN_OPTIONS" in env:  # the hook must come before the sanitizer runtime
        env["ASAN_OPTIONS"] += ":verify_asan_link_order=0"
    return env


@pytest.mark.skipif(not HOOK, reason="needs the allocation-failure hook that tools/devroot builds")
@pytest.mark.parametrize("case", list(CASES))
def test_a_failed_allocation_gives_the_out_of_memory_code_and_changes_nothing(case):
    run = subprocess.run([sys.executable, CALLS, case], env=hooked_environment(),
                         capture_output=True, text=True, timeout=600)
    found = [json.loads(line) for line in run.stdout.splitlines()]
    assert run.returncode == 0 and found, f"status {run.returncode}:\n{run.stderr[-4000:]}"
    assert found[0][case] == []


# A thin call of _platform that makes a handle, with the interpreter's k-th allocation failed
# for every k until it succeeds: a call that raises leaves no handle live. Prints, as JSON, the
# k that left one.
THIN_CALL = """
import json, sys, _testcapi
from quorixpy import _platform
code, env = _platform.loadenv(None)
call = compile(sys.argv[1], "<call>", "eval")
leaving = []
for k in range(1, 1000):
    before = _platform.live_handles()
    _testcapi.set_nomemory(k - 1, k)
    try:
        made = eval(call)
    except MemoryError:
        made = None
    finally:
        _testcapi.remove_mem_hooks()
    if made is not None:
        break
    if _platform.live_handles() != before:
        leaving.append(k)
print(json.dumps(leaving))
"""


@pytest.mark.parametrize("call", ["_platform.loadenv(None)", "_platform.newmodel(env, 'm')"])
def test_a_thin_call_that_runs_out_of_memory_leaves_no_handle(call):
    run = subprocess.run([sys.executable, "-c", THIN_CALL, call], capture_output=True,
                         text=True, timeout=600)
    assert run.returncode == 0, run.stderr[-4000:]
    assert json.loads(run.stdout) == []
