// The workers the matrix classes share.
#include "workers.hpp"

#include <unordered_set>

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

Ref negated(const qx::Args& a) {
    return Ref::own(PyNumber_Multiply(a[0], qx::real(-1.0).get()));
}

bool equals_two(PyObject* number) {
    return equal(number, qx::real(2.0).get());
}

bool holds_one_two(PyObject* array) {
    if (size_of(array) != 1) return false;
    Ref kind = qx::getattr(qx::getattr(array, names.dtype).get(), names.kind);
    if (!qx::check(PySequence_Contains(qx::text("biufc").get(), kind.get()))) return false;
    return equals_two(qx::call_method(array, names.item).get());
}

Ref square(PyObject* base) {
    return Ref::own(PyNumber_Multiply(base, base));
}

Ref reflected_power(PyObject* self, PyObject* base, PyObject* factory) {
    import_numpy();
    if (!(kind::ndarray(base) || kind::scalar_expression(base) || kind::scalar(base))) {
        return qx::not_implemented();
    }
    Ref exponent = qx::call_method(mnlexpr_class().get(), factory, self);
    return Ref::own(PyNumber_Power(base, exponent.get(), Py_None));
}

bool holds_cells_of(PyObject* operand, PyObject* cells) {
    Ref own_cells = as_objects(cells), operand_cells = as_objects(operand);
    qx::ObjectView own(own_cells.get()), items(operand_cells.get());
    std::unordered_set<PyObject*> targets;
    targets.reserve(static_cast<size_t>(own.size()));
    for (Py_ssize_t i = 0, n = own.size(); i < n; ++i) targets.insert(own[i]);
    for (Py_ssize_t i = 0, n = items.size(); i < n; ++i) {
        if (targets.count(items[i]) != 0) return true;
    }
    return false;
}

}  // namespace arrayform
