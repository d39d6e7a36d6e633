"""Batch: handles on requests of the Job Exchange, their states, attributes and solutions."""
import gc
import itertools
import sys
import threading
import weakref
from typing import NamedTuple

import pytest

from quorixpy._batch import Batch
from quorixpy._core import Env, quorix
from quorixpy._exception import QuorixError
from quorixpy._qrx import QRX

SOLUTION = '{"ObjVal": 7.0, "X": [1.0, 3.0]}'
MEMBERS = [
    "__new__",
    "__init__",
    "__getattr__",
    "__setattr__",
    "__del__",
    "dispose",
    "close",
    "__enter__",
    "__exit__",
    "__eq__",
    "__repr__",
    "__dir__",
    "abort",
    "retry",
    "discard",
    "update",
    "getJSONSolution",
    "writeJSONSolution",
]
LIBRARY_NAMES = [
    "BatchErrorCode",
    "BatchErrorMessage",
    "BatchID",
    "BatchPriority",
    "BatchRuntime",
    "BatchStatus",
]


@pytest.fixture(autouse=True)
def requests(platform):
    """Request "42" completed with a solution, "43" submitted, "44" failed."""
    platform.add_batch("42", QRX.BATCH_COMPLETED, SOLUTION, {"BatchErrorMessage": "none"})
    platform.add_batch("43", QRX.BATCH_SUBMITTED)
    platform.add_batch("44", QRX.BATCH_FAILED)


@pytest.fixture
def batch(env):
    b = Batch("42", env)
    yield b
    b.dispose()


def library_calls(platform):
    return sum(platform.calls(name) for name, _ in platform.functions())


def handles_on(platform, batchid):
    return platform.batch_info(batchid)["handles"]


# ---- the lifecycle table ----


class Raises(NamedTuple):
    type: type
    errno: object
    message: str


class Check(NamedTuple):
    """A result that passes `test(result, batch)`."""

    test: object


FREED = Raises(QuorixError, 0, "Batch has already been freed")
NULL_BATCH = Raises(QuorixError, QRX.ERROR_NULL_ARGUMENT, "Failed to create batch request")
CLOSED = "<quorixpy.Batch, invalid or closed state>"
IS_SELF = Check(lambda result, b: result is b)


def cannot_be(action):
    return Raises(
        QuorixError,
        QRX.ERROR_INVALID_ARGUMENT,
        f"Batch request cannot be {action} in status {QRX.BATCH_COMPLETED}",
    )


def wrote_solution(result, b):
    return result is None and (b._tmp_path / "out.json").read_text() == SOLUTION


def lists_library_names(result, b):
    return set(LIBRARY_NAMES) <= set(result) and result == sorted(set(result))


def lists_no_library_names(result, b):
    return not set(LIBRARY_NAMES) & set(result) and "abort" in result


def stored_note(result, b):
    return result is None and b.__dict__["_note"] == "kept"


# Each member in each state: (operation, unopened, open, disposed).
LIFECYCLE = {
    "__init__": (lambda b, o: b.__init__("42", o.env), None, None, None),
    "__getattr__": (lambda b, o: b.BatchID, FREED, "42", FREED),
    "__setattr__ library name": (
        lambda b, o: setattr(b, "BatchID", "7"),
        FREED,
        Raises(AttributeError, None, "Attribute 'BatchID' cannot be set"),
        FREED,
    ),
    "__setattr__ private name": (
        lambda b, o: setattr(b, "_note", "kept"),
        Check(stored_note),
        Check(stored_note),
        Check(stored_note),
    ),
    "__del__": (lambda b, o: b.__del__(), None, None, None),
    "dispose": (lambda b, o: b.dispose(), None, None, None),
    "close": (lambda b, o: b.close(), None, None, None),
    "__enter__": (lambda b, o: b.__enter__(), IS_SELF, IS_SELF, IS_SELF),
    "__exit__": (lambda b, o: b.__exit__(None, None, None), False, False, False),
    "__eq__ Batch": (lambda b, o: b == o.other, FREED, True, FREED),
    "__eq__ other": (lambda b, o: b == 42, False, False, False),
    "__repr__": (lambda b, o: repr(b), CLOSED, "<quorixpy.Batch, ID 42>", CLOSED),
    "__dir__": (
        lambda b, o: dir(b),
        FREED,
        Check(lists_library_names),
        Check(lists_no_library_names),
    ),
    "abort": (lambda b, o: b.abort(), FREED, cannot_be("aborted"), NULL_BATCH),
    "retry": (lambda b, o: b.retry(), FREED, cannot_be("retried"), NULL_BATCH),
    "discard": (lambda b, o: b.discard(), FREED, None, NULL_BATCH),
    "update": (lambda b, o: b.update(), FREED, None, NULL_BATCH),
    "getJSONSolution": (lambda b, o: b.getJSONSolution(), FREED, SOLUTION, NULL_BATCH),
    "writeJSONSolution": (
        lambda b, o: b.writeJSONSolution(str(b._tmp_path / "out.json")),
        FREED,
        Check(wrote_solution),
        NULL_BATCH,
    ),
}
STATES = ("unopened", "open", "disposed")
# After these operations the request has this many open handles, whatever the state before.
HANDLES_AFTER = {"__init__": 1, "__del__": 0, "dispose": 0, "close": 0, "__exit__": 0}


