// MNLExpr matrix products, through the product kernels with tree-building terms and sums, and
// the sum over axes.
#include "mnlexpr.hpp"

#include <vector>

namespace arrayform::mnlexpr {
namespace {

// kernel(left, right, f_multiply=..., f_sum=MNLExpr._sum_terms), wrapped as an MNLExpr.
Ref product(PyObject* kernel_name, PyObject* left, PyObject* right, PyObject* f_multiply) {
    Ref f_sum = global_attr(names.MNLExpr, names.sum_terms);
    PyObject* argv[] = {left, right, f_multiply, f_sum.get()};
    Ref kwnames = Ref::own(PyTuple_Pack(2, names.f_multiply, names.f_sum));
    Ref out = Ref::own(PyObject_Vectorcall(global(kernel_name).get(), argv, 2, kwnames.get()));
    return new_mnlexpr(out.get());
}

Ref dense_product(PyObject* left, PyObject* right) {
    Ref multiply = global_attr(names.ExprTree, names.from_multiply);
    return product(names.dense_matmul_kernel, left, right, multiply.get());
}

// A stored coefficient of 1 adds no constant and no product node.
Ref scaled_tree(PyObject* coefficient, PyObject* tree) {
    Ref one = qx::real(1.0);
    if (qx::is_true(Ref::own(PyObject_RichCompare(coefficient, one.get(), Py_EQ)).get())) {
        return Ref::borrow(tree);
    }
    Ref constant = qx::call(global_attr(names.ExprTree, names.from_constant).get(), coefficient);
    return qx::call(global_attr(names.ExprTree, names.from_multiply).get(), constant.get(), tree);
}

// Both products import NumPy and SciPy before they look at the operand.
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

// The elements of `nlearr` grouped by the result cell they reduce into, each group in the
// order of the elements in memory, and the result's shape.
struct Groups {
    std::vector<std::vector<Ref>> cells;
    Ref shape;
};

Groups group_elements(PyObject* nlearr, const std::vector<Py_ssize_t>& axes) {
    std::vector<Py_ssize_t> shape = ints_of(shape_of(nlearr).get());
    qx::ObjectView elements(nlearr);
    elements.require_shape(shape);
    if (axes.size() != shape.size()) {
        qx::raise(PyExc_ValueError, "the axes of a reduction disagree with the array's shape");
    }
    // Row-major steps of the result over the kept axes; a summed axis does not move.
    std::vector<Py_ssize_t> step(shape.size(), 0);
    Py_ssize_t count = 1;
    for (size_t d = shape.size(); d-- > 0;) {
        if (axes[d] == -1) continue;
        step[d] = count;
        count *= shape[d];
    }
    Ref kept = Ref::own(PyList_New(0));
    for (size_t d = 0; d < shape.size(); ++d) {
        if (axes[d] == -1) continue;
        qx::check(PyList_Append(kept.get(), qx::integer(shape[d]).get()));
    }
    Groups groups{std::vector<std::vector<Ref>>(count), Ref::own(PyList_AsTuple(kept.get()))};
    for (Py_ssize_t i : memory_order(elements)) {
        Py_ssize_t cell = 0;
        for (Py_ssize_t d = Py_ssize_t(shape.size()) - 1, rest = i; d >= 0; --d) {
            cell += (rest % shape[d]) * step[d];
            rest /= shape[d];
        }
        groups.cells[cell].push_back(Ref::borrow(elements[i]));
    }
    return groups;
}

Ref call_with_all(PyObject* f, const std::vector<Ref>& items) {
    std::vector<PyObject*> argv;
    for (const Ref& item : items) argv.push_back(item.get());
    return Ref::own(PyObject_Vectorcall(f, argv.data(), argv.size(), nullptr));
}

}  // namespace

Ref sum_terms(const Args& a) {
    PyObject* terms = a[0];
    if (qx::check(PyObject_Length(terms)) == 1) {
        return new_nlexpr(Ref::own(PySequence_GetItem(terms, 0)).get());
    }
    Ref args = Ref::own(PySequence_Tuple(terms));
    Ref plus = global_attr(names.ExprTree, names.from_plus);
    return new_nlexpr(Ref::own(PyObject_Call(plus.get(), args.get(), nullptr)).get());
}

Ref multiply_term_sparse_right(const Args& a) {
    return scaled_tree(a[1], a[0]);
}

Ref multiply_term_sparse_left(const Args& a) {
    return scaled_tree(a[0], a[1]);
}

Ref op_matmul(const Args& a) {
    PyObject *self = a[0], *other = a[1];
    import_numeric();
    if (kind::ndarray(other) || kind::matrix(other)) {
        Ref left = tree_array(self);
        return dense_product(left.get(), tree_array(other).get());
    }
    if (!kind::spmatrix(other)) return qx::not_implemented();
    Ref multiply = global_attr(names.MNLExpr, names.multiply_term_sparse_right);
    return product(names.sparse_right_matmul_kernel, tree_array(self).get(), other, multiply.get());
}

Ref op_rmatmul(const Args& a) {
    PyObject *self = a[0], *other = a[1];
    import_numeric();
    if (kind::ndarray(other) || kind::linear_or_quadratic_matrix(other)) {
        Ref left = tree_array(other);
        return dense_product(left.get(), tree_array(self).get());
    }
    if (!kind::spmatrix(other)) return qx::not_implemented();
    Ref multiply = global_attr(names.MNLExpr, names.multiply_term_sparse_left);
    return product(names.sparse_left_matmul_kernel, other, tree_array(self).get(), multiply.get());
}

Ref sum(const Args& a) {
    PyObject *self = a[0], *axis = a[1];
    import_numpy();
    Ref nlearr = as_objects(nlearr_of(self).get());
    std::vector<Py_ssize_t> axes = ints_of(axes_list(axis, nlearr.get()).get());
    Groups groups = group_elements(nlearr.get(), axes);
    Ref plus = global_attr(names.NLExpr, names.from_plus);
    Ref outarr = object_array(groups.shape.get(), [&](Py_ssize_t i) {
        return call_with_all(plus.get(), groups.cells[i]);
    });
    return new_mnlexpr(outarr.get());
}

}  // namespace arrayform::mnlexpr
