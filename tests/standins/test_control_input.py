"""The test control with hostile input: lists that change while they are read, mappings whose
items are not pairs."""
import pytest

from helpers import emptying_list
from quorixpy._qrx import QRX


@pytest.mark.parametrize(
    "call, kind, count",
    [("delvars", "vars", 3), ("delconstrs", "constrs", 2), ("delqconstrs", "qconstrs", 1),
     ("delgenconstrs", "genconstrs", 1)],
)
def test_removals_read_the_indices_given_at_the_call(platform, cmodel, call, kind, count):
    ind = emptying_list(0, *range(1, count))
    assert getattr(platform, call)(cmodel, ind) == 0
    assert ind == []
    assert platform.last_call("QRX" + call)["ind"] == list(range(count))
    assert platform.pending(cmodel)["removed_" + kind] == count


@pytest.mark.parametrize("emptied", ["ind", "val"])
def test_addconstr_reads_the_terms_given_at_the_call(platform, cmodel, emptied):
    terms = {"ind": [0, 1, 2], "val": [1.0, 2.0, 3.0]}
    terms[emptied] = emptying_list(*terms[emptied])
    assert platform.addconstr(cmodel, terms["ind"], terms["val"], "<", 1.0, "c2") == 0
    assert platform.updatemodel(cmodel) == 0
    assert platform.constr_terms(cmodel, 2) == [(0, 1.0), (1, 2.0), (2, 3.0)]


class ItemsOf:
    """A mapping whose items() gives what it was made with."""

    def __init__(self, items):
        self._items = items

    def keys(self):
        return [item[0] for item in self._items]

    def __getitem__(self, key):
        return dict(self._items)[key]

    def items(self):
        return self._items


@pytest.mark.parametrize(
    "items",
    [[("BatchErrorMessage",)], [("BatchErrorMessage", "x", "y")], ["ab"], [["BatchID", "1"]],
     [()]],
)
@pytest.mark.parametrize("call", ["add_batch", "set_batch"])
def test_batch_attributes_must_be_pairs(platform, call, items):
    platform.add_batch("1", QRX.BATCH_CREATED)
    args = ("2", QRX.BATCH_CREATED, None) if call == "add_batch" else ("1",)
    with pytest.raises(TypeError, match=r"\(name, value\) pair"):
        getattr(platform, call)(*args, ItemsOf(items))


def test_batch_attributes_from_a_mapping_of_pairs(platform):
    platform.add_batch("1", QRX.BATCH_CREATED, None, ItemsOf([("BatchErrorMessage", "m")]))
    platform.set_batch("1", ItemsOf([("BatchErrorCode", 3)]))
    attributes = platform.batch_info("1")["attributes"]
    assert attributes["BatchErrorMessage"] == "m" and attributes["BatchErrorCode"] == 3
