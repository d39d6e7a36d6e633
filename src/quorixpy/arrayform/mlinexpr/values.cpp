// MLinExpr as a whole: clearing, constants, copies, normalisation, sums and values; and the
// sum of a matrix variable, which fills the same kind of result.
#include "mlinexpr.hpp"

#include <algorithm>
#include <numeric>
#include <vector>

namespace arrayform::mlinexpr {
namespace {

// Calls `method` of every element of a full expression. None passes the type test and fails
// in the call.
void call_each(PyObject* self, PyObject* method) {
    Ref learr = learr_of(self);
    if (size_of(learr.get()) == 0) return;
    for_each_element(learr.get(), [&](PyObject* element) {
        if (element != Py_None) linexpr_fields(element);
        qx::call_method(element, method);
    });
}

// A new float64 array of the shape of `learr`: at each index the float that `method` of the
// element there returns.
Ref float_of_each(PyObject* learr, PyObject* method) {
    Ref out = qx::call(qx::getattr(np().get(), names.empty).get(), shape_of(learr).get(),
                       qx::getattr(np().get(), names.float64).get());
    qx::Float64View values(out.get(), qx::writable);
    qx::ObjectView cells(as_objects(learr).get());
    values.require_size(cells.size());
    cells.for_each([&](Py_ssize_t i, PyObject* borrowed) {
        Ref element = Ref::borrow(borrowed);
        Ref result = qx::call_method(element.get(), method);
        double value = PyFloat_AsDouble(result.get());
        if (value == -1.0) qx::check_no_error();
        values.set(i, value);
    });
    return out;
}

Ref const_of(PyObject* self) {
    return qx::getattr(self, names.const_);
}

// The one part of a compact expression with parts, merged first.
Ref compact_copy(PyObject* self) {
    Ref parts = Ref::own(PyList_New(0));
    if (part_count(self) > 0) {
        std::vector<Ref> part = merged_part(self);
        Ref A = qx::call_method(part[0].get(), names.copy);
        Ref x = qx::call_method(part[1].get(), names.copy);
        Ref pair = Ref::own(PyTuple_Pack(2, A.get(), x.get()));
        qx::check(PyList_Append(parts.get(), pair.get()));
    }
    Ref b = qx::call_method(const_of(self).get(), names.copy);
    return call_kw(mlinexpr_class().get(), {},
                   {{names.matmulparts_kw, parts.get()}, {names.b, b.get()}});
}

Ref compact_value(PyObject* self) {
    Ref ret = qx::call_method(const_of(self).get(), names.copy);
    if (part_count(self) == 0) return ret;
    std::vector<Ref> part = merged_part(self);
    Ref columns = Ref::own(PySequence_GetItem(shape_of(part[0].get()).get(), 1));
    // A part without columns adds nothing, and its variables have no values to read.
    if (ssize_of(columns.get()) == 0) return ret;
    Ref xval = qx::getattr(part[1].get(), names.X_);
    Ref product = Ref::own(PyNumber_MatrixMultiply(part[0].get(), xval.get()));
    Ref shaped = qx::call_method(product.get(), names.reshape, shape_of(ret.get()).get());
    return Ref::own(PyNumber_InPlaceAdd(ret.get(), shaped.get()));
}

// ---- Reductions

[[noreturn]] void raise_invalid_axis(PyObject* axis) {
    Ref index_error = Ref::steal(PyErr_GetRaisedException());
    Ref text = Ref::own(PyObject_Format(axis, nullptr));
    Ref message = Ref::own(PyUnicode_FromFormat("Invalid axis specifications: %U", text.get()));
    Ref args = Ref::own(Py_BuildValue("(iO)", -1, message.get()));
    Ref error_class = global(names.QuorixError);
    PyErr_SetRaisedException(index_error.release());
    qx::raise_with_context(error_class.get(), args.get());
}

}  // namespace

// One entry per axis of an array of `ndim` axes: -1 for an axis summed over, else the axis of
// the result it becomes. An axis outside the array raises QuorixError.
std::vector<Py_ssize_t> reduction_axes(PyObject* axis, PyObject* ndim) {
    PyObject* argv[] = {axis, ndim};
    Ref list =
        Ref::steal(PyObject_Vectorcall(global(names.axis_to_axeslist).get(), argv, 2, nullptr));
    if (!list) {
        if (PyErr_ExceptionMatches(PyExc_IndexError)) raise_invalid_axis(axis);
        qx::fail();
    }
    Ref items = Ref::own(PySequence_Fast(list.get(), "the axis list is not a sequence"));
    std::vector<Py_ssize_t> axes;
    for (Py_ssize_t d = 0; d < PySequence_Fast_GET_SIZE(items.get()); ++d) {
        axes.push_back(ssize_of(PySequence_Fast_GET_ITEM(items.get(), d)));
    }
    return axes;
}

namespace {

// A new full all-zero MLinExpr of the shape that the reduction of `source` over `axes` keeps.
Ref reduction_result(PyObject* source, const std::vector<Py_ssize_t>& axes) {
    Ref shape = shape_of(source);
    Ref kept = Ref::own(PyList_New(0));
    for (size_t d = 0; d < axes.size(); ++d) {
        if (axes[d] == -1) continue;
        Ref length = Ref::own(PySequence_GetItem(shape.get(), static_cast<Py_ssize_t>(d)));
        qx::check(PyList_Append(kept.get(), length.get()));
    }
    Ref result_shape = Ref::own(PyList_AsTuple(kept.get()));
    return qx::call_method(mlinexpr_class().get(), names.zeros_full, result_shape.get());
}

// An element whose pending part is None holds its whole value in its fields already; None
// fails in the method call.
void flatten_element(PyObject* element) {
    if (element != Py_None && linexpr_fields(element)->pending == Py_None) return;
    qx::call_method(element, names.flatten);
}

}  // namespace

Ref cells_at(PyObject* array, PyObject* key) {
    Ref cells = Ref::own(PyObject_GetItem(array, key));
    if (qx::is_instance(cells.get(), qx::getattr(np().get(), names.ndarray).get())) return cells;
    return zero_dim_holding(cells.get());
}

Ref broadcast_to(PyObject* array, PyObject* shape) {
    return qx::call(qx::getattr(np().get(), names.broadcast_to).get(), array, shape);
}

Ref assignable_to(PyObject* array, PyObject* shape) {
    Ref source = Ref::borrow(array);
    Ref source_shape = qx::getattr(array, names.shape);
    Py_ssize_t extra =
        qx::check(PyObject_Length(source_shape.get())) - qx::check(PyObject_Length(shape));
    Py_ssize_t drop = 0;
    while (drop < extra &&
           ssize_of(Ref::own(PySequence_GetItem(source_shape.get(), drop)).get()) == 1) {
        ++drop;
    }
    if (drop > 0) {
        Ref kept = Ref::own(PySequence_GetSlice(source_shape.get(), drop, PY_SSIZE_T_MAX));
        source = qx::call_method(array, names.reshape, kept.get());
    }
    return broadcast_to(source.get(), shape);
}

Ref copy_full(PyObject* self) {
    qx::call_method(self, names.convert_to_full);
    Ref learr = learr_of(self);
    Ref copy = qx::call(qx::getattr(np().get(), names.ndarray).get(), shape_of(learr.get()).get(),
                        qx::text("O").get());
    qx::ObjectView target(copy.get(), qx::writable);
    qx::ObjectView cells(as_objects(learr.get()).get());
    target.require_size(cells.size());
    cells.for_each([&](Py_ssize_t i, PyObject* borrowed) {
        Ref element = Ref::borrow(borrowed);
        if (element.get() != Py_None) linexpr_fields(element.get());
        target.set(i, qx::call_method(element.get(), names.copy).get());
    });
    return wrap_full(mlinexpr_class().get(), copy.get());
}

Ref clear(const Args& a) {
    PyObject* self = a[0];
    return qx::call_method(self, is_compact(self) ? names.clear_compact : names.clear_full);
}

Ref clear_compact(const Args& a) {
    PyObject* self = a[0];
    qx::setattr(self, names.matmulparts, Ref::own(PyList_New(0)).get());
    qx::call_method(const_of(self).get(), names.fill, qx::real(0.0).get());
    return qx::none();
}

Ref clear_full(const Args& a) {
    call_each(a[0], names.clear);
    return qx::none();
}

Ref get_constant(const Args& a) {
    PyObject* self = a[0];
    if (is_compact(self)) return qx::call_method(const_of(self).get(), names.copy);
    return float_of_each(learr_of(self).get(), names.getConstant);
}

Ref copy(const Args& a) {
    PyObject* self = a[0];
    bool compact = is_compact(self) && equals_int(qx::getattr(self, names.keep_compact).get(), 1);
    return qx::call_method(self, compact ? names.copy_compact : names.copy_full);
}

Ref copy_compact(const Args& a) {
    return compact_copy(a[0]);
}

Ref copy_full_member(const Args& a) {
    return copy_full(a[0]);
}

Ref flatten(const Args& a) {
    if (!is_compact(a[0])) for_each_element(learr_of(a[0]).get(), flatten_element);
    return qx::none();
}

Ref normalize(const Args& a) {
    if (!is_compact(a[0])) call_each(a[0], names.normalize);
    return qx::none();
}

// Each cell of the result gathers the terms and constants of the elements summed into it,
// through the fields once self's `_flatten` has put every element's whole value in them (an
// element it left unmerged is added through its own `add`).
Ref sum(const Args& a) {
    PyObject *self = a[0], *axis = a[1];
    qx::call_method(self, names.convert_to_full);
    Ref learr = learr_of(self);
    std::vector<Py_ssize_t> axes = reduction_axes(axis, qx::getattr(learr.get(), names.ndim).get());
    Ref out = reduction_result(learr.get(), axes);
    qx::call_method(self, names.flatten);
    Reduction reduction(learr.get(), axes);
    qx::ObjectView cells(learr_of(out.get()).get());
    reduction.run(cells, [&](PyObject* borrowed, Py_ssize_t cell) {
        Ref element = Ref::borrow(borrowed), total = Ref::borrow(cells[cell]);
        add_linexpr(total.get(), element.get());
    });
    return out;
}

Ref get_value(const Args& a) {
    PyObject* self = a[0];
    if (is_compact(self)) return compact_value(self);
    return float_of_each(learr_of(self).get(), names.getValue);
}

}  // namespace arrayform::mlinexpr

namespace arrayform {

// Each variable becomes the term 1.0 times itself in the cell it is summed into.
qx::Ref mvar_sum(const qx::Args& a) {
    using namespace mlinexpr;
    PyObject *self = a[0], *axis = a[1];
    Ref vararr = qx::getattr(self, names.vararr);
    std::vector<Py_ssize_t> axes =
        reduction_axes(axis, qx::getattr(vararr.get(), names.ndim).get());
    Ref out = reduction_result(vararr.get(), axes);
    Ref one = qx::real(1.0);
    Reduction reduction(vararr.get(), axes);
    qx::ObjectView cells(learr_of(out.get()).get());
    reduction.run(cells, [&](PyObject* var, Py_ssize_t cell) {
        QuorixLinExprObject* total = linexpr_fields(cells[cell]);
        append_term(total, one.get(), var);
    });
    return out;
}

}  // namespace arrayform
