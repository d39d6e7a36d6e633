"""Solver environments (stand-in package module; `_core` re-exports its names)."""
import atexit

from quorixpy import _platform


class Env:
    """A solver environment. `_cenv` holds its handle capsule, or None when creating it failed
    or after `dispose()`."""

    def __init__(self, logfilename=""):
        self._cenv = None
        # The new handle moves to the environment in steps that allocate nothing (the
        # attribute is there): unpacking the pair may fail and drop it.
        made = _platform.loadenv(logfilename)
        if made[0] == 0:
            self._cenv = made[1]

    def dispose(self):
        """Frees the environment; models made in it stay usable."""
        cenv, self._cenv = self._cenv, None
        if cenv is not None:
            _platform.freeenv(cenv)

    def __del__(self):
        if hasattr(self, "_cenv"):
            self.dispose()


class quorix:
    """Package-wide state: the default environment."""

    _defaultenv = None

    @classmethod
    def _getdefaultenv(cls):
        """The default environment, created on first use (and again after a failed creation
        or a disposal)."""
        env = cls._defaultenv
        if env is None or env._cenv is None:
            env = Env()
            cls._defaultenv = env if env._cenv is not None else None
        return env


@atexit.register
def _dispose_default_env():
    # The interpreter may drop the default environment at exit without finalizing it.
    env, quorix._defaultenv = quorix._defaultenv, None
    if env is not None:
        env.dispose()
