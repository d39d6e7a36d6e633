// MQuadExpr reductions and reads: sums along axes, values in the current solution, constants,
// and resetting to zero.
#include "mquadexpr.hpp"

#include <vector>

namespace arrayform::mquadexpr {
namespace {

Ref kept_shape(PyObject* qearr, const std::vector<Py_ssize_t>& axes) {
    Ref shape = shape_of(qearr);
    Ref kept = Ref::own(PyList_New(0));
    for (size_t d = 0; d < axes.size(); ++d) {
        if (axes[d] == -1) continue;
        Ref length = Ref::own(PySequence_GetItem(shape.get(), static_cast<Py_ssize_t>(d)));
        qx::check(PyList_Append(kept.get(), length.get()));
    }
    return Ref::own(PyList_AsTuple(kept.get()));
}

// Whether two matrix variables hold the very same variables: the same array, or views with
// the same memory layout. Quadratic forms x'Qx read the solution values once then.
bool same_variables(PyObject* x, PyObject* y) {
    Ref xs = qx::getattr(x, names.vararr), ys = qx::getattr(y, names.vararr);
    if (xs.get() == ys.get()) return true;
    Ref x_layout = qx::getattr(xs.get(), names.array_interface);
    Ref y_layout = qx::getattr(ys.get(), names.array_interface);
    return equal(x_layout.get(), y_layout.get());
}

}  // namespace

// The quadratic terms are gathered in one pass over the cells in memory order, each cell's
// lists extending those of the result cell it is summed into.
Ref sum(const Args& a) {
    const AxisArguments p(a);
    import_numpy();
    qx::call_method(p.self, names.convert_to_full);
    Ref qearr = qearr_of(p.self);
    std::vector<Py_ssize_t> axes =
        mlinexpr::reduction_axes(p.axis, qx::getattr(qearr.get(), names.ndim).get());
    Ref result_shape = kept_shape(qearr.get(), axes);
    Ref linear = qx::call_method(ndle_of(p.self).get(), names.sum, p.axis);
    check_invariant([&] { return equal(shape_of(linear.get()).get(), result_shape.get()); });
    Ref out = call_kw(qx::getattr(global(names.MQuadExpr).get(), names.from_mlinexpr).get(),
                      {linear.get()}, {{names.force_full, Py_True}});
    qx::call_method(p.self, names.flatten);
    Ref out_cells = as_objects(qearr_of(out.get()).get());
    qx::ObjectView totals(out_cells.get());
    mlinexpr::Reduction(qearr.get(), axes).run(totals, [&](const Ref& source, Py_ssize_t total) {
        extend_terms(totals[total].get(), source.get());
    });
    return out;
}

Ref get_value(const Args& a) {
    PyObject* self = a[0];
    import_numpy();
    Ref ret = qx::call_method(ndle_of(self).get(), names.getValue);
    if (is_compact(self)) {
        std::vector<Ref> xQy = qx::unpack(qx::call_method(self, names.extract_xQy).get(), 3);
        if (xQy[1].get() == Py_None) return ret;
        Ref x_values = qx::getattr(xQy[0].get(), names.X_);
        Ref y_values = same_variables(xQy[0].get(), xQy[2].get())
                           ? x_values
                           : qx::getattr(xQy[2].get(), names.X_);
        // One sparse product with a vector, then one dot product.
        Ref Qy = qx::matmul(xQy[1].get(), y_values.get());
        Ref value = qx::matmul(x_values.get(), Qy.get());
        return qx::in_place_add(ret.get(), value.get());
    }
    Ref qearr = qearr_of(self);
    Ref values = qx::call(np_attr(names.empty).get(), numpy_shape_of(qearr.get()).get());
    Ref cell_objects = as_objects(qearr.get());
    qx::ObjectView cells(cell_objects.get());
    qx::Float64View out(values.get(), qx::Writable(cells.dims()));
    for (Py_ssize_t i = 0, n = cells.size(); i < n; ++i) {
        Ref cell = cells[i];
        Ref value = qx::call_method(cell.get(), names.getValue);
        double number = PyFloat_AsDouble(value.get());
        if (number == -1.0) qx::check_no_error();
        out.set(i, number);
    }
    return qx::in_place_add(ret.get(), values.get());
}

Ref get_constant(const Args& a) {
    return qx::call_method(ndle_of(a[0]).get(), names.getConstant);
}

// The cells are tested before the linear part is cleared.
Ref clear(const Args& a) {
    PyObject* self = a[0];
    if (!is_compact(self)) mlinexpr::for_each_element(qearr_of(self).get(), check_cell);
    qx::call_method(ndle_of(self).get(), names.clear);
    if (is_compact(self)) {
        Ref parts = Ref::own(PyList_New(0));
        qx::setattr(self, names.quadparts, parts.get());
        return qx::none();
    }
    qx::call_method(global(names.MQuadExpr).get(), names.clear_quad_array, qearr_of(self).get());
    return qx::none();
}

// An array without cells has nothing to clear.
Ref clear_quad_array(const Args& a) {
    import_numpy();
    mlinexpr::for_each_element(a[0], [](PyObject* cell) {
        check_cell(cell);
        qx::call_method(cell, names.clear);
    });
    return qx::none();
}

}  // namespace arrayform::mquadexpr
