// What the sources of the module `_arrayform` share: its load frame, its native bindings, the
// member tables of its classes and a few helpers.
#pragma once

#include "arrayform_names.hpp"
#include "handles.hpp"

#include <span>

namespace arrayform {

qx::ModuleFrame& frame();

// A module global (else a builtin) by name, looked up at each use.
inline qx::Ref global(PyObject* name) {
    return frame().global(name);
}

extern qx::Ptr ptr;
extern PyTypeObject* linexpr_type;
extern PyTypeObject* quadexpr_type;
extern qx::LazyModule numpy;

// Raises `QuorixError(code, message)`.
[[noreturn]] void raise_quorix_error(PyObject* code, const char* message);

// What the comparison operators <=, >= and == of the matrix classes build:
// TempConstr(lhs, QRX.<sense>, rhs), both globals looked up at each call.
enum class Sense { less_equal, greater_equal, equal };
qx::Ref temp_constr(PyObject* lhs, Sense sense, PyObject* rhs);

// The members of each class, in the order of its namespace.
extern const std::span<const qx::Member> mvar_members;
extern const std::span<const qx::Member> mlinexpr_members;
extern const std::span<const qx::Member> mquadexpr_members;
extern const std::span<const qx::Member> mconstr_members;
extern const std::span<const qx::Member> mqconstr_members;
extern const std::span<const qx::Member> mgenconstr_members;
// The stacking functions and their helpers, created between MGenConstr and MNLExpr.
extern const std::span<const qx::Member> mfunctions;

// MVar.sum, which fills its result as MLinExpr.sum does.
qx::Ref mvar_sum(const qx::Args& a);
extern const std::span<const qx::Member> mnlexpr_members;

}  // namespace arrayform