class Others(NamedTuple):
    env: Env
    other: Batch


def in_state(state, env):
    b = Batch.__new__(Batch)
    if state != "unopened":
        b.__init__("42", env)
    if state == "disposed":
        b.dispose()
    return b


def test_lifecycle_covers_every_member():
    assert {name.split()[0] for name in LIFECYCLE} | {"__new__"} == set(MEMBERS)


@pytest.mark.parametrize("state", STATES)
@pytest.mark.parametrize("member", LIFECYCLE)
def test_lifecycle(platform, env, tmp_path, member, state):
    operation, *expected_by_state = LIFECYCLE[member]
    expected = expected_by_state[STATES.index(state)]
    other = Batch("42", env)
    b = in_state(state, env)
    b._tmp_path = tmp_path
    if isinstance(expected, Raises):
        with pytest.raises(expected.type) as info:
            operation(b, Others(env, other))
        assert str(info.value) == expected.message
        if expected.errno is not None:
            assert info.value.errno == expected.errno
    else:
        result = operation(b, Others(env, other))
        if isinstance(expected, Check):
            assert expected.test(result, b)
        else:
            assert result == expected and type(result) is type(expected)
    open_before = state == "open"
    assert handles_on(platform, "42") == 1 + HANDLES_AFTER.get(member, open_before)
    info = platform.batch_info("42")
    assert info["freed"] == info["opened"] - info["handles"]
    other.dispose()


CLOSED_FIELDS = {
    "unopened": {"_cbatch": None},
    "disposed": {"_cbatch": None, "_cenv": None, "_uenv": None},
}


@pytest.mark.parametrize("state", CLOSED_FIELDS)
def test_closed_states_differ_in_the_environment_fields(env, state):
    assert in_state(state, env).__dict__ == CLOSED_FIELDS[state]


def test_disposing_a_closed_handle_calls_no_library_function(platform, env):
    for b in (Batch.__new__(Batch), in_state("disposed", env)):
        before = library_calls(platform)
        assert b.dispose() is None
        assert b.close() is None
        del b
        gc.collect()
        assert library_calls(platform) == before


# ---- opening ----


def test_new_ignores_its_arguments():
    b = Batch.__new__(Batch, 1, 2, env=3)
    assert type(b) is Batch and b.__dict__ == {"_cbatch": None}


OPENINGS = {
    "int ID": (lambda env: Batch(42, env), False),
    "keywords": (lambda env: Batch(batchID=42, env=env), False),
    "default env": (lambda env: Batch("42"), True),
    "keywords, default env": (lambda env: Batch(env=None, batchID="42"), True),
}


@pytest.mark.parametrize("call, default_env", OPENINGS.values(), ids=OPENINGS.keys())
def test_open_by_the_str_of_the_id(platform, env, call, default_env):
    b = call(env)
    assert platform.last_call("QRXgetbatch")["batchid"] == "42"
    assert b._uenv is (quorix._getdefaultenv() if default_env else env)
    assert platform.is_live(b._cbatch) and platform.is_live(b._cenv)
    assert b._cenv is not b._uenv._cenv
    b.dispose()


def test_failed_open_takes_its_message_from_the_env_used(platform, env):
    b = Batch.__new__(Batch)
    with pytest.raises(QuorixError) as info:
        b.__init__("999", env)
    assert info.value.errno == QRX.ERROR_JOB_REJECTED
    assert info.value.message == platform.geterrormsg(env._cenv)
    assert "999" in info.value.message
    assert b.__dict__ == {"_cbatch": None}
    before = library_calls(platform)
    del b
    gc.collect()
    assert library_calls(platform) == before


def test_a_handle_given_with_a_failure_code_is_freed(platform, env):
    live = platform.live_handles()["batches"]
    platform.fail_next("QRXgetbatch", QRX.ERROR_JOB_REJECTED, "late refusal", after=True)
    with pytest.raises(QuorixError, match="^late refusal$"):
        Batch("42", env)
    assert platform.live_handles()["batches"] == live
    assert platform.calls("QRXfreebatch") == 1


def test_open_in_an_env_without_handle():
    env = Env()
    env.dispose()
    with pytest.raises(QuorixError) as info:
        Batch("42", env)
    assert info.value.errno == QRX.ERROR_NULL_ARGUMENT
    assert info.value.message == "Failed to create environment"


