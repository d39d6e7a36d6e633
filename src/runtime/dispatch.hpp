// Operators that choose their branch by the kind of an operand: the test order is data, a
// constant array of cases searched front to back, the first case whose test holds deciding.
#pragma once

#include "ref.hpp"

#include <span>

namespace qx {

// What an operator returns for an operand kind it does not handle, so that the interpreter
// tries the other operand's reflected operator.
inline Ref not_implemented() {
    return Ref::borrow(Py_NotImplemented);
}

template <class Handler>
struct Case {
    bool (*test)(PyObject* operand);
    Handler handler;
};

// The handler of the first case whose test holds for `operand`; null when none does. A
// test that fails with an exception ends the search with that exception.
template <class Handler>
const Handler* first_match(std::span<const Case<Handler>> cases, PyObject* operand) {
    for (const Case<Handler>& c : cases) {
        if (c.test(operand)) return &c.handler;
    }
    return nullptr;
}

// A branch of an operator: what it does for one operand kind.
using Branch = Ref (*)(PyObject* self, PyObject* operand);

// A row whose branch takes self as it is, whatever its form: the rows of an operator that
// never asks the form, and the rows an operator tries before it settles the form.
using BranchCase = Case<Branch>;

// The branch of the first row that takes `operand`, applied; the interpreter's
// NotImplemented when no row takes it.
inline Ref dispatch(std::span<const BranchCase> cases, PyObject* self, PyObject* operand) {
    if (const Branch* branch = first_match(cases, operand)) return (*branch)(self, operand);
    return not_implemented();
}

// The operators of the matrix expressions whose order depends on the form of self (compact or
// full): one row per kind, with the branch each form takes. A null branch leaves the row out
// of that form's order, its test not run: where the two forms test kinds in different orders,
// each form's rows for a kind sit at that form's place.
struct FormCase {
    bool (*test)(PyObject* operand);
    Branch compact;
    Branch full;
};

// A row whose kind both forms handle alike.
constexpr FormCase either_form(bool (*test)(PyObject*), Branch branch) {
    return {test, branch, branch};
}

// Rows of one form's order only.
constexpr FormCase in_compact_form(bool (*test)(PyObject*), Branch branch) {
    return {test, branch, nullptr};
}
constexpr FormCase in_full_form(bool (*test)(PyObject*), Branch branch) {
    return {test, nullptr, branch};
}

// The step that settles self's form before the rows that depend on it: true for the compact
// form. It may turn self into the full form, in place.
using SettleForm = bool (*)(PyObject* self);

// Self's form settled, then the branch of that form in the first row of that form whose test
// takes `operand`, applied; the interpreter's NotImplemented when no row takes it.
inline Ref dispatch(SettleForm settle_form, std::span<const FormCase> cases, PyObject* self,
                    PyObject* operand) {
    bool compact = settle_form(self);
    for (const FormCase& c : cases) {
        Branch branch = compact ? c.compact : c.full;
        if (branch && c.test(operand)) return branch(self, operand);
    }
    return not_implemented();
}

// The whole order of an operator that tries some kinds with self as it is: the first row of
// `before` that takes `operand`; failing that, the form settled and then the rows of `after`.
inline Ref dispatch(std::span<const BranchCase> before, SettleForm settle_form,
                    std::span<const FormCase> after, PyObject* self, PyObject* operand) {
    if (const Branch* branch = first_match(before, operand)) return (*branch)(self, operand);
    return dispatch(settle_form, after, self, operand);
}

// A table the form decides runs only with a settle step: no overload takes it as form-free.
template <class Rows>
concept runs_without_form = requires(Rows rows) { dispatch(rows, nullptr, nullptr); };
static_assert(runs_without_form<std::span<const BranchCase>>);
static_assert(!runs_without_form<std::span<const FormCase>>);

}  // namespace qx
