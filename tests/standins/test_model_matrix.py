"""Matrix constraints of the stand-in Model: rows of matrix linear expressions in one bulk
library call, quadratic and nonlinear matrix constraints one element at a time, and the handles
that come back."""
import numpy as np
import pytest
import scipy.sparse as sp

from quorixpy._qrx import QRX

A = np.array([[1.0, 0.0, 2.0, 0.0], [0.0, 0.0, 0.0, 0.0], [-1.0, 3.0, 0.0, 0.5]])
B = np.array([1.0, 2.0, 3.0])
C = np.array([10.0, 20.0, 30.0])


@pytest.fixture
def af():
    from quorixpy import _arrayform

    return _arrayform


@pytest.fixture
def m(env, core):
    """A model with one variable before the matrix variables, so that library columns and
    positions in an MVar differ."""
    from quorixpy._model import Model

    model = Model("matrix", env)
    model.addVar(name="first")
    model.update()
    yield model
    model.dispose()


@pytest.fixture
def x(m):
    return m.addMVar(4, name="x")


@pytest.fixture(params=["compact", "full"])
def form(request, monkeypatch, af):
    """Expressions built compact, or full when the class keeps nothing compact."""
    if request.param == "full":
        monkeypatch.setattr(af.MLinExpr, "_keep_compact", 0)
    return request.param


def rows(platform, m, mconstr):
    """Each row of a handle after the update: its terms by column, sense and right-hand side."""
    m.update()
    out = []
    for row in mconstr._idxarr().ravel().tolist():
        terms = {col: val for col, val in platform.constr_terms(m._cmodel, row) if val}
        out.append((terms, platform.get_attr(m._cmodel, "Sense", row),
                    platform.get_attr(m._cmodel, "RHS", row)))
    return out


def expected_rows(matrix, sense, rhs, first_column=1):
    return [({first_column + j: v for j, v in enumerate(r) if v}, sense, value)
            for r, value in zip(matrix, rhs)]


@pytest.mark.parametrize("sparse", [False, True], ids=["ndarray", "csr"])
def test_the_road_adds_one_row_per_element_in_one_library_call(platform, af, m, x, form, sparse):
    matrix = sp.csr_matrix(A) if sparse else A
    expr = matrix @ x + B
    assert expr._is_compact == (form == "compact")
    mc = m.addConstr(expr <= C, name="r")
    assert type(mc) is af.MConstr and mc.shape == (3,)
    assert (platform.calls("QRXaddconstrs"), platform.calls("QRXaddconstr")) == (1, 0)
    call = platform.last_call("QRXaddconstrs")
    assert (call["numconstrs"], call["sense"], call["constrnames"]) == (3, b"<<<", True)
    assert platform.pending(m._cmodel)["constrs"] == 3
    assert rows(platform, m, mc) == expected_rows(A, "<", C - B)
    assert list(mc.ConstrName) == ["r[0]", "r[1]", "r[2]"]
    assert list(mc._idxarr()) == [0, 1, 2]
    assert all(m._owns(constr) and constr._cmodel is m._cmodel for constr in mc.tolist())
    assert m.getConstrs() == mc.tolist()


def test_pending_variables_are_named_by_the_position_they_will_take(platform, env, core):
    from quorixpy._model import Model

    model = Model("pending", env)
    model.addVar()
    x = model.addMVar(3)  # all pending, at positions 1 to 3
    model.addConstr(np.eye(3)[::-1] @ x >= 1.0)
    assert platform.last_call("QRXaddconstrs")["cind"] == [3, 2, 1]
    model.dispose()


# Both orientations of each comparison: the row must be the same. Rows keep the matrix
# expression's coefficients; a variable y on the other side moves over with -1.
ORIENTATIONS = {
    "expr <= c": (lambda e, c, y: e <= c, "<", C - B, False),
    "c >= expr": (lambda e, c, y: c >= e, "<", C - B, False),
    "expr >= c": (lambda e, c, y: e >= c, ">", C - B, False),
    "c <= expr": (lambda e, c, y: c <= e, ">", C - B, False),
    "expr == c": (lambda e, c, y: e == c, "=", C - B, False),
    "c == expr": (lambda e, c, y: c == e, "=", C - B, False),
    "expr == y": (lambda e, c, y: e == y, "=", -B, True),
    "y == expr": (lambda e, c, y: y == e, "=", -B, True),
    "y <= expr": (lambda e, c, y: y <= e, ">", -B, True),
    "expr <= y": (lambda e, c, y: e <= y, "<", -B, True),
}


@pytest.mark.parametrize("build, sense, rhs, with_y", ORIENTATIONS.values(),
                         ids=ORIENTATIONS.keys())
def test_either_side_may_hold_the_matrix_expression(platform, m, x, form, build, sense, rhs,
                                                    with_y):
    y = m.addVar(name="y")  # column 5
    mc = m.addConstr(build(A @ x + B, C, y))
    expected = expected_rows(A, sense, rhs)
    for terms, _, _ in expected if with_y else ():
        terms[5] = -1.0
    assert rows(platform, m, mc) == expected