class NoHandle:
    pass


class BadHandle:
    _cenv = 5


@pytest.mark.parametrize("env, error", [(NoHandle(), AttributeError), (BadHandle(), ValueError)])
def test_open_in_something_that_is_no_env(platform, env, error):
    with pytest.raises(error):
        Batch("42", env)
    assert platform.calls("QRXgetbatch") == 0


def test_batch_without_environment_still_opens(platform, env):
    platform.fail_next("QRXgetbatchenv", 0)
    b = Batch("42", env)
    assert b._cenv is None and b._uenv is env
    with pytest.raises(QuorixError) as info:
        b.abort()
    assert info.value.errno == QRX.ERROR_INVALID_ARGUMENT
    assert info.value.message == "Failed to create batch request"
    b.dispose()
    assert platform.batch_info("42")["freed"] == 1


# ---- attributes ----


@pytest.mark.parametrize("name", ["BatchStatus", "batchstatus", "BATCHSTATUS", "bAtChStAtUs"])
def test_attribute_names_match_regardless_of_case(platform, batch, name):
    assert getattr(batch, name) == QRX.BATCH_COMPLETED
    assert platform.last_call("QRXgetbatchattrflags")["attrname"] == "batchstatus"
    assert platform.last_call("QRXgetbatchintattr")["attrname"] == "batchstatus"


def test_attributes_are_read_anew_each_time(platform, batch):
    platform.set_batch("42", {"BatchErrorMessage": "changed"})
    assert batch.BatchErrorMessage == "none"
    batch.update()
    assert batch.BatchErrorMessage == "changed"
    assert platform.calls("QRXgetbatchattrflags") == 2
    assert platform.calls("QRXgetbatchstrattr") == 2


def test_null_string_attribute_reads_empty(platform, env):
    platform.add_batch("45", QRX.BATCH_CREATED, None, {"BatchErrorMessage": None})
    b = Batch("45", env)
    assert b.BatchErrorMessage == ""
    b.dispose()


@pytest.mark.parametrize(
    "name, function, value",
    [("BatchErrorCode", "QRXgetbatchintattr", 0), ("BatchErrorMessage", "QRXgetbatchstrattr", "")],
)
@pytest.mark.parametrize("code", [0, QRX.ERROR_DATA_NOT_AVAILABLE])
def test_value_read_codes_are_not_tested(platform, batch, name, function, value, code):
    platform.fail_next(function, code)
    assert getattr(batch, name) == value


def test_unknown_attribute_reads_give_the_batch_environment_text(platform, env, batch):
    with pytest.raises(AttributeError) as info:
        batch.NoSuchThing
    assert info.value.args == (platform.geterrormsg(batch._cenv),)
    assert "nosuchthing" in info.value.args[0]
    assert platform.geterrormsg(env._cenv) != info.value.args[0]
    assert not hasattr(batch, "NoSuchThing")


@pytest.mark.parametrize(
    "operation",
    [lambda b: b.BatchRuntime, lambda b: setattr(b, "BatchPriority", 3)],
    ids=["double read", "writable attribute written"],
)
def test_unsupported_attributes_are_internal_errors(batch, operation):
    with pytest.raises(QuorixError) as info:
        operation(batch)
    assert (info.value.errno, info.value.message) == (QRX.INTERNAL, "Unexpected internal error")


def test_read_only_write_names_the_attribute_as_written(batch):
    with pytest.raises(AttributeError) as info:
        batch.batchSTATUS = 1
    assert info.value.args == ("Attribute 'batchSTATUS' cannot be set",)


def test_unknown_attribute_write_gives_the_batch_environment_text(platform, batch):
    with pytest.raises(AttributeError) as info:
        batch.Nope = 1
    assert info.value.args == (platform.geterrormsg(batch._cenv),)


def test_private_attributes_bypass_the_library(platform, batch):
    before = library_calls(platform)
    batch._mine = [1]
    assert batch._mine == [1] and batch.__dict__["_mine"] == [1]
    assert library_calls(platform) == before


def test_empty_attribute_name_write(batch):
    with pytest.raises(IndexError):
        setattr(batch, "", 1)


# ---- requests to the Job Exchange ----


@pytest.mark.parametrize(
    "batchid, method, count, status",
    [
        ("43", "abort", "aborted", QRX.BATCH_ABORTED),
        ("44", "retry", "retried", QRX.BATCH_SUBMITTED),
        ("43", "update", "updated", QRX.BATCH_SUBMITTED),
        ("42", "discard", "discarded", QRX.BATCH_COMPLETED),
    ],
)
def test_actions_reach_the_request(platform, env, batchid, method, count, status):
    b = Batch(batchid, env)
    assert getattr(b, method)() is None
    assert platform.batch_info(batchid)[count] == 1
    assert platform.batch_info(batchid)["attributes"]["BatchStatus"] == status
    b.dispose()


