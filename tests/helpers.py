"""Helpers shared by test modules."""
import subprocess
import sys
import textwrap


def run_python(code, *flags):
    """Runs code in a fresh interpreter and returns the completed process."""
    return subprocess.run(
        [sys.executable, *flags, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=60,
    )


class Emptying:
    """An item that empties the list holding it when converted to an index or a float, then
    gives `value`: a caller that reads the list's size once and indexes it afterwards reads
    past its end."""

    def __init__(self, holder, value=0):
        self.holder = holder
        self.value = value

    def __index__(self):
        self.holder.clear()
        return int(self.value)

    def __float__(self):
        self.holder.clear()
        return float(self.value)


def emptying_list(first, *rest):
    """A list whose first item, converted, empties the list: [Emptying(first), *rest]."""
    items = []
    items.extend([Emptying(items, first), *rest])
    return items
