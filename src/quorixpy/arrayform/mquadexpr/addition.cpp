// MQuadExpr addition: in place and with two operands, compact and full (the reflected + and
// subtraction are the shared workers of workers.hpp).
#include "mquadexpr.hpp"

#include <array>
#include <vector>

namespace arrayform::mquadexpr {
namespace {

// ---- In place

Ref into_linear_part(PyObject* self, PyObject* other) {
    update_ndle(self, qx::in_place_add, other);
    return Ref::borrow(self);
}

Ref single_quadexpr(PyObject* self, PyObject* other) {
    Ref single = qx::call_method(global(names.MQuadExpr).get(), names.from_quad_expr, other);
    return qx::in_place_add(self, single.get());
}

bool is_linear_operand(PyObject* obj) {
    return kind::var_or_linexpr(obj) || kind::mlinexpr(obj) || kind::ndarray(obj);
}

const qx::FormCase iadd_cases[] = {
    qx::either_form(is_linear_operand, into_linear_part),
    qx::either_form(kind::spmatrix, into_linear_part),
    qx::either_form(kind::quadexpr, single_quadexpr),
    {kind::mquadexpr, call_variant<&Names::iadd_compact_mquadexpr>,
     call_variant<&Names::iadd_full_mquadexpr>},
    qx::either_form(kind::scalar, into_linear_part),
};

// The cells of another expression in the full form.
Ref full_cells(PyObject* other) {
    return is_compact(other) ? qearr_of(qx::call_method(other, names.to_full).get())
                             : qearr_of(other);
}

// Every cell must be a QuadExpr.
void check_cells(PyObject* cells) {
    mlinexpr::for_each_element(cells, quadexpr_fields);
}

// The cells of another expression (full_cells), broadcast to `shape`; read from a copy when
// some are cells of `own`, so that adding an expression to itself or to a part of itself reads
// every cell as it was before the addition.
Ref addend_cells(PyObject* other, Ref cells, PyObject* own, PyObject* shape) {
    if (holds_cells_of(cells.get(), own)) {
        std::array<PyObject*, 1> slots{other};
        cells = qearr_of(copy_full(Args(slots)).get());
    }
    return mlinexpr::broadcast_to(cells.get(), shape);
}

// A copy of the single triple of a compact expression, its triples merged first; null when it
// has none.
Ref merged_triple(PyObject* expr) {
    qx::call_method(expr, names.concat_quadparts);
    Ref parts = quadparts_of(expr);
    if (qx::check(PyObject_Length(parts.get())) == 0) return Ref();
    return triple_copy(Ref::own(PySequence_GetItem(parts.get(), 0)).get(), matrix_copy);
}

}  // namespace

Ref op_iadd(const Args& a) {
    return dispatched_by_form<settle_form, iadd_cases, import_numeric>(a);
}

// An expression without elements gains nothing from the quadratic part of its addend, once
// the linear part has checked the shapes. The addend's triple or cell is read before the
// linear part changes.
Ref iadd_compact_mquadexpr(const Args& a) {
    PyObject *self = a[0], *other = a[1];
    bool has_elements = size_of(self) > 0;
    Ref triple, theirs;
    if (has_elements && is_compact(other)) triple = merged_triple(other);
    if (has_elements && !is_compact(other)) {
        theirs = qx::call_method(qearr_of(other).get(), names.item);
    }
    // `_add_quadpart` appends through the method of whatever `_quadparts` holds: a holder
    // without one is refused before the linear part changes.
    if (triple) qx::getattr(quadparts_of(self).get(), names.append);
    update_ndle(self, qx::in_place_add, ndle_of(other).get());
    if (triple) {
        qx::call_method(self, names.add_quadpart, PyTuple_GET_ITEM(triple.get(), 0),
                        PyTuple_GET_ITEM(triple.get(), 1), PyTuple_GET_ITEM(triple.get(), 2));
    }
    if (!theirs) return Ref::borrow(self);
    qx::call_method(self, names.convert_to_full);
    Ref mine = qx::call_method(qearr_of(self).get(), names.item);
    qx::call_method(mine.get(), names.add, theirs.get());
    return Ref::borrow(self);
}

// Every cell of both is tested before the linear part changes, which reports a mismatch of
// shapes.
Ref iadd_full_mquadexpr(const Args& a) {
    PyObject *self = a[0], *other = a[1];
    import_numpy();
    Ref own = qearr_of(self), shape = shape_of(own.get()), cells_of_other = full_cells(other);
    check_cells(own.get());
    check_cells(cells_of_other.get());
    update_ndle(self, qx::in_place_add, ndle_of(other).get());
    Ref addends = addend_cells(other, cells_of_other, own.get(), shape.get());
    Ref own_cells = as_objects(own.get()), addend_objects = as_objects(addends.get());
    qx::ObjectView theirs(addend_objects.get()), cells(own_cells.get());
    theirs.require_size(cells.size());
    cells.for_each([&](Py_ssize_t i, const Ref& mine) {
        Ref addend = theirs[i];
        quadexpr_fields(mine.get());
        quadexpr_fields(addend.get());
        qx::call_method(mine.get(), names.add, addend.get());
    });
    return Ref::borrow(self);
}

// ---- Two operands

namespace {

Ref copy_and_add(PyObject* self, PyObject* other) {
    Ref r = qx::call_method(self, names.copy);
    return qx::in_place_add(r.get(), other);
}

bool is_linear_matrix(PyObject* obj) {
    return kind::linear_matrix(obj) || kind::ndarray(obj);
}

bool is_scalar_term(PyObject* obj) {
    return kind::scalar(obj) || kind::var_or_linexpr(obj) || kind::quadexpr(obj);
}

constexpr qx::FormCase linear_addend(bool (*test)(PyObject*)) {
    return {test, call_variant<&Names::add_compact_mlinexpr>,
            call_variant<&Names::add_full_mlinexpr>};
}

const qx::BranchCase add_before_form[] = {
    {kind::nlexpr, by_nonlinear<&Names::from_mquadexpr, qx::add>},
};

const qx::FormCase add_cases[] = {
    linear_addend(is_linear_matrix),
    linear_addend(kind::spmatrix),
    qx::either_form(is_scalar_term, copy_and_add),
    {kind::mquadexpr, call_variant<&Names::add_compact_mquadexpr>,
     call_variant<&Names::add_full_mquadexpr>},
};

Ref linear_sum(PyObject* self, PyObject* other) {
    return qx::add(ndle_of(self).get(), other);
}

Ref one_triple_list(Ref triple) {
    Ref list = Ref::own(PyList_New(1));
    PyList_SET_ITEM(list.get(), 0, triple.release());
    return list;
}

}  // namespace

Ref op_add(const Args& a) {
    return dispatched_by_kind_then_form<add_before_form, settle_form, add_cases, import_numeric>(a);
}

Ref add_full_mlinexpr(const Args& a) {
    PyObject *self = a[0], *other = a[1];
    import_numpy();
    Ref ndle = linear_sum(self, other);
    Ref zeros = qx::call(np_attr(names.zeros).get(), numpy_shape_of(ndle.get()).get());
    Ref qearr = as_cell_array(qx::add(qearr_of(self).get(), zeros.get()));
    return new_full(qearr.get(), ndle.get());
}

Ref add_compact_mquadexpr(const Args& a) {
    PyObject *self = a[0], *other = a[1];
    if (!is_compact(other)) {
        Ref twin = qx::call_method(self, names.to_full);
        return qx::call_method(twin.get(), names.add_full_mquadexpr, other);
    }
    Ref ndle = linear_sum(self, ndle_of(other).get());
    Ref parts = Ref::own(PySequence_Concat(quadparts_of(self).get(), quadparts_of(other).get()));
    Py_ssize_t count = qx::check(PyObject_Length(parts.get()));
    // A sum without elements holds no triple.
    if (count == 0 || size_of(ndle.get()) == 0) {
        return new_compact(Ref::own(PyList_New(0)).get(), ndle.get());
    }
    if (count == 1) {
        Ref triple = triple_copy(Ref::own(PySequence_GetItem(parts.get(), 0)).get(), matrix_copy);
        return new_compact(one_triple_list(triple).get(), ndle.get());
    }
    Ref r = new_compact(parts.get(), ndle.get());
    qx::call_method(r.get(), names.concat_quadparts);
    return r;
}

Ref add_full_mquadexpr(const Args& a) {
    PyObject* self = a[0];
    import_numpy();
    Ref other = Ref::borrow(a[1]);
    if (is_compact(other.get())) other = qx::call_method(other.get(), names.to_full);
    Ref ndle = linear_sum(self, ndle_of(other.get()).get());
    Ref qearr = as_cell_array(qx::add(qearr_of(self).get(), qearr_of(other.get()).get()));
    return new_full(qearr.get(), ndle.get());
}

// A result without elements holds no triple; a result too large for the compact form gets a
// copy of the quadratic part in every cell.
Ref add_compact_mlinexpr(const Args& a) {
    PyObject *self = a[0], *other = a[1];
    import_numpy();
    Ref ndle = linear_sum(self, other);
    Ref shape = shape_of(ndle.get());
    if (allows_compact_form(global(names.MQuadExpr).get(), shape.get())) {
        Ref parts = size_of(ndle.get()) == 0 ? Ref::own(PyList_New(0))
                                             : qx::call_method(self, names.copy_quadparts);
        return new_compact(parts.get(), ndle.get());
    }
    Ref qe = qx::call_method(self, names.extract_quadexpr);
    Ref qearr = filled_cells(shape.get(), [&] { return quadexpr_copy(qe.get()); });
    return new_full(qearr.get(), ndle.get());
}

}  // namespace arrayform::mquadexpr