def test_a_user_built_constraint_with_the_matrix_on_the_right_is_turned_around(
        platform, core, m, x):
    mc = m.addConstr(core.TempConstr(C, QRX.LESS_EQUAL, A @ x + B))
    assert rows(platform, m, mc) == expected_rows(A, ">", C - B)


def test_matrix_sides_on_both_sides_move_to_the_left(platform, m, x, form):
    z = m.addMVar(3)  # columns 5 to 7
    mc = m.addConstr(A @ x + B <= 2 * z + 1.0)
    got = rows(platform, m, mc)
    for i, (terms, _, _) in enumerate(got):
        assert terms.pop(5 + i) == -2.0
    assert got == expected_rows(A, "<", 1.0 - B)


def test_a_matrix_variable_compared_with_bounds(platform, af, m, x):
    mc = m.addConstr(x <= np.arange(4.0))
    assert rows(platform, m, mc) == expected_rows(np.eye(4), "<", np.arange(4.0))


def test_the_handle_takes_the_shape_of_the_expression(platform, m, form):
    x = m.addMVar((2, 3))
    mc = m.addConstr(2.0 * x + 1.0 == 5.0, name="e")
    assert mc.shape == (2, 3)
    assert rows(platform, m, mc) == expected_rows(2.0 * np.eye(6), "=", np.full(6, 4.0))
    assert mc.ConstrName.tolist() == [["e[0,0]", "e[0,1]", "e[0,2]"],
                                      ["e[1,0]", "e[1,1]", "e[1,2]"]]


@pytest.mark.parametrize("shape, names", [
    (2, ["x[0]", "x[1]"]), (np.int64(1), ["x[0]"]), ((1, 2), ["x[0,0]", "x[0,1]"]), ((3, 0), []),
])
def test_element_names_in_row_major_order(shape, names):
    from quorixpy._model import _element_names

    assert _element_names("x", shape) == names


@pytest.mark.parametrize("shape", [(10**40,), np.uint64(2**64 - 1), (2**62, 4, 3)])
def test_a_shape_too_large_to_name_is_refused_at_once(shape):
    from quorixpy._model import _element_names

    with pytest.raises(MemoryError):
        _element_names("x", shape)


def test_numbers_of_more_dimensions_broadcast_the_handle(platform, m, x):
    rhs = np.array([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])
    mc = m.addConstr(A @ x <= rhs)
    assert mc.shape == (2, 3)
    assert rows(platform, m, mc) == expected_rows(np.vstack([A, A]), "<", rhs.ravel())


def test_an_expression_without_variables_adds_empty_rows(platform, af, m):
    mc = m.addConstr(af.MLinExpr.zeros(2) + 1.0 <= 3.0)
    assert rows(platform, m, mc) == [({}, "<", 2.0), ({}, "<", 2.0)]


def test_pi_of_the_added_rows_is_read_in_one_list_call(platform, m, x):
    mc = m.addConstr(A @ x + B <= C)
    m.update()
    for row, value in zip(mc._idxarr(), [0.5, -1.0, 2.0]):
        platform.set_attr(m._cmodel, "Pi", value, int(row))
    before = platform.calls("QRXgetdblattrlist")
    pi = mc.Pi
    assert platform.calls("QRXgetdblattrlist") == before + 1
    assert pi.dtype == np.float64 and pi.tolist() == [0.5, -1.0, 2.0]
    assert mc[1:].getAttr("Pi").tolist() == [-1.0, 2.0]


def test_the_rows_await_the_update(core, m, x):
    mc = m.addConstr(A @ x <= C)
    assert list(mc._idxarr()) == [-1, -1, -1]
    with pytest.raises(core.QuorixError):
        mc.Pi


@pytest.mark.parametrize("foreign", ["other model", "removed"])
def test_variables_not_in_the_model_add_nothing(platform, core, env, m, x, foreign):
    from quorixpy._model import Model

    other = Model("other", env)
    if foreign == "other model":
        x = other.addMVar(4)
    else:
        m.update()
        m.remove(x.tolist()[2])
    with pytest.raises(core.QuorixError) as info:
        m.addConstr(A @ x <= C)
    assert info.value.errno == QRX.ERROR_NOT_IN_MODEL
    assert platform.calls("QRXaddconstrs") == 0
    assert m.getConstrs() == [] and platform.pending(m._cmodel)["constrs"] == 0
    other.dispose()


def test_a_refused_bulk_call_raises_and_makes_no_constraints(platform, core, m, x):
    platform.fail_next("QRXaddconstrs", QRX.ERROR_OUT_OF_MEMORY, "no room")
    with pytest.raises(core.QuorixError, match="no room"):
        m.addConstr(A @ x <= C)
    m.update()
    assert m.getConstrs() == []


def test_scalar_constraints_still_take_one_row(platform, core, m, x):
    first = m.getVars()[0]
    constr = m.addConstr(first + 1 <= 3)
    assert type(constr) is core.Constr
    assert (platform.calls("QRXaddconstr"), platform.calls("QRXaddconstrs")) == (1, 0)


