// MQuadExpr state: the compact form ((x, Q, y) triples beside a linear part) and the full form
// (an object array of QuadExpr beside a linear part), their invariants and shape, the triples,
// and the one-way conversion from the compact to the full form.
#include "mquadexpr.hpp"

#include <utility>
#include <vector>

namespace arrayform::mquadexpr {

void check_cell(PyObject* cell) {
    if (cell != Py_None) quadexpr_fields(cell);
}

Ref quadexpr_copy(PyObject* qe) {
    return qx::call(reinterpret_cast<PyObject*>(quadexpr_type), qe);
}

namespace {

// A new plain list of the items of a term list. It is copied as a list, so no Python code runs
// while the field is borrowed: iterating a list subclass would run its own `__iter__`.
Ref list_copy(PyObject* list) {
    if (!PyList_Check(list)) qx::raise(PyExc_TypeError, "a term list of a QuadExpr is no list");
    return Ref::own(PyList_GetSlice(list, 0, PY_SSIZE_T_MAX));
}

// A term list that Python code made (a `tolist()`) as the plain list a QuadExpr holds: a list
// subclass is copied into one, so that none of its own behaviour reaches the field.
Ref plain_list(const Ref& list) {
    if (!PyList_Check(list.get())) qx::raise(PyExc_TypeError, "term lists must be lists");
    return PyList_CheckExact(list.get()) ? list : list_copy(list.get());
}

// Gives a QuadExpr the terms of the three lists and nothing else: its pending part becomes None.
// Every field is stored before any old value is released, since a release may run Python code
// (an item's `__del__`), which must find lists that belong together, as parallel as the
// layout has them.
void set_terms(QuorixQuadExprObject* qe, Ref coeffs, Ref vars1, Ref vars2) {
    const Ref old[] = {Ref::steal(std::exchange(qe->coeffs, coeffs.release())),
                       Ref::steal(std::exchange(qe->vars1, vars1.release())),
                       Ref::steal(std::exchange(qe->vars2, vars2.release())),
                       Ref::steal(std::exchange(qe->pending, qx::none().release()))};
}

}  // namespace

// The old terms go as a whole, including any not yet merged into the lists.
void copy_terms(PyObject* dst, PyObject* src) {
    QuorixQuadExprObject* from = quadexpr_fields(src);
    QuorixQuadExprObject* to = quadexpr_fields(dst);
    Ref coeffs = list_copy(from->coeffs), vars1 = list_copy(from->vars1),
        vars2 = list_copy(from->vars2);
    set_terms(to, coeffs, vars1, vars2);
}

Ref new_full_of(PyObject* cls, PyObject* qearr, PyObject* ndle) {
    return call_kw(cls, {}, {{names.qearr_kw, qearr}, {names.ndle_kw, ndle}});
}

Ref new_compact_of(PyObject* cls, PyObject* quadparts, PyObject* ndle) {
    return call_kw(cls, {}, {{names.quadparts_kw, quadparts}, {names.ndle_kw, ndle}});
}

Ref new_full(PyObject* qearr, PyObject* ndle) {
    return new_full_of(global(names.MQuadExpr).get(), qearr, ndle);
}

Ref new_compact(PyObject* quadparts, PyObject* ndle) {
    return new_compact_of(global(names.MQuadExpr).get(), quadparts, ndle);
}

bool compact_branch(PyObject* self) {
    return is_compact(self) && keeps_compact(global(names.MQuadExpr).get());
}

bool settle_form(PyObject* self) {
    if (compact_branch(self)) return true;
    qx::call_method(self, names.convert_to_full);
    return false;
}

void update_ndle(PyObject* self, Ref (*op)(PyObject*, PyObject*), PyObject* other) {
    Ref ndle = ndle_of(self);
    Ref result = op(ndle.get(), other);
    qx::setattr(self, names.ndle, result.get());
}

Ref as_cell_array(Ref result) {
    Ref cells = plain_cells(std::move(result));
    require_cells(cells.get(), kind::quadexpr, quadexpr_type);
    return cells;
}

namespace {

Ref float64_dtype() {
    return qx::call(np_attr(names.dtype).get(), np_attr(names.float64).get());
}

Ref one_tuple(PyObject* item) {
    return Ref::own(PyTuple_Pack(1, item));
}

// The assertions on one triple of the compact constructor; the two unpackings run always.
void check_triple(PyObject* triple) {
    std::vector<Ref> items = qx::unpack(triple, 3);
    PyObject *x = items[0].get(), *Q = items[1].get(), *y = items[2].get();
    check_invariant([&] { return kind::coo_matrix(Q); });
    check_invariant([&] {
        return equal(qx::getattr(qx::getattr(Q, names.data).get(), names.dtype).get(),
                     float64_dtype().get());
    });
    check_invariant([&] { return has_integer_dtype(qx::getattr(Q, names.row).get()); });
    check_invariant([&] { return has_integer_dtype(qx::getattr(Q, names.col).get()); });
    std::vector<Ref> mn = qx::unpack(shape_of(Q).get(), 2);
    check_invariant([&] { return kind::mvar(x); });
    check_invariant([&] { return equal(shape_of(x).get(), one_tuple(mn[0].get()).get()); });
    check_invariant([&] { return kind::mvar(y); });
    check_invariant([&] { return equal(shape_of(y).get(), one_tuple(mn[1].get()).get()); });
}

void set_state(PyObject* self, PyObject* qearr, PyObject* quadparts, PyObject* ndle) {
    qx::setattr(self, names.qearr, qearr);
    qx::setattr(self, names.quadparts, quadparts);
    qx::setattr(self, names.ndle, ndle);
}

Py_ssize_t count_of(PyObject* quadparts) {
    return qx::check(PyObject_Length(quadparts));
}

Ref first_triple(PyObject* self) {
    return Ref::own(PySequence_GetItem(quadparts_of(self).get(), 0));
}

}  // namespace

Ref init(const Args& a) {
    const InitArguments p(a);
    PyObject *self = p.self, *qearr = p.qearr, *quadparts = p.quadparts, *ndle = p.ndle;
    import_numpy();
    check_invariant([&] { return ndle != Py_None; });
    if (qearr != Py_None) {
        check_invariant([&] { return quadparts == Py_None; });
        check_invariant([&] { return equal(shape_of(qearr).get(), shape_of(ndle).get()); });
        set_state(self, qearr, Py_None, ndle);
        return qx::none();
    }
    import_numeric();
    check_invariant([&] { return quadparts != Py_None; });
    check_invariant(
        [&] { return allows_compact_form(global(names.MQuadExpr).get(), shape_of(ndle).get()); });
    check_invariant([&] { return size_of(ndle) > 0 || count_of(quadparts) == 0; });
    Ref triples = Ref::own(PyObject_GetIter(quadparts));
    while (Ref triple = Ref::steal(PyIter_Next(triples.get()))) check_triple(triple.get());
    qx::check_no_error();
    set_state(self, Py_None, quadparts, ndle);
    return qx::none();
}

Ref is_compact_member(const Args& a) {
    PyObject* self = a[0];
    bool compact = quadparts_of(self).get() != Py_None;
    check_invariant([&] { return ndle_of(self).get() != Py_None; });
    if (compact) {
        check_invariant([&] { return qearr_of(self).get() == Py_None; });
        check_invariant([&] {
            return allows_compact_form(global(names.MQuadExpr).get(),
                                       shape_of(ndle_of(self).get()).get());
        });
    } else {
        check_invariant([&] { return qearr_of(self).get() != Py_None; });
        check_invariant([&] {
            return equal(shape_of(qearr_of(self).get()).get(), shape_of(ndle_of(self).get()).get());
        });
    }
    return qx::boolean(compact);
}

Ref shape(const Args& a) {
    PyObject* self = a[0];
    Ref result = shape_of(ndle_of(self).get());
    if (is_compact(self)) {
        check_invariant([&] {
            return allows_compact_form(global(names.MQuadExpr).get(),
                                       shape_of(ndle_of(self).get()).get());
        });
    } else {
        check_invariant([&] { return equal(result.get(), shape_of(qearr_of(self).get()).get()); });
    }
    return result;
}

Ref ndim(const Args& a) {
    return qx::getattr(ndle_of(a[0]).get(), names.ndim);
}

Ref size(const Args& a) {
    return qx::getattr(ndle_of(a[0]).get(), names.size);
}

// Fewer than three dimensions, each of length at most 1; every entry is compared, also when
// the length alone decides.
Ref allows_compact_member(const Args& a) {
    PyObject* shape = a[0];
    bool short_enough = qx::check(PyObject_Length(shape)) < 3;
    bool all_small = true;
    Ref one = qx::integer(1);
    Ref entries = Ref::own(PyObject_GetIter(shape));
    while (Ref d = Ref::steal(PyIter_Next(entries.get()))) {
        if (!qx::check(PyObject_RichCompareBool(d.get(), one.get(), Py_LE))) {
            all_small = false;
            break;
        }
    }
    qx::check_no_error();
    return qx::boolean(short_enough && all_small);
}

// ---- Triples

namespace {

// The assertions of `_add_quadpart` on a triple for self.
void check_fits(PyObject* self, PyObject* x, PyObject* Q, PyObject* y) {
    auto ndim_is = [](PyObject* obj, long n) {
        return equals_int(qx::getattr(obj, names.ndim).get(), n);
    };
    auto length = [](PyObject* obj, Py_ssize_t d) {
        return Ref::own(PySequence_GetItem(shape_of(obj).get(), d));
    };
    check_invariant([&] { return ndim_is(x, 1); });
    check_invariant([&] { return ndim_is(Q, 2); });
    check_invariant([&] { return ndim_is(y, 1); });
    check_invariant([&] { return equal(length(Q, 0).get(), length(x, 0).get()); });
    check_invariant([&] { return equal(length(Q, 1).get(), length(y, 0).get()); });
    check_invariant([&] { return size_of(self) > 0; });
}

// The triple (x, Q, y) with Q as a float64 coordinate matrix, without copying one that is
// already; the checks run first.
Ref checked_triple(PyObject* self, PyObject* x, PyObject* Q, PyObject* y) {
    check_fits(self, x, Q, y);
    Ref coo = call_kw(qx::getattr(sparse().get(), names.coo_matrix).get(), {Q},
                      {{names.dtype, np_attr(names.float64).get()}, {names.copy, Py_False}});
    return Ref::own(PyTuple_Pack(3, x, coo.get(), y));
}

// Item `position` of every triple, in a pass of its own over the triples: the matrix itself, or
// the variables' array of x or y. The list grows by appending, so Python code run during the
// pass (a property, a `__getitem__`, a collector's callback that walks `gc.get_objects()`)
// never meets a list with unset items, and its length is what the pass met, not a length
// that `len()` reported.
Ref items_at(PyObject* quadparts, Py_ssize_t position) {
    Ref items = Ref::own(PyList_New(0));
    Ref triples = Ref::own(PyObject_GetIter(quadparts));
    while (Ref triple = Ref::steal(PyIter_Next(triples.get()))) {
        Ref item = Ref::own(PySequence_GetItem(triple.get(), position));
        Ref stored = position == 1 ? item : qx::getattr(item.get(), names.vararr);
        qx::check(PyList_Append(items.get(), stored.get()));
    }
    qx::check_no_error();
    return items;
}

Ref concatenated_mvar(PyObject* parts) {
    Ref joined = qx::call(np_attr(names.concatenate).get(), parts);
    return new_mvar(joined.get());
}

}  // namespace

Ref add_quadpart(const Args& a) {
    const AddQuadpartArguments p(a);
    PyObject* self = p.self;
    import_numeric();
    Ref triple = checked_triple(self, p.x, p.Q, p.y);
    // Through the method: `_quadparts` may have been rebound to any object.
    qx::call_method(quadparts_of(self).get(), names.append, triple.get());
    return qx::none();
}

// The merged triple is built and meets the checks of `_add_quadpart` before the list is
// replaced, so a failure leaves every term in place; self's `_add_quadpart` then stores it.
Ref concat_quadparts(const Args& a) {
    PyObject* self = a[0];
    import_numeric();
    Ref quadparts = quadparts_of(self);
    if (count_of(quadparts.get()) <= 1) return qx::none();
    Ref x_parts = items_at(quadparts.get(), 0), Q_parts = items_at(quadparts.get(), 1),
        y_parts = items_at(quadparts.get(), 2);
    Ref x_all = concatenated_mvar(x_parts.get());
    Ref Q_all = call_kw(qx::getattr(sparse().get(), names.block_diag).get(), {Q_parts.get()},
                        {{names.format, names.coo}});
    Ref y_all = concatenated_mvar(y_parts.get());
    check_fits(self, x_all.get(), Q_all.get(), y_all.get());
    qx::setattr(self, names.quadparts, Ref::own(PyList_New(0)).get());
    qx::call_method(self, names.add_quadpart, x_all.get(), Q_all.get(), y_all.get());
    return qx::none();
}

Ref extract_xQy(const Args& a) {
    PyObject* self = a[0];
    if (count_of(quadparts_of(self).get()) == 0) {
        return Ref::own(PyTuple_Pack(3, Py_None, Py_None, Py_None));
    }
    qx::call_method(self, names.concat_quadparts);
    return first_triple(self);
}

Ref triple_copy(PyObject* triple, Ref (*copy_matrix)(PyObject*)) {
    std::vector<Ref> xQy = qx::unpack(triple, 3);
    Ref x = qx::call_method(xQy[0].get(), names.copy);
    Ref Q = copy_matrix(xQy[1].get());
    Ref y = qx::call_method(xQy[2].get(), names.copy);
    return Ref::own(PyTuple_Pack(3, x.get(), Q.get(), y.get()));
}

Ref matrix_copy(PyObject* Q) {
    return qx::call_method(Q, names.copy);
}

Ref independent_coo(PyObject* Q) {
    if (Ref copy = mlinexpr::coo_copy(Q)) return copy;
    return call_kw(qx::getattr(sparse().get(), names.coo_matrix).get(), {Q},
                   {{names.copy, Py_True}});
}

Ref copy_quadparts(const Args& a) {
    PyObject* self = a[0];
    import_numeric();
    if (count_of(quadparts_of(self).get()) == 0) return Ref::own(PyList_New(0));
    qx::call_method(self, names.concat_quadparts);
    Ref triple = triple_copy(first_triple(self).get(), independent_coo);
    Ref list = Ref::own(PyList_New(1));
    PyList_SET_ITEM(list.get(), 0, triple.release());
    return list;
}

// ---- Conversion to the full form

Ref extract_quadexpr(const Args& a) {
    PyObject* self = a[0];
    Ref qe = new_quadexpr();
    if (count_of(quadparts_of(self).get()) == 0) return qe;
    qx::call_method(self, names.concat_quadparts);
    std::vector<Ref> xQy = qx::unpack(first_triple(self).get(), 3);
    PyObject *x = xQy[0].get(), *Q = xQy[1].get(), *y = xQy[2].get();
    auto picked = [&](PyObject* mvar, PyObject* index_name) {
        Ref vars = Ref::own(PyObject_GetItem(qx::getattr(mvar, names.vararr).get(),
                                             qx::getattr(Q, index_name).get()));
        return qx::call_method(vars.get(), names.tolist);
    };
    Ref coeffs = plain_list(qx::call_method(qx::getattr(Q, names.data).get(), names.tolist));
    Ref vars1 = plain_list(picked(x, names.row));
    Ref vars2 = plain_list(picked(y, names.col));
    // One term per stored entry: the arrays of a matrix that Python code changed may disagree,
    // and the lists of a QuadExpr are parallel.
    Py_ssize_t terms = PyList_GET_SIZE(coeffs.get());
    if (PyList_GET_SIZE(vars1.get()) != terms || PyList_GET_SIZE(vars2.get()) != terms) {
        qx::raise(PyExc_ValueError, "all index and data arrays must have the same length");
    }
    set_terms(quadexpr_fields(qe.get()), coeffs, vars1, vars2);
    return qe;
}

Ref to_full(const Args& a) {
    PyObject* self = a[0];
    import_numpy();
    Ref qe = qx::call_method(self, names.extract_quadexpr);
    Ref cells = object_array(shape_of(self).get(), [&](Py_ssize_t) { return qe; });
    Ref ndle = qx::call_method(ndle_of(self).get(), names.copy);
    return new_full(cells.get(), ndle.get());
}

Ref convert_to_full(const Args& a) {
    PyObject* self = a[0];
    if (!is_compact(self)) return qx::none();
    Ref twin = qx::call_method(self, names.to_full);
    Ref qearr = qearr_of(twin.get()), ndle = ndle_of(twin.get());
    qx::setattr(self, names.quadparts, Py_None);
    qx::setattr(self, names.qearr, qearr.get());
    qx::setattr(self, names.ndle, ndle.get());
    return qx::none();
}

}  // namespace arrayform::mquadexpr
