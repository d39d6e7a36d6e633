// MNLExpr's reduction: the sum over axes, each result cell one sum node over the elements it
// gathers.
#include "mnlexpr.hpp"

#include <vector>

namespace arrayform::mnlexpr {
namespace {

// Raised while the IndexError is handled, so that it is the context; the message is made with
// the IndexError put aside, as no call may run with an exception set.
[[noreturn]] void raise_invalid_axis(PyObject* axis) {
    Ref index_error = Ref::steal(PyErr_GetRaisedException());
    Ref text = Ref::own(PyObject_Str(axis));
    Ref message = Ref::own(PyUnicode_FromFormat("Invalid axis specifications: %U", text.get()));
    Ref args = Ref::own(Py_BuildValue("(iO)", -1, message.get()));
    Ref error_class = global(names.QuorixError);
    PyErr_SetRaisedException(index_error.release());
    qx::raise_with_context(error_class.get(), args.get());
}

// -1 for each summed axis, else the axis of the result it becomes.
Ref axes_list(PyObject* axis, PyObject* nlearr) {
    Ref ndim = qx::getattr(nlearr, names.ndim);
    PyObject* argv[] = {axis, ndim.get()};
    Ref list =
        Ref::steal(PyObject_Vectorcall(global(names.axis_to_axeslist).get(), argv, 2, nullptr));
    if (!list) {
        if (PyErr_ExceptionMatches(PyExc_IndexError)) raise_invalid_axis(axis);
        qx::fail();
    }
    return list;
}

// The lengths of the axes a reduction keeps: the result's shape.
std::vector<Py_ssize_t> kept_lengths(const std::vector<Py_ssize_t>& shape,
                                     const std::vector<Py_ssize_t>& axes) {
    std::vector<Py_ssize_t> dims;
    for (size_t d = 0; d < shape.size(); ++d) {
        if (axes[d] != -1) dims.push_back(shape[d]);
    }
    return dims;
}

// The elements grouped by the result cell they reduce into, each group in the order of the
// elements in memory; `cells` is the number of result cells, that of the result's view.
std::vector<std::vector<Ref>> group_elements(const qx::ObjectView& elements,
                                             const std::vector<Py_ssize_t>& shape,
                                             const std::vector<Py_ssize_t>& axes,
                                             Py_ssize_t cells) {
    // Row-major steps of the result over the kept axes; a summed axis does not move.
    std::vector<Py_ssize_t> step(shape.size(), 0);
    Py_ssize_t count = 1;
    for (size_t d = shape.size(); d-- > 0;) {
        if (axes[d] == -1) continue;
        step[d] = count;
        count *= shape[d];
    }
    std::vector<std::vector<Ref>> groups(static_cast<size_t>(cells));
    for (Py_ssize_t i : memory_order(elements)) {
        Py_ssize_t cell = 0;
        for (Py_ssize_t d = Py_ssize_t(shape.size()) - 1, rest = i; d >= 0; --d) {
            cell += (rest % shape[d]) * step[d];
            rest /= shape[d];
        }
        groups[cell].push_back(elements[i]);
    }
    return groups;
}

Ref call_with_all(PyObject* f, const std::vector<Ref>& items) {
    std::vector<PyObject*> argv;
    argv.reserve(items.size());
    for (const Ref& item : items) argv.push_back(item.get());
    return Ref::own(PyObject_Vectorcall(f, argv.data(), argv.size(), nullptr));
}

}  // namespace

Ref sum(const Args& a) {
    const AxisArguments p(a);
    import_numpy();
    Ref nlearr = as_objects(nlearr_of(p.self).get());
    std::vector<Py_ssize_t> axes = ints_of(axes_list(p.axis, nlearr.get()).get());
    std::vector<Py_ssize_t> shape = ints_of(shape_of(nlearr.get()).get());
    qx::ObjectView elements(nlearr.get());
    elements.require_shape(shape);
    if (axes.size() != shape.size()) {
        qx::raise(PyExc_ValueError, "the axes of a reduction disagree with the array's shape");
    }
    // The result array, and its view, come before the groups, as the work array of the Python
    // form does: a shape NumPy cannot hold is refused there, with NumPy's MemoryError, and the
    // groups are as many as the result's cells.
    std::vector<Py_ssize_t> dims = kept_lengths(shape, axes);
    Ref result = qx::call(np_attr(names.empty).get(), qx::shape_tuple(dims).get(),
                          np_attr(names.object_).get());
    qx::ObjectView cells(result.get(), qx::Writable(dims));
    std::vector<std::vector<Ref>> groups = group_elements(elements, shape, axes, cells.size());
    Ref plus = global_attr(names.NLExpr, names.from_plus);
    for (Py_ssize_t i = 0, n = cells.size(); i < n; ++i) {
        cells.set(i, call_with_all(plus.get(), groups[i]).get());
    }
    return new_mnlexpr(result.get());
}

}  // namespace arrayform::mnlexpr
