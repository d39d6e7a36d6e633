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


# A call that makes a handle, or a Model handed one (made unhindered first), with the
# interpreter's k-th allocation failed for every k until it succeeds (then `release` frees
# what it made): a call that raises leaves no handle live but those live before. A handle whose
# Model's code never ran is still the caller's, which frees it. Prints, as JSON, the k that
# left one.
HANDLE_CALL = """
import gc, json, sys, traceback, _testcapi
from quorixpy import _model, _platform
from quorixpy._env import Env
from quorixpy._model import Model
call = compile(sys.argv[1], "<call>", "eval")
release = compile(sys.argv[2], "<release>", "exec")
# Made only for the calls that need it: making it runs the code of Env() once, and the
# interpreter's first runs of an instruction take other paths than the later ones.
if "env" in sys.argv[1]:
    environment = Env()
    env = environment._cenv
leaving = []
for k in range(1, 1000):
    before = _platform.live_handles()
    handed = _platform.newmodel(env, "h")[1] if "handed" in sys.argv[1] else None
    taken = False
    _testcapi.set_nomemory(k - 1, k)
    try:
        made = eval(call)
        taken = True
    except MemoryError:
        made = None
        taken = any(frame.filename == _model.__file__
                    for frame in traceback.extract_tb(sys.exc_info()[2]))
    finally:
        _testcapi.remove_mem_hooks()
    if made is not None:
        exec(release)
        break
    if handed is not None and not taken:
        _platform.freemodel(handed)
    handed = None
    gc.collect()
    if _platform.live_handles() != before:
        leaving.append(k)
print(json.dumps(leaving))
"""


@pytest.mark.parametrize("call, release", [
    ("_platform.loadenv(None)", "_platform.freeenv(made[1])"),
    ("_platform.newmodel(env, 'm')", "_platform.freemodel(made[1])"),
    ("Env()", "made.dispose()"),
    ("Model('m', environment)", "made.dispose()"),
    ("Model(env=environment, cmodel=handed)", "made.dispose()"),
])
def test_a_call_that_runs_out_of_memory_leaves_no_handle(call, release):
    run = subprocess.run([sys.executable, "-c", HANDLE_CALL, call, release],
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr[-4000:]
    assert json.loads(run.stdout) == []
