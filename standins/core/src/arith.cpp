// The operators of Var, LinExpr and QuadExpr. Every result is a new object and the operands
// keep their values; operands of other kinds are declined (NotImplemented), so that matrix
// objects and nonlinear expressions answer through their reflected operators.
#include "scalar.hpp"

namespace scalar {
namespace {

Ref not_implemented() {
    return Ref::borrow(Py_NotImplemented);
}

bool declined(const Operand& a, const Operand& b) {
    return a.kind == Kind::declined || b.kind == Kind::declined;
}

// a + mult * b
Ref sum(const Operand& a, const Operand& b, double mult) {
    if (declined(a, b)) return not_implemented();
    if (a.kind == Kind::quadexpr || b.kind == Kind::quadexpr) {
        Ref result = quad_from(a);
        quad_add(result.get(), b, mult);
        return result;
    }
    Ref result = lin_from(a);
    lin_add(result.get(), b, mult);
    return result;
}

Ref scaled(const Operand& x, double factor) {
    if (x.kind == Kind::quadexpr) {
        Ref result = quad_from(x);
        quad_scale(result.get(), factor);
        return result;
    }
    Ref result = lin_new();
    lin_add(result.get(), x, factor);
    return result;
}

Ref product(const Operand& a, const Operand& b) {
    if (declined(a, b)) return not_implemented();
    if (a.kind == Kind::number) return scaled(b, a.number);
    if (b.kind == Kind::number) return scaled(a, b.number);
    if (a.linear() && b.linear()) return quad_times(a, b);
    return not_implemented();  // beyond quadratic
}

Ref quotient(const Operand& a, const Operand& b) {
    if (declined(a, b) || b.kind != Kind::number) return not_implemented();
    if (b.number == 0.0) qx::raise(PyExc_ZeroDivisionError, "division by zero");
    return scaled(a, 1.0 / b.number);
}

// Only squares of linear expressions stay in these types.
Ref power(const Operand& base, const Operand& exponent, PyObject* modulo) {
    if (modulo != Py_None || !base.linear() || base.kind == Kind::number) return not_implemented();
    if (exponent.kind != Kind::number || exponent.number != 2.0) return not_implemented();
    return quad_times(base, base);
}

PyObject* nb_add(PyObject* a, PyObject* b) {
    return qx::boundary([&] { return sum(classify(a), classify(b), 1.0); });
}

PyObject* nb_subtract(PyObject* a, PyObject* b) {
    return qx::boundary([&] { return sum(classify(a), classify(b), -1.0); });
}

PyObject* nb_multiply(PyObject* a, PyObject* b) {
    return qx::boundary([&] { return product(classify(a), classify(b)); });
}

PyObject* nb_true_divide(PyObject* a, PyObject* b) {
    return qx::boundary([&] { return quotient(classify(a), classify(b)); });
}

PyObject* nb_power(PyObject* a, PyObject* b, PyObject* modulo) {
    return qx::boundary([&] { return power(classify(a), classify(b), modulo); });
}

PyObject* nb_negative(PyObject* a) {
    return qx::boundary([&] { return scaled(classify(a), -1.0); });
}

// +x: the variable itself, a copy of an expression.
PyObject* nb_positive(PyObject* a) {
    if (is_var(a)) return Py_NewRef(a);
    return qx::boundary([&] { return scaled(classify(a), 1.0); });
}

// In place: numbers, variables and linear expressions, and quadratic ones into a QuadExpr;
// a LinExpr declines a QuadExpr, so that the name is rebound to the sum.
PyObject* inplace(PyObject* self, PyObject* other, double mult) {
    return qx::boundary([&] {
        Operand o = classify(other);
        if (o.kind == Kind::declined) return not_implemented();
        if (is_quadexpr(self)) {
            quad_iadd(self, o, mult);
        } else {
            if (o.kind == Kind::quadexpr) return not_implemented();
            lin_iadd(self, o, mult);
        }
        return Ref::borrow(self);
    });
}

PyObject* nb_inplace_add(PyObject* self, PyObject* other) {
    return inplace(self, other, 1.0);
}

PyObject* nb_inplace_subtract(PyObject* self, PyObject* other) {
    return inplace(self, other, -1.0);
}

void* slot(auto function) {
    return reinterpret_cast<void*>(function);
}

}  // namespace

const PyType_Slot operator_slots[] = {
    {Py_nb_add, slot(nb_add)},
    {Py_nb_subtract, slot(nb_subtract)},
    {Py_nb_multiply, slot(nb_multiply)},
    {Py_nb_true_divide, slot(nb_true_divide)},
    {Py_nb_power, slot(nb_power)},
    {Py_nb_negative, slot(nb_negative)},
    {Py_nb_positive, slot(nb_positive)},
    {Py_tp_richcompare, slot(richcompare)},
    // Comparisons build constraints, so equality is not identity; hashing stays by identity.
    {Py_tp_hash, slot(PyObject_GenericHash)},
    {0, nullptr},
};

const PyType_Slot inplace_slots[] = {
    {Py_nb_inplace_add, slot(nb_inplace_add)},
    {Py_nb_inplace_subtract, slot(nb_inplace_subtract)},
    {0, nullptr},
};

}  // namespace scalar