ACTIONS = {
    "abort": ("QRXabortbatch", lambda b: b.abort()),
    "retry": ("QRXretrybatch", lambda b: b.retry()),
    "discard": ("QRXdiscardbatch", lambda b: b.discard()),
    "update": ("QRXupdatebatch", lambda b: b.update()),
    "getJSONSolution": ("QRXgetbatchjsonsolution", lambda b: b.getJSONSolution()),
    "writeJSONSolution": ("QRXwritebatchjsonsolution", lambda b: b.writeJSONSolution("x.json")),
}


@pytest.mark.parametrize("function, action", ACTIONS.values(), ids=ACTIONS.keys())
def test_failed_requests_take_the_batch_environment_text(platform, env, batch, function, action):
    platform.fail_next(function, QRX.ERROR_JOB_REJECTED, "refused by the exchange")
    with pytest.raises(QuorixError) as info:
        action(batch)
    assert (info.value.errno, info.value.message) == (
        QRX.ERROR_JOB_REJECTED,
        "refused by the exchange",
    )
    assert platform.geterrormsg(env._cenv) != "refused by the exchange"
    assert platform.free_calls() == 0


# ---- solutions ----


def test_solution_text_is_copied_and_released(platform, batch):
    assert batch.getJSONSolution() == SOLUTION
    assert batch.getJSONSolution() == SOLUTION
    assert platform.free_calls() == 2
    assert platform.outstanding_texts() == 0


@pytest.mark.parametrize(
    "stored, expected",
    [("", ""), ("{\"name\": \"caf\u00e9\"}", "{\"name\": \"caf\u00e9\"}")],
    ids=["empty", "non-ASCII"],
)
def test_stored_solution_texts(platform, batch, stored, expected):
    platform.set_batch_solution("42", stored)
    assert batch.getJSONSolution() == expected
    assert platform.free_calls() == 1 and platform.outstanding_texts() == 0


def test_invalid_utf8_solution_is_released_before_the_error(platform, batch):
    platform.set_batch_solution("42", b'{"x": "\xff"}')
    with pytest.raises(UnicodeDecodeError):
        batch.getJSONSolution()
    assert platform.free_calls() == 1 and platform.outstanding_texts() == 0


def test_refused_solution_releases_nothing(platform, env):
    b = Batch("43", env)
    with pytest.raises(QuorixError) as info:
        b.getJSONSolution()
    assert info.value.errno == QRX.ERROR_DATA_NOT_AVAILABLE
    assert info.value.message == platform.geterrormsg(b._cenv)
    assert platform.free_calls() == 0
    b.dispose()


def test_a_solution_text_given_with_a_failure_code_is_released(platform, batch):
    platform.fail_next("QRXgetbatchjsonsolution", QRX.ERROR_DATA_NOT_AVAILABLE, "late refusal",
                       after=True)
    with pytest.raises(QuorixError, match="^late refusal$"):
        batch.getJSONSolution()
    assert platform.free_calls() == 1 and platform.outstanding_texts() == 0


def test_null_solution_text_on_success_reads_empty_and_releases_nothing(platform, batch):
    platform.fail_next("QRXgetbatchjsonsolution", 0)
    assert batch.getJSONSolution() == ""
    assert platform.free_calls() == 0


@pytest.mark.parametrize("as_bytes", [False, True], ids=["str", "bytes"])
def test_write_solution_to_a_file(platform, batch, tmp_path, as_bytes):
    path = tmp_path / "caf\u00e9.json"
    name = str(path).encode() if as_bytes else str(path)
    assert batch.writeJSONSolution(name) is None
    assert path.read_text() == SOLUTION
    assert platform.last_call("QRXwritebatchjsonsolution")["filename"] == str(path)


def test_write_solution_refuses_a_name_without_encode(platform, batch):
    with pytest.raises(AttributeError):
        batch.writeJSONSolution(None)
    assert platform.calls("QRXwritebatchjsonsolution") == 0


def test_write_solution_failure(platform, batch, tmp_path):
    with pytest.raises(QuorixError) as info:
        batch.writeJSONSolution(str(tmp_path))
    assert info.value.errno == QRX.ERROR_FILE_WRITE
    assert info.value.message == platform.geterrormsg(batch._cenv)


class DisposingName:
    """A file name whose conversion disposes the batch and opens another completed request,
    whose handle may take the freed address."""

    def __init__(self, batch, env, path):
        self.batch, self.env, self.path = batch, env, path
        self.opened = None

    def encode(self, encoding):
        self.batch.dispose()
        self.opened = Batch("45", self.env)
        return str(self.path).encode(encoding)


