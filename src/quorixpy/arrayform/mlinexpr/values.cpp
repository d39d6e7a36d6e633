// MLinExpr as a whole: clearing, constants, sums and values; and the reduction behind every
// sum, which the sums of MVar and MQuadExpr share.
#include "mlinexpr.hpp"

#include <algorithm>
#include <numeric>
#include <vector>

namespace arrayform::mlinexpr {
namespace {

// A new float64 array of the shape of `learr`: at each index the float that `method` of the
// element there returns.
Ref float_of_each(PyObject* learr, PyObject* method) {
    Ref out = qx::call(np_attr(names.empty).get(), numpy_shape_of(learr).get(),
                       np_attr(names.float64).get());
    qx::ObjectView cells(as_objects(learr).get());
    qx::Float64View values(out.get(), qx::Writable(cells.dims()));
    cells.for_each([&](Py_ssize_t i, const Ref& element) {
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

Ref compact_value(PyObject* self) {
    Ref ret = qx::call_method(const_of(self).get(), names.copy);
    if (part_count(self) == 0) return ret;
    std::vector<Ref> part = merged_part(self);
    Ref columns = Ref::own(PySequence_GetItem(shape_of(part[0].get()).get(), 1));
    // A part without columns adds nothing, and its variables have no values to read.
    if (ssize_of(columns.get()) == 0) return ret;
    Ref xval = qx::getattr(part[1].get(), names.X_);
    Ref product = qx::matmul(part[0].get(), xval.get());
    Ref shaped = qx::call_method(product.get(), names.reshape, numpy_shape_of(ret.get()).get());
    return qx::in_place_add(ret.get(), shaped.get());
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

// The items of a sequence as indexes; `message` is the TypeError's for a non-sequence.
std::vector<Py_ssize_t> ssizes_of(PyObject* sequence, const char* message) {
    Ref items = Ref::own(PySequence_Fast(sequence, message));
    std::vector<Py_ssize_t> values;
    values.reserve(static_cast<size_t>(PySequence_Fast_GET_SIZE(items.get())));
    for (Py_ssize_t k = 0; k < PySequence_Fast_GET_SIZE(items.get()); ++k) {
        // Held: its __index__ may empty a list, and the conversion reads it afterwards.
        Ref item = Ref::borrow(PySequence_Fast_GET_ITEM(items.get(), k));
        values.push_back(ssize_of(item.get()));
    }
    return values;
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
    return ssizes_of(list.get(), "the axis list is not a sequence");
}

Reduction::Reduction(PyObject* array, const std::vector<Py_ssize_t>& axes) {
    Ref source = as_objects(array);
    std::vector<Py_ssize_t> shape = sequence_of(qx::getattr(source.get(), names.shape).get());
    std::vector<Py_ssize_t> strides = sequence_of(qx::getattr(source.get(), names.strides).get());
    if (axes.size() != shape.size() || strides.size() != shape.size()) {
        qx::raise(PyExc_ValueError, "the axes of a reduction disagree with the array's shape");
    }
    qx::ObjectView(source.get()).require_shape(shape);
    std::vector<Py_ssize_t> steps = result_steps(shape, axes);
    for (size_t d = 0; d < shape.size(); ++d) cells_ *= axes[d] < 0 ? 1 : shape[d];
    // A trailing Ellipsis keeps a zero-dimensional source an array.
    Ref slices = Ref::own(PyTuple_New(static_cast<Py_ssize_t>(shape.size()) + 1));
    PyTuple_SET_ITEM(slices.get(), shape.size(), Py_NewRef(Py_Ellipsis));
    Ref minus_one = qx::integer(-1);
    for (size_t d = 0; d < shape.size(); ++d) {
        bool backwards = strides[d] < 0 && shape[d] > 1;
        Ref slice = Ref::own(PySlice_New(nullptr, nullptr, backwards ? minus_one.get() : nullptr));
        PyTuple_SET_ITEM(slices.get(), d, slice.release());
        if (backwards) {
            start_ += steps[d] * (shape[d] - 1);
            steps[d] = -steps[d];
            strides[d] = -strides[d];
        }
    }
    std::vector<Py_ssize_t> order(shape.size());
    std::iota(order.begin(), order.end(), 0);
    std::ranges::stable_sort(order,
                             [&](Py_ssize_t p, Py_ssize_t q) { return strides[p] > strides[q]; });
    Ref permutation = Ref::own(PyTuple_New(static_cast<Py_ssize_t>(order.size())));
    for (size_t k = 0; k < order.size(); ++k) {
        shape_.push_back(shape[order[k]]);
        steps_.push_back(steps[order[k]]);
        PyTuple_SET_ITEM(permutation.get(), k, PyLong_FromSsize_t(order[k]));
    }
    Ref flipped = Ref::own(PyObject_GetItem(source.get(), slices.get()));
    walked_ = qx::call_method(flipped.get(), names.transpose, permutation.get());
}

std::vector<Py_ssize_t> Reduction::sequence_of(PyObject* tuple) {
    return ssizes_of(tuple, "not a sequence");
}

std::vector<Py_ssize_t> Reduction::result_steps(const std::vector<Py_ssize_t>& shape,
                                                const std::vector<Py_ssize_t>& axes) {
    std::vector<Py_ssize_t> steps(shape.size(), 0);
    Py_ssize_t step = 1;
    for (size_t d = shape.size(); d-- > 0;) {
        if (axes[d] < 0) continue;
        steps[d] = step;
        step *= shape[d];
    }
    return steps;
}

Ref reduction_result(PyObject* source, const std::vector<Py_ssize_t>& axes) {
    Ref shape = shape_of(source);
    Ref kept = Ref::own(PyList_New(0));
    for (size_t d = 0; d < axes.size(); ++d) {
        if (axes[d] == -1) continue;
        Ref length = Ref::own(PySequence_GetItem(shape.get(), static_cast<Py_ssize_t>(d)));
        qx::check(PyList_Append(kept.get(), length.get()));
    }
    Ref result_shape = Ref::own(PyList_AsTuple(kept.get()));
    return qx::call_method(global(names.MLinExpr).get(), names.zeros_full, result_shape.get());
}

Ref clear(const Args& a) {
    PyObject* self = a[0];
    return qx::call_method(self, is_compact(self) ? names.clear_compact : names.clear_full);
}

// The constants first: NumPy refuses read-only ones before the parts go.
Ref clear_compact(const Args& a) {
    PyObject* self = a[0];
    qx::call_method(const_of(self).get(), names.fill, qx::real(0.0).get());
    qx::setattr(self, names.matmulparts, Ref::own(PyList_New(0)).get());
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

// Each cell of the result gathers the terms and constants of the elements summed into it,
// through the fields once self's `_flatten` has put every element's whole value in them (an
// element it left unmerged is added through its own `add`).
Ref sum(const Args& a) {
    const AxisArguments p(a);
    qx::call_method(p.self, names.convert_to_full);
    Ref learr = learr_of(p.self);
    std::vector<Py_ssize_t> axes =
        reduction_axes(p.axis, qx::getattr(learr.get(), names.ndim).get());
    Ref out = reduction_result(learr.get(), axes);
    qx::call_method(p.self, names.flatten);
    Reduction reduction(learr.get(), axes);
    Ref out_cells = as_objects(learr_of(out.get()).get());
    qx::ObjectView cells(out_cells.get());
    // The result's cells, taken once and held while the walk adds into them.
    const std::vector<Ref> totals = cells.held();
    reduction.run(cells, [&](const Ref& element, Py_ssize_t cell) {
        add_linexpr(totals[static_cast<size_t>(cell)].get(), element.get());
    });
    return out;
}

Ref get_value(const Args& a) {
    PyObject* self = a[0];
    if (is_compact(self)) return compact_value(self);
    return float_of_each(learr_of(self).get(), names.getValue);
}

}  // namespace arrayform::mlinexpr
