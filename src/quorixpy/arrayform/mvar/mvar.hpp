// MVar: a handle on an object array of the variables of one model.
//
// State (instance attributes):
//   _vararr  an object array of Var, of the handle's shape.
//   _cmodel  the model of the variables, None for an empty handle.
//
// This header holds what the sources share: the member implementations the member table
// names and the calls on the variable array. Files follow the map in ../arrayform.hpp.
#pragma once

#include "../workers.hpp"
#include "buffer.hpp"
#include "dispatch.hpp"
#include "package.hpp"
#include "params.hpp"

namespace arrayform::mvar {

using qx::Args;
using qx::Ref;

using qx::is_true;

Ref vararr_call(PyObject* self, PyObject* method, auto... args) {
    return qx::call_method(vararr_of(self).get(), method, args...);
}

Ref of_vararr_call(PyObject* self, PyObject* method, auto... args) {
    return new_mvar(vararr_call(self, method, args...).get());
}

// The linear operators hand the handle's expression to the interpreter's operator, in the
// operand order written, so that the other operand's reflected operator takes part.
template <Ref (*operation)(PyObject*, PyObject*), bool reflected>
Ref through_expression(const Args& a) {
    Ref expr = qx::call_method(a[0], names.toexpr);
    return reflected ? operation(a[1], expr.get()) : operation(expr.get(), a[1]);
}

// ---- State (state.cpp)

// The column numbers of one list call, its variables all in its model.
ElementNumbers call_colnos(PyObject* self);
Ref idxarr(const Args&);
Ref indexed_data(const Args&);
Ref shape(const Args&);
Ref ndim(const Args&);
Ref size(const Args&);
Ref toexpr(const Args&);
Ref nl(const Args&);

// ---- Construction (construction.cpp)

Ref init(const Args&);
Ref fromlist(const Args&);
Ref fromvar(const Args&);

// ---- Access (access.cpp)

Ref repr(const Args&);
Ref copy(const Args&);
Ref tolist(const Args&);
Ref transpose(const Args&);
Ref mvar_T(const Args&);
#define RESHAPE_PARAMS(X) X(self) QX_VARARGS(X, shape) X(order, "'C'")
QX_PARAMS_STRUCT(ReshapeArguments, RESHAPE_PARAMS);
Ref reshape(const Args&);
Ref getitem(const Args&);
Ref item(const Args&);
Ref squeeze(const Args&);
#define DIAGONAL_PARAMS(X) X(self) X(offset, "0") X(axis1, "0") X(axis2, "1")
QX_PARAMS_STRUCT(DiagonalArguments, DIAGONAL_PARAMS);
Ref diagonal(const Args&);

// ---- Attributes (attributes.cpp)

Ref dir(const Args&);
Ref typename_(const Args&);
Ref typeenum(const Args&);
Ref getattr(const Args&);
Ref get_attr(const Args&);
Ref set_attr(const Args&);
Ref prefetch_attr(const Args&);

// ---- Operators (addition.cpp, multiplication.cpp, powers.cpp)

Ref op_neg(const Args&);
Ref op_pos(const Args&);
Ref op_matmul(const Args&);
Ref op_rmatmul(const Args&);
Ref op_mul(const Args&);
Ref op_rmul(const Args&);
Ref op_rtruediv(const Args&);
Ref op_pow(const Args&);

}  // namespace arrayform::mvar