def test_write_solution_reads_the_handle_after_converting_the_name(platform, env, tmp_path):
    platform.add_batch("45", QRX.BATCH_COMPLETED, '{"other": true}')
    batch = Batch("42", env)
    name = DisposingName(batch, env, tmp_path / "out.json")
    with pytest.raises(QuorixError) as info:
        batch.writeJSONSolution(name)
    assert (info.value.errno, info.value.message) == (
        QRX.ERROR_NULL_ARGUMENT,
        "Failed to create batch request",
    )
    assert platform.last_call("QRXwritebatchjsonsolution")["filename"] == str(name.path)
    assert not name.path.exists()
    name.opened.dispose()


# ---- texts with an embedded NUL ----

EMBEDDED_NUL = {
    "batch ID": ("QRXgetbatch", lambda b, env: Batch("4\x002", env)),
    "attribute read": ("QRXgetbatchattrflags", lambda b, env: getattr(b, "BatchID\x00x")),
    "attribute write": ("QRXgetbatchattrflags", lambda b, env: setattr(b, "BatchID\x00x", 1)),
    "str file name": ("QRXwritebatchjsonsolution", lambda b, env: b.writeJSONSolution("a\x00b")),
    "bytes file name": (
        "QRXwritebatchjsonsolution",
        lambda b, env: b.writeJSONSolution(b"a\x00b"),
    ),
}


@pytest.mark.parametrize("function, operation", EMBEDDED_NUL.values(), ids=EMBEDDED_NUL.keys())
def test_texts_with_an_embedded_nul_never_reach_the_library(
    platform, env, batch, function, operation
):
    before = platform.calls(function)
    with pytest.raises(ValueError, match="embedded null"):
        operation(batch, env)
    assert platform.calls(function) == before


# ---- equality and listing ----


def test_equality_compares_the_batch_ids(env, batch):
    same, other = Batch("42", env), Batch("43", env)
    assert batch == same and not batch != same
    assert batch != other and not batch == other
    same.dispose()
    other.dispose()


class SubBatch(Batch):
    pass


def test_subclass_instances_compare(env, batch):
    sub = SubBatch("42", env)
    assert batch == sub and sub == batch
    sub.dispose()


def test_comparing_with_other_objects_calls_no_library_function(platform, batch):
    before = library_calls(platform)
    assert not batch == "42" and batch != object()
    assert library_calls(platform) == before


def test_handles_are_unhashable(batch):
    assert Batch.__hash__ is None
    with pytest.raises(TypeError):
        hash(batch)
    with pytest.raises(TypeError):
        {batch}


def test_dir_lists_library_class_and_instance_names(batch):
    batch._extra = 1
    names = dir(batch)
    assert names == sorted(set(names))
    for name in LIBRARY_NAMES + ["abort", "_cbatch", "_cenv", "_uenv", "_extra", "__init__"]:
        assert names.count(name) == 1


def test_dir_leaves_out_a_name_the_library_does_not_give(platform, batch):
    platform.fail_next("QRXgetbatchattrname", QRX.ERROR_INDEX_OUT_OF_RANGE)
    names = dir(batch)
    assert "BatchID" not in names and "BatchStatus" in names


def test_dir_without_batch_environment_lists_no_library_names(platform, env):
    platform.fail_next("QRXgetbatchenv", 0)
    b = Batch("42", env)
    assert not set(LIBRARY_NAMES) & set(dir(b))
    b.dispose()


# ---- disposal ----


def test_free_runs_once_whatever_closes_the_handle(platform, env):
    b = Batch("42", env)
    b.dispose()
    b.close()
    b.dispose()
    del b
    with Batch("42", env) as b:
        assert isinstance(b, Batch) and b.BatchID == "42"
    b.close()
    Batch("42", env)
    gc.collect()
    info = platform.batch_info("42")
    assert info["opened"] == info["freed"] == platform.calls("QRXfreebatch") == 3


def test_with_block_exception_goes_on_after_the_free(platform, env):
    with pytest.raises(KeyError):
        with Batch("42", env):
            raise KeyError("inside")
    assert platform.batch_info("42")["freed"] == 1


def test_failed_free_leaves_the_handle_disposed(platform, batch):
    platform.fail_next("QRXfreebatch", QRX.ERROR_INVALID_ARGUMENT)
    with pytest.raises(QuorixError) as info:
        batch.dispose()
    assert (info.value.errno, info.value.message) == (
        QRX.ERROR_INVALID_ARGUMENT,
        "Failed to create batch request",
    )
    assert batch.__dict__ == CLOSED_FIELDS["disposed"]
    batch.dispose()
    assert platform.calls("QRXfreebatch") == 1


def test_failed_free_on_exit_replaces_the_block_exception(platform, env):
    platform.fail_next("QRXfreebatch", QRX.ERROR_INVALID_ARGUMENT)
    with pytest.raises(QuorixError) as info:
        with Batch("42", env):
            raise KeyError("inside")
    assert isinstance(info.value.__context__, KeyError)


