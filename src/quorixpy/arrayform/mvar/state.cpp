// MVar state: the variables' column numbers for the model, the shape properties, and the
// conversions to the linear and the nonlinear expression.
#include "mvar.hpp"

#include <cstdint>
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

int colno_of(PyObject* var) {
    Ref colno = qx::getattr(var, names.colno);
    long value = PyLong_AsLong(colno.get());
    qx::check_no_error();
    if (value < INT32_MIN || value > INT32_MAX) {
        qx::raisef(PyExc_OverflowError, "Python integer %ld out of bounds for int32", value);
    }
    return static_cast<int>(value);
}

void* model_of(PyObject* owner) {
    return qx::handle_of(ptr, qx::getattr(owner, names.cmodel).get());
}

// The column numbers of the variables in row-major order, and the shape they are in.
struct Colnos {
    std::vector<int> values;
    std::vector<Py_ssize_t> dims;
};

Colnos colnos_of(PyObject* vararr) {
    std::vector<int> values;
    std::vector<Py_ssize_t> dims =
        for_each_var(vararr, [&](PyObject* var) { values.push_back(colno_of(var)); });
    return {std::move(values), std::move(dims)};
}

// The variables of a handle whose column numbers are about to go to its model must all belong
// to that model, or the numbers would address other variables of it.
void check_in_model(PyObject* self) {
    void* model = model_of(self);
    for_each_var(vararr_of(self).get(), [&](PyObject* var) {
        if (model_of(var) != model) {
            Ref code = qx::getattr(global(names.QRX).get(), names.ERROR_INVALID_ARGUMENT);
            raise_quorix_error(code.get(), "Not all variables of the MVar belong to its model");
        }
    });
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

// The column numbers of one list call: self's `_idxarr()`, its variables all in its model.
Ref call_colnos(PyObject* self) {
    check_in_model(self);
    return qx::call_method(self, names.idxarr);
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