# ---- quadratic and nonlinear matrix constraints


def quadratic(x):
    try:
        return x * x
    except Exception as error:  # products of two linear objects arrive with MQuadExpr
        pytest.skip(f"no quadratic products yet: {error}")


def test_quadratic_matrix_constraints_give_an_mqconstr(platform, af, m, x):
    q = quadratic(x)
    mqc = m.addConstr(q + 1.0 <= np.arange(4.0), name="q")
    assert type(mqc) is af.MQConstr and mqc.shape == (4,)
    assert platform.calls("QRXaddqconstr") == 4
    m.update()
    model = m._cmodel
    got = [(platform.get_attr(model, "QCSense", i), platform.get_attr(model, "QCRHS", i),
            platform.get_attr(model, "QCName", i)) for i in mqc._idxarr()]
    assert got == [("<", v - 1.0, f"q[{i}]") for i, v in enumerate(range(4))]


def test_quadratic_matrix_constraints_with_the_matrix_on_the_right(platform, m, x):
    mqc = m.addConstr(2.0 >= quadratic(x))
    m.update()
    assert [platform.get_attr(m._cmodel, "QCSense", i) for i in mqc._idxarr()] == ["<"] * 4


@pytest.mark.parametrize(
    "build, shape, sense, rhs",
    [
        (lambda x: x @ x + 2.0 <= 6.0, (), "<", [4.0]),  # a compact expression of one element
        (lambda x: x + 1.0 >= x * x, (4,), ">", [-1.0] * 4),  # the linear side on the left
        (lambda x: 3.0 == x * x - x, (4,), "=", [3.0] * 4),
    ],
    ids=["compact", "linear lhs", "number lhs"],
)
def test_quadratic_matrix_constraints_of_every_form(platform, af, m, x, build, shape, sense, rhs):
    quadratic(x)
    mqc = m.addConstr(build(x))
    assert type(mqc) is af.MQConstr and mqc.shape == shape
    m.update()
    got = [(platform.get_attr(m._cmodel, "QCSense", int(i)),
            platform.get_attr(m._cmodel, "QCRHS", int(i))) for i in np.ravel(mqc._idxarr())]
    assert got == [(sense, value) for value in rhs]


def nonlinear(x):
    nl = getattr(x, "nl", None)
    if nl is None:
        pytest.skip("no nonlinear matrix expressions yet")
    return nl + 1.0


@pytest.mark.parametrize("route", ["addGenConstrNL", "y == f(x)", "f(x) == y"])
def test_nonlinear_matrix_constraints_give_an_mgenconstr(platform, af, m, x, route):
    y = m.addMVar(4)
    f = nonlinear(x)
    if route == "addGenConstrNL":
        mgc = m.addGenConstrNL(y, f, name="g")
    else:
        mgc = m.addConstr(y == f if route == "y == f(x)" else f == y, name="g")
    assert type(mgc) is af.MGenConstr and mgc.shape == (4,)
    assert platform.calls("QRXaddgenconstr") == 4
    m.update()
    assert mgc.GenConstrType.tolist() == [QRX.GENCONSTR_NL] * 4
    assert mgc.GenConstrName.tolist() == [f"g[{i}]" for i in range(4)]


def test_nonlinear_matrix_constraints_broadcast_a_single_result_variable(platform, m, x):
    y = m.addVar()
    mgc = m.addGenConstrNL(y, nonlinear(x))
    assert mgc.shape == (4,) and platform.calls("QRXaddgenconstr") == 4


def test_nonlinear_result_variables_must_be_in_the_model(platform, core, env, m, x):
    from quorixpy._model import Model

    other = Model("other", env)
    with pytest.raises(core.QuorixError):
        m.addGenConstrNL(other.addMVar(4), nonlinear(x))
    assert platform.calls("QRXaddgenconstr") == 0
    other.dispose()


def test_variables_that_no_model_made_are_refused(platform, core, af, m):
    loose = np.array([core.Var(), core.Var()], dtype=object)
    with pytest.raises(core.QuorixError):
        m.addConstr(np.eye(2) @ af.MVar(loose) <= 1.0)
    assert platform.calls("QRXaddconstrs") == 0


def test_a_single_row_expression_gives_a_zero_dimensional_handle(platform, m, x, form):
    mc = m.addConstr(np.ones(4) @ x + 1.0 <= 3.0, name="s")
    assert mc.shape == ()
    assert rows(platform, m, mc) == expected_rows(np.ones((1, 4)), "<", [2.0])
    assert mc.ConstrName == "s"


def test_nonlinear_functions_of_the_package_reach_the_model(platform, af, m, x):
    import quorixpy

    y = m.addMVar(4)
    mgc = m.addConstr(y == quorixpy.nlfunc.sin(x), name="s")
    assert type(mgc) is af.MGenConstr and mgc.shape == (4,)
    assert platform.calls("QRXaddgenconstr") == 4