def test_del_errors_are_reported_as_unraisable(platform, env, monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    b = Batch("42", env)
    platform.fail_next("QRXfreebatch", QRX.ERROR_INVALID_ARGUMENT)
    del b
    gc.collect()
    assert len(reports) == 1
    assert isinstance(reports[0].exc_value, QuorixError)
    assert reports[0].exc_value.errno == QRX.ERROR_INVALID_ARGUMENT
    reports.clear()  # a report holds the failed deletion's frames


class ThreadRecordingBatch(Batch):
    def dispose(self):
        self._threads.append(threading.get_ident())
        return super().dispose()


def test_the_thread_that_drops_the_last_reference_frees(platform, env):
    b = ThreadRecordingBatch("42", env)
    b._threads = threads = []
    holder = [b]
    del b
    worker = threading.Thread(target=holder.clear)
    worker.start()
    worker.join()
    assert threads == [worker.ident]
    assert platform.batch_info("42")["freed"] == 1


def user_env_watched(platform):
    """An Env whose deletion records how often a batch had been freed by then."""
    env = Env()
    seen = []
    weakref.finalize(env, lambda: seen.append(platform.calls("QRXfreebatch")))
    return env, seen


@pytest.mark.parametrize(
    "release",
    [lambda b: b.dispose(), lambda b: b.__exit__(None, None, None), lambda b: None],
    ids=["dispose", "exit", "deletion"],
)
def test_user_env_outlives_the_free_of_the_batch(platform, release):
    env, seen = user_env_watched(platform)
    b = Batch("42", env)
    del env
    release(b)
    del b
    gc.collect()
    assert seen == [1]


@pytest.mark.parametrize(
    "drop",
    [
        lambda b: setattr(b, "_uenv", None),
        lambda b: delattr(b, "_uenv"),
        lambda b: object.__setattr__(b, "__dict__", {"_cbatch": None}),
    ],
    ids=["rebound", "deleted", "dictionary replaced"],
)
def test_user_env_outlives_its_batch_whatever_becomes_of_the_field(platform, drop):
    env, seen = user_env_watched(platform)
    b = Batch("42", env)
    del env
    drop(b)
    gc.collect()
    assert seen == [] and handles_on(platform, "42") == 1
    b.dispose()
    gc.collect()
    assert seen == [1]


# ---- a second __init__ ----


def test_second_init_frees_the_held_handle_first(platform, env):
    b = Batch("42", env)
    old = b._cbatch
    b.__init__("43", env)
    assert not platform.is_live(old)
    assert (handles_on(platform, "42"), handles_on(platform, "43")) == (0, 1)
    assert b.BatchID == "43"
    b.dispose()
    assert platform.batch_info("42")["freed"] == platform.batch_info("43")["freed"] == 1


def test_second_init_keeps_the_old_user_env_until_its_batch_is_freed(platform, env):
    old_env, seen = user_env_watched(platform)
    b = Batch("42", old_env)
    del old_env
    b.__init__("43", env)
    gc.collect()
    assert seen == [1]
    assert b._uenv is env
    b.dispose()


def test_failed_second_init_keeps_the_open_handle(platform, env, batch):
    with pytest.raises(QuorixError):
        batch.__init__("999", env)
    assert batch.BatchID == "42"
    assert platform.calls("QRXfreebatch") == 0


def test_second_init_whose_old_free_fails_loses_no_handle(platform, env, batch):
    platform.fail_next("QRXfreebatch", QRX.ERROR_INVALID_ARGUMENT)
    with pytest.raises(QuorixError) as info:
        batch.__init__("43", env)
    assert info.value.message == "Failed to create batch request"
    assert handles_on(platform, "43") == 0
    assert platform.batch_info("43")["freed"] == 1
    assert batch._cbatch is None


# ---- one owner per handle ----


def each_handle_freed_once(platform):
    """Whether every handle opened on the requests is closed, each by exactly one free."""
    infos = [platform.batch_info(batchid) for batchid in ("42", "43", "44")]
    opened = sum(info["opened"] for info in infos)
    closed = all(info["freed"] == info["opened"] and info["handles"] == 0 for info in infos)
    return closed and platform.calls("QRXfreebatch") == opened


class Reentering:
    """Runs `act(batch)` once, while armed, before the first store into `field` of None
    (`opening` false) or of another value (`opening` true)."""

    def __init__(self, field, act, opening):
        self.field, self.act, self.opening = field, act, opening
        self.armed = False

    def store(self, batch, name, value, store):
        if self.armed and name == self.field and (value is not None) == self.opening:
            self.armed = False
            self.act(batch)
        store()


class Refusing:
    """Refuses every store into `field` of a value other than None: after making it, when
    `keep`."""

    def __init__(self, field, keep):
        self.field, self.keep = field, keep

    def store(self, batch, name, value, store):
        if name != self.field or value is None:
            return store()
        if self.keep:
            store()
        raise RuntimeError("refused store")


class PlannedDict(dict):
    """An instance dictionary that hands each store to a plan."""

    def __init__(self, items, batch, plan):
        super().__init__(items)
        self.batch, self.plan = weakref.ref(batch), plan

    def __setitem__(self, name, value):
        self.plan.store(self.batch(), name, value,
                        lambda: super(PlannedDict, self).__setitem__(name, value))


class PlannedBatch(Batch):
    """A Batch whose `__setattr__` hands each store to the plan in `_plan`."""

    def __setattr__(self, name, value):
        plan = vars(self).get("_plan")
        if plan is None:
            return super().__setattr__(name, value)
        plan.store(self, name, value, lambda: super(PlannedBatch, self).__setattr__(name, value))


def planned(route, plan):
    """An unopened Batch whose stores go through the plan: by its instance dictionary or by its
    `__setattr__`."""
    if route == "dict subclass":
        b = Batch.__new__(Batch)
        object.__setattr__(b, "__dict__", PlannedDict(vars(b), b, plan))
    else:
        b = PlannedBatch.__new__(PlannedBatch)
        object.__setattr__(b, "_plan", plan)
    return b


ROUTES = ["dict subclass", "__setattr__ override"]
FIELDS = ["_cenv", "_uenv", "_cbatch"]

# What a store runs: (act(batch, env, made), the requests whose handles a check finds open).
REENTRIES = {
    "dispose": lambda b, env, made: b.dispose(),
    "__del__": lambda b, env, made: b.__del__(),
    "__exit__": lambda b, env, made: b.__exit__(None, None, None),
    "__init__": lambda b, env, made: b.__init__("43", env),
    # The new handle may take the freed address.
    "dispose, then open another": lambda b, env, made: (b.dispose(),
                                                         made.append(Batch("43", env))),
}

# The operations whose stores run it: (operation, whether the store is one of opening).
MOMENTS = {
    "dispose": (lambda b, env: b.dispose(), False),
    "__init__ giving up": (lambda b, env: b.__init__("44", env), False),
    "__init__ taking over": (lambda b, env: b.__init__("44", env), True),
}


@pytest.mark.parametrize("act", REENTRIES.values(), ids=REENTRIES.keys())
@pytest.mark.parametrize("field", FIELDS)
@pytest.mark.parametrize("moment", MOMENTS.values(), ids=MOMENTS.keys())
@pytest.mark.parametrize("route", ROUTES)
def test_disposal_reentered_from_a_store_frees_each_handle_once(platform, env, route, moment,
                                                                field, act):
    operation, opening = moment
    made = []
    plan = Reentering(field, lambda b: act(b, env, made), opening)
    b = planned(route, plan)
    b.__init__("42", env)
    plan.armed = True
    operation(b, env)
    assert not plan.armed
    # What the object still names is live: no field outlives its handle.
    for name in ("_cbatch", "_cenv"):
        assert vars(b).get(name) is None or platform.is_live(vars(b)[name])
    for other in made:
        assert platform.is_live(other._cbatch) and other.BatchID == "43"
    b.dispose()
    assert b.dispose() is None
    del b
    gc.collect()
    for other in made:
        other.dispose()
    assert each_handle_freed_once(platform)


@pytest.mark.parametrize("keep", [True, False], ids=["kept, then refused", "refused"])
@pytest.mark.parametrize("field", FIELDS)
@pytest.mark.parametrize("route", ROUTES)
def test_a_refused_store_in_init_leaves_the_handle_to_the_batch(platform, env, route, field,
                                                               keep):
    b = planned(route, Refusing(field, keep))
    with pytest.raises(RuntimeError, match="refused store"):
        b.__init__("42", env)
    assert platform.calls("QRXfreebatch") == 0
    b.dispose()
    other = Batch("43", env)  # may take the freed address
    b.dispose()
    del b
    gc.collect()
    assert platform.is_live(other._cbatch) and other.BatchID == "43"
    other.dispose()
    assert each_handle_freed_once(platform)


class RefusingKey(str):
    """A field's name that refuses its `refuse_at`-th comparison: every lookup and store of
    that field in the instance dictionary compares with it."""

    def __init__(self, name):
        self.compared, self.refuse_at = 0, None

    def __eq__(self, other):
        self.compared += 1
        if self.compared == self.refuse_at:
            raise RuntimeError("refused comparison")
        return str.__eq__(self, other)

    __hash__ = str.__hash__


def keyed_field(b, name):
    """The field `name` of `b`, stored again under a RefusingKey, which is returned."""
    fields = vars(b)
    key = RefusingKey(name)
    dict.__setitem__(fields, key, dict.pop(fields, name))
    key.compared = 0  # the store may have compared
    return key


DISPOSALS = {
    "dispose": lambda b, env: b.dispose(),
    "close": lambda b, env: b.close(),
    "__del__": lambda b, env: b.__del__(),
    "__init__ giving up": lambda b, env: b.__init__("43", env),
}


@pytest.mark.parametrize("disposal", DISPOSALS.values(), ids=DISPOSALS.keys())
@pytest.mark.parametrize("field", FIELDS)
def test_a_disposal_refused_part_way_leaves_no_capsule_of_a_freed_handle(platform, env, field,
                                                                         disposal):
    for refuse_at in itertools.count(1):
        b = Batch("42", env)
        capsules = [b._cbatch, b._cenv]
        key = keyed_field(b, field)
        key.refuse_at = refuse_at
        try:
            disposal(b, env)
        except RuntimeError:
            refused = True
        else:
            refused = False
        key.refuse_at = None
        for capsule in [*capsules, dict.get(vars(b), "_cbatch"), dict.get(vars(b), "_cenv")]:
            assert capsule is None or not platform.is_freed(capsule)
        b.dispose()
        if not refused:
            break
    del b
    gc.collect()
    assert refuse_at > 1 and each_handle_freed_once(platform)


def left_over_capsule(env, kept):
    b = Batch("42", env)
    capsule = b._cbatch
    b.dispose()
    return capsule


def copied_capsule(env, kept):
    kept.append(Batch("44", env))
    return kept[-1]._cbatch


@pytest.mark.parametrize("capsule_of", [left_over_capsule, copied_capsule],
                         ids=["left over from a freed handle", "copied from another batch"])
def test_a_capsule_the_batch_does_not_own_reaches_no_library_call(platform, env, capsule_of):
    kept = []
    capsule = capsule_of(env, kept)
    other = Batch("43", env)  # may take the freed address; abort would reach it
    b = Batch.__new__(Batch)
    b._cbatch, b._cenv = capsule, None
    assert repr(b) == CLOSED
    with pytest.raises(QuorixError) as info:
        b.BatchID
    assert (info.value.errno, info.value.message) == (FREED.errno, FREED.message)
    with pytest.raises(QuorixError) as info:
        b.abort()
    assert (info.value.errno, info.value.message) == (NULL_BATCH.errno, NULL_BATCH.message)
    b.dispose()
    del b
    gc.collect()
    assert platform.batch_info("43")["aborted"] == 0 and other.BatchID == "43"
    for batch in [other, *kept]:
        assert batch.BatchStatus in (QRX.BATCH_SUBMITTED, QRX.BATCH_FAILED)
        batch.dispose()
    assert each_handle_freed_once(platform)


def left_over_env(env, kept):
    b = Batch("42", env)
    capsule = b._cenv
    b.dispose()
    return capsule


def copied_env(env, kept):
    kept.append(Batch("44", env))
    return kept[-1]._cenv


def raised_by(action):
    with pytest.raises(QuorixError) as info:
        action()
    return info.value


@pytest.mark.parametrize(
    "message_of",
    [lambda b: QuorixError(0, b).message, lambda b: raised_by(b.abort).message],
    ids=["QuorixError(code, batch)", "a failed action"],
)
@pytest.mark.parametrize("capsule_of", [left_over_env, copied_env],
                         ids=["left over from a freed handle", "copied from another batch"])
def test_an_environment_capsule_the_batch_does_not_own_reaches_no_error_text(platform, env,
                                                                          capsule_of, message_of):
    kept = []
    capsule = capsule_of(env, kept)
    other = Batch("43", env)  # its environment may take the freed address
    for batch in [other, *kept]:
        platform.fail_next("QRXupdatebatch", QRX.ERROR_JOB_REJECTED, "text of another batch")
        raised_by(batch.update)
    b = in_state("disposed", env)
    b._cenv = capsule
    assert message_of(b) == platform.geterrormsg(None)
    for batch in [other, *kept]:
        batch.dispose()


# ---- the class ----



def test_class_members_and_docstrings():
    assert Batch.__module__ == "quorixpy._batch" and Batch.__bases__ == (object,)
    assert [name for name in vars(Batch) if callable(vars(Batch)[name])] == MEMBERS
    for name in MEMBERS:
        doc = getattr(Batch, name).__doc__
        if name.startswith("__"):
            assert doc is None, name
        else:
            assert doc.startswith("\n        ROUTINE:\n          " + name + "(")
            assert doc.endswith("\n        ") and "\n        EXAMPLE:\n" in doc
    assert "\n        NOTES:\n" in Batch.dispose.__doc__
    for text in ["BatchErrorCode", "Last error string for the batch object.", "getJSONSolution"]:
        assert text in Batch.__doc__
