// MVar construction: the constructor and the factories from a list and from one variable.
#include "mvar.hpp"

namespace arrayform::mvar {
namespace {

// NumPy fills an object array from an iterator with a known count from version 1.23.0 on.
bool numpy_fills_objects_from_iterators() {
    Ref version =
        qx::call_method(np_attr(names.lib).get(), names.NumpyVersion, np_attr(names.version).get());
    return qx::check(PyObject_RichCompareBool(version.get(), qx::text("1.23.0").get(), Py_GE));
}

// Tests what `fromiter` will read: the list's iteration, which a subclass may change.
bool is_flat_list_of_vars(PyObject* varlist, const kind::Held& is_var) {
    if (!PyList_Check(varlist)) return false;
    Ref items = Ref::own(PyObject_GetIter(varlist));
    while (Ref item = Ref::steal(PyIter_Next(items.get()))) {
        if (!is_var(item.get())) return false;
    }
    qx::check_no_error();
    return true;
}

Ref vars_of_nested_list(PyObject* varlist, const kind::Held& is_var) {
    Ref vararr = np_call(names.array, varlist, qx::text("O").get());
    Ref items = Ref::own(PyObject_GetIter(qx::getattr(vararr.get(), names.flat).get()));
    while (Ref item = Ref::steal(PyIter_Next(items.get()))) {
        if (is_var(item.get())) continue;
        Ref shown = Ref::own(PyObject_Format(item.get(), nullptr));
        qx::raisef(PyExc_ValueError,
                   "MVar.fromlist expects a list of Vars, '%U' is not valid input", shown.get());
    }
    qx::check_no_error();
    return vararr;
}

}  // namespace

Ref init(const Args& a) {
    PyObject* self = a[0];
    Ref vararr = np_call(names.require, a[1], qx::text("O").get(), qx::text("W").get());
    Ref cmodel = qx::none();
    if (size_of(vararr.get()) > 0) {
        Ref first = Ref::own(
            PyObject_GetItem(qx::getattr(vararr.get(), names.flat).get(), qx::integer(0).get()));
        cmodel = qx::getattr(first.get(), names.cmodel);
    }
    qx::setattr(self, names.vararr, vararr.get());
    qx::setattr(self, names.cmodel, cmodel.get());
    return qx::none();
}

Ref fromlist(const Args& a) {
    PyObject* varlist = a[0];
    kind::Held is_var(global(names.Var));
    Ref vararr;
    if (numpy_fills_objects_from_iterators() && is_flat_list_of_vars(varlist, is_var)) {
        Py_ssize_t length = PyObject_Length(varlist);
        if (length < 0) qx::fail();
        Ref count = qx::integer(length);
        vararr = np_call(names.fromiter, varlist, qx::text("O").get(), count.get());
    } else {
        vararr = vars_of_nested_list(varlist, is_var);
    }
    return new_mvar(vararr.get());
}

Ref fromvar(const Args& a) {
    return new_mvar(np_call(names.array, a[0], qx::text("O").get()).get());
}

}  // namespace arrayform::mvar
