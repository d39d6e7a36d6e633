import subprocess
import sys

import pytest

import quorixpy


def test_importing_the_package_loads_nothing_heavy():
    code = (
        "import sys, quorixpy; "
        "assert not {'numpy', 'scipy', 'quorixpy._core', 'quorixpy._common'} & set(sys.modules)"
    )
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr


@pytest.mark.parametrize("name", quorixpy.__all__)
def test_public_names_come_from_their_modules(name):
    value = getattr(quorixpy, name)
    assert value is getattr(sys.modules[f"quorixpy.{quorixpy._PUBLIC_NAMES[name]}"], name)
    assert name in dir(quorixpy)


def test_unknown_name():
    with pytest.raises(AttributeError, match="has no attribute 'nosuch'"):
        quorixpy.nosuch
