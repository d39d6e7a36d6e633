import sys


def test_runs_on_the_target_interpreter():
    assert sys.version_info[:2] == (3, 14)


def test_extension_module_imports():
    from quorixpy import _common

    assert _common.__name__ == "quorixpy._common"
    assert _common.__file__.endswith(".so")
    assert set(_common.__native_exports__) == {"_wrapptr", "_ptr"}
