// The workers the matrix classes share, and MVar.sum, which reduces through MLinExpr's
// reduction.
#include "workers.hpp"

#include "identity.hpp"
#include "package.hpp"

#include "mlinexpr/mlinexpr.hpp"

#include <vector>

namespace arrayform {

using qx::Ref;

Ref temp_constr(PyObject* lhs, Sense sense, PyObject* rhs) {
    PyObject* sense_name = sense == Sense::less_equal      ? names.LESS_EQUAL
                           : sense == Sense::greater_equal ? names.GREATER_EQUAL
                                                           : names.EQUAL;
    Ref constant = qx::getattr(global(names.QRX).get(), sense_name);
    return qx::call(global(names.TempConstr).get(), lhs, constant.get(), rhs);
}

Ref copied(const qx::Args& a) {
    return qx::call_method(a[0], names.copy);
}

Ref self_times_minus_one(const qx::Args& a) {
    return qx::multiply(a[0], qx::real(-1.0).get());
}

Ref minus_one_times(PyObject* operand) {
    return qx::multiply(qx::real(-1.0).get(), operand);
}

Ref plus_negated(PyObject* self, PyObject* operand) {
    return qx::add(self, minus_one_times(operand).get());
}

Ref negated_plus(PyObject* self, PyObject* operand) {
    return qx::add(minus_one_times(self).get(), operand);
}

Ref difference_in_place(const qx::Args& a) {
    return qx::in_place_add(a[0], minus_one_times(a[1]).get());
}

bool equals_two(PyObject* number) {
    return equal(number, qx::real(2.0).get());
}

bool holds_one_two(PyObject* array) {
    if (size_of(array) != 1) return false;
    if (!has_dtype_kind(array, "biufcO")) return false;
    Ref element = qx::call_method(array, names.item);
    return kind::number(element.get()) && equals_two(element.get());
}

Ref square(PyObject* base) {
    return qx::multiply(base, base);
}

Ref nonlinear_of(PyObject* self, PyObject* factory) {
    return qx::call_method(global(names.MNLExpr).get(), factory, self);
}

Ref routed_setattr(const qx::Args& a) {
    PyObject *self = a[0], *name = a[1], *value = a[2];
    if (qx::is_private_name(name)) {
        Ref dict = Ref::own(PyObject_GenericGetDict(self, nullptr));
        qx::check(PyDict_SetItem(dict.get(), name, value));
    } else {
        qx::call_method(self, names.setAttr, name, value);
    }
    return qx::none();
}

bool holds_cells_of(PyObject* operand, PyObject* cells) {
    Ref own_cells = as_objects(cells), operand_cells = as_objects(operand);
    qx::ObjectView own(own_cells.get()), items(operand_cells.get());
    // Grown by the distinct cells met, never sized by the view's count: a broadcast view
    // repeats a few cells any number of times. The arrays hold their cells, and no Python code
    // runs while the table is used.
    qx::IdentityIndex targets;
    for (Py_ssize_t i = 0, n = own.size(); i < n; ++i) {
        targets.try_emplace(own[i].get(), static_cast<size_t>(i));
    }
    for (Py_ssize_t i = 0, n = items.size(); i < n; ++i) {
        if (targets.contains(items[i].get())) return true;
    }
    return false;
}

// Each variable becomes the term 1.0 times itself in the cell it is summed into.
qx::Ref mvar_sum(const qx::Args& a) {
    using namespace mlinexpr;
    const AxisArguments p(a);
    Ref vararr = qx::getattr(p.self, names.vararr);
    std::vector<Py_ssize_t> axes =
        reduction_axes(p.axis, qx::getattr(vararr.get(), names.ndim).get());
    Ref out = reduction_result(vararr.get(), axes);
    Ref one = qx::real(1.0);
    Reduction reduction(vararr.get(), axes);
    Ref out_cells = as_objects(learr_of(out.get()).get());
    qx::ObjectView cells(out_cells.get());
    // The result's cells, taken once and held while the walk adds into them.
    const std::vector<Ref> totals = cells.held();
    reduction.run(cells, [&](const Ref& var, Py_ssize_t cell) {
        append_term(linexpr_fields(totals[static_cast<size_t>(cell)].get()), one.get(), var.get());
    });
    return out;
}

}  // namespace arrayform
