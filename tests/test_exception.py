"""QuorixError and the message lookup from environments, batch requests and models."""
import copy
import pickle

import pytest

from quorixpy import _exception
from quorixpy._exception import QuorixError


class Text(str):
    pass


class WithModel:
    def __init__(self, cmodel):
        self._cmodel = cmodel


def model_error(platform, cmodel, text):
    """Leaves `text` as the model's last error, through a failing library call."""
    platform.fail_next("QRXupdatemodel", 10003, text)
    assert platform.updatemodel(cmodel) == 10003


def test_code_and_text():
    text = "something failed"
    error = QuorixError(7, text)
    assert error.errno == 7
    assert error.message is text
    assert str(error) == text
    assert error.args == (7, text)
    assert repr(error) == "QuorixError(7, 'something failed')"


def test_keywords_and_missing_arguments():
    assert QuorixError(argument="x", errno=1).args == (1, "x")
    with pytest.raises(TypeError, match=r"QuorixError.__init__\(\) missing 1 required"):
        QuorixError(1)


def test_str_subclass_is_the_message_itself():
    text = Text("sub")
    assert QuorixError(0, text).message is text


@pytest.mark.parametrize("argument", [None, 5, 2.5, ["a"], object()])
def test_objects_without_a_source_give_an_empty_message(argument):
    assert QuorixError(0, argument).message == ""


def test_environment_texts(env, platform):
    platform.fail_next("QRXnewmodel", 10003, "no model for you")
    assert platform.newmodel(env._cenv, "m")[0] == 10003
    assert QuorixError(10003, env).message == "no model for you"
    env.dispose()
    assert QuorixError(0, env).message == "Failed to create environment"


def test_batch_texts(env, platform):
    from quorixpy._batch import Batch

    platform.add_batch("b1", 1)
    batch = Batch("b1", env)
    platform.fail_next("QRXabortbatch", 10003, "abort refused")
    with pytest.raises(QuorixError) as info:
        batch.abort()
    assert info.value.message == "abort refused"
    assert QuorixError(0, batch).message == "abort refused"
    batch.dispose()
    assert QuorixError(0, batch).message == "Failed to create batch request"


def test_model_texts(platform, cmodel):
    model_error(platform, cmodel, "update refused")
    assert QuorixError(1, WithModel(cmodel)).message == "update refused"


def test_null_model_handle_reaches_the_library():

    message = QuorixError(1, WithModel(None)).message
    assert isinstance(message, str) and message


def test_environment_test_comes_before_the_model_test(env, platform, cmodel):
    from quorixpy._env import Env

    class EnvWithModel(Env):
        pass

    obj = EnvWithModel()
    obj._cmodel = cmodel
    model_error(platform, cmodel, "model text")
    obj.dispose()
    assert QuorixError(0, obj).message == "Failed to create environment"


@pytest.mark.parametrize("handle", [5, "capsule"])
def test_bad_handle_attribute_propagates(handle):
    with pytest.raises(ValueError):
        QuorixError(0, WithModel(handle))


def test_only_attribute_error_counts_as_absent():
    class Raising:
        @property
        def _cmodel(self):
            raise RuntimeError("lookup broke")

    class Missing:
        @property
        def _cmodel(self):
            raise AttributeError("_cmodel")

    with pytest.raises(RuntimeError, match="lookup broke"):
        QuorixError(0, Raising())
    assert QuorixError(0, Missing()).message == ""


def test_lookup_is_taken_from_the_module_at_each_construction(monkeypatch):
    monkeypatch.setattr(_exception, "_errormsg_from_object", lambda argument: "replaced")
    assert QuorixError(0, None).message == "replaced"


def test_lookup_errors_propagate_and_build_nothing(monkeypatch):
    def broken(argument):
        raise LookupError("no text")

    monkeypatch.setattr(_exception, "_errormsg_from_object", broken)
    with pytest.raises(LookupError):
        QuorixError(0, "x")


@pytest.mark.parametrize("clone", [pickle.loads, copy.copy, copy.deepcopy])
def test_copies_keep_code_message_and_args(clone):
    error = QuorixError(3, "boom")
    error.message = "changed"
    if clone is pickle.loads:
        twin = pickle.loads(pickle.dumps(error))
    else:
        twin = clone(error)
    assert (twin.errno, twin.message, twin.args) == (3, "changed", (3, "boom"))


def test_message_property():
    error = QuorixError(1, "a")
    error.message = "b"
    assert str(error) == "b" and error.args == (1, "a")
    with pytest.raises(AttributeError):
        del error.message
    assert error._get_message() == "b"
    assert error._set_message("c") is None and str(error) == "c"


def test_class_namespace_order():
    names = [n for n in vars(QuorixError) if not n.startswith("__") or n in ("__init__", "__str__")]
    assert names == ["_get_message", "_set_message", "message", "__init__", "__str__"]
    assert QuorixError.__doc__ == "Quorix exception class"
    assert QuorixError.message.fdel is None and QuorixError.message.__doc__ is None
    assert QuorixError.__init__.__qualname__ == "QuorixError.__init__"


def test_non_ascii_error_texts_arrive_intact(platform, cmodel):
    platform.fail_next("QRXupdatemodel", 10003, "caf\u00e9")
    platform.updatemodel(cmodel)
    assert QuorixError(1, WithModel(cmodel)).message == "caf\u00e9"
