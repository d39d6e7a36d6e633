// MVar state: the variables' column numbers for the model, the shape properties, and the
// conversions to the linear and the nonlinear expression.
#include "mvar.hpp"

#include <optional>
#include <utility>
#include <vector>

namespace arrayform::mvar {
namespace {

// The variables of a handle, one pass in row-major order; the shape they were found in. `_vararr`
// is an object array by construction; anything else that was bound to it is read through
// NumPy's conversion.
template <class F>
std::vector<Py_ssize_t> for_each_var(PyObject* vararr, F&& visit) {
    Ref objects = np_call(names.asarray, vararr, qx::text("O").get());
    qx::ObjectView vars(objects.get());
    vars.for_each([&](Py_ssize_t, const Ref& var) { visit(var.get()); });
    return {vars.dims().begin(), vars.dims().end()};
}

// The column numbers of the variables in row-major order, and the shape they are in.
struct Colnos {
    std::vector<int> values;
    std::vector<Py_ssize_t> dims;
};

Colnos colnos_of(PyObject* vararr) {
    std::vector<int> values;
    std::vector<Py_ssize_t> dims = for_each_var(
        vararr, [&](PyObject* var) { values.push_back(element_index(var, names.colno)); });
    return {std::move(values), std::move(dims)};
}

// An int32 array shaped like `vararr`, filled in row-major order.
Ref int32_array_like(PyObject* vararr, const Colnos& colnos) {
    Ref array = np_call(names.empty_like, vararr, np_attr(names.int32).get());
    qx::Int32View cells(array.get(), qx::Writable(colnos.dims));
    cells.fill([&](Py_ssize_t k) { return colnos.values[k]; });
    return array;
}

[[noreturn]] void raise_column_not_in_model(int colno) {
    const char* message =
        colno == -1 ? "Var has not yet been added to the model" : "Var was removed from the model";
    raise_quorix_error(qx::integer(0).get(), message);
}

}  // namespace

const HandleElements variables = {
    &Names::MVar, &Names::vararr, &Names::Var, &Names::colno, "variables",
};

ElementNumbers call_colnos(PyObject* self) {
    return {self, variables};
}

Ref idxarr(const Args& a) {
    Ref vararr = vararr_of(a[0]);
    return int32_array_like(vararr.get(), colnos_of(vararr.get()));
}

// A negative column number would pick data from the end; the numbers of `_idxarr()` that
// cannot be read as ints go to NumPy's indexing as they are.
Ref indexed_data(const Args& a) {
    PyObject *self = a[0], *data = a[1], *dtype = a[2];
    Ref tmp = np_call(names.array, data, dtype);
    Ref result = np_call(names.empty_like, vararr_of(self).get(), dtype);
    Ref index = qx::call_method(self, names.idxarr);
    if (std::optional<std::vector<int>> colnos = index_values(index.get())) {
        for (int colno : *colnos) {
            if (colno < 0) raise_column_not_in_model(colno);
        }
    }
    Ref picked = Ref::own(PyObject_GetItem(tmp.get(), qx::getattr(index.get(), names.flat).get()));
    qx::setattr(result.get(), names.flat, picked.get());
    return result;
}

Ref toexpr(const Args& a) {
    return qx::call_method(global(names.MLinExpr).get(), names.from_mvar, a[0]);
}

Ref nl(const Args& a) {
    return nonlinear_of(a[0], names.from_mvar);
}

Ref shape(const Args& a) {
    return qx::getattr(vararr_of(a[0]).get(), names.shape);
}

Ref ndim(const Args& a) {
    return qx::getattr(vararr_of(a[0]).get(), names.ndim);
}

Ref size(const Args& a) {
    return qx::getattr(vararr_of(a[0]).get(), names.size);
}

}  // namespace arrayform::mvar
