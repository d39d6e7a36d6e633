// MVar: a handle on an object array of the variables of one model.
#include "arrayform.hpp"

#include "buffer.hpp"

#include <cstdint>
#include <vector>

namespace arrayform {
namespace {

using qx::Args;
using qx::Ref;

PyObject* np() {
    return numpy.get();
}

Ref np_call(const char* function, auto... args) {
    return qx::call(qx::getattr(np(), function).get(), args...);
}

Ref new_mvar(PyObject* array) {
    return qx::call(global("MVar").get(), array);
}

Ref vararr_of(PyObject* self) {
    return qx::getattr(self, "_vararr");
}

Ref vararr_call(PyObject* self, const char* method, auto... args) {
    return qx::call_method(vararr_of(self).get(), method, args...);
}

Ref mvar_of_vararr_call(PyObject* self, const char* method, auto... args) {
    return new_mvar(vararr_call(self, method, args...).get());
}

Py_ssize_t size_of(PyObject* array) {
    Py_ssize_t size = PyNumber_AsSsize_t(qx::getattr(array, "size").get(), PyExc_OverflowError);
    qx::check_no_error();
    return size;
}

bool is_true(PyObject* value) {
    return qx::check(PyObject_IsTrue(value));
}

bool is_instance(PyObject* value, PyObject* cls) {
    return qx::check(PyObject_IsInstance(value, cls));
}

// Names that begin with an underscore are the object's own; every other name is a solver
// attribute. An empty name counts as a solver attribute.
bool is_private_name(PyObject* name) {
    if (!PyUnicode_Check(name)) {
        qx::raisef(PyExc_TypeError, "attribute name must be string, not '%.200s'",
                   Py_TYPE(name)->tp_name);
    }
    return PyUnicode_GET_LENGTH(name) > 0 && PyUnicode_READ_CHAR(name, 0) == '_';
}

// The variables of a handle, one pass in row-major order. `_vararr` is an object array by
// construction; anything else that was bound to it is read through NumPy's conversion.
template <class F>
void for_each_var(PyObject* vararr, F&& visit) {
    Ref objects = np_call("asarray", vararr, qx::text("O").get());
    qx::ObjectView vars(objects.get());
    vars.for_each([&](Py_ssize_t, PyObject* item) {
        Ref var = Ref::borrow(item);  // kept while visit runs code that may replace the slot
        visit(var.get());
    });
}

PyObject* name_colno() {
    static PyObject* name = qx::interned("_colno").release();
    return name;
}

PyObject* name_cmodel() {
    static PyObject* name = qx::interned("_cmodel").release();
    return name;
}

int colno_of(PyObject* var) {
    Ref colno = qx::getattr(var, name_colno());
    long value = PyLong_AsLong(colno.get());
    qx::check_no_error();
    if (value < INT32_MIN || value > INT32_MAX) {
        qx::raisef(PyExc_OverflowError, "Python integer %ld out of bounds for int32", value);
    }
    return static_cast<int>(value);
}

void* model_of(PyObject* owner) {
    return qx::handle_of(ptr, qx::getattr(owner, name_cmodel()).get());
}

std::vector<int> colnos_of(PyObject* vararr) {
    std::vector<int> colnos;
    for_each_var(vararr, [&](PyObject* var) { colnos.push_back(colno_of(var)); });
    return colnos;
}

// Visits the variables of a handle whose column numbers are about to go to its model: all
// must belong to that model, or the numbers would address other variables of it.
template <class F>
void for_each_var_in_model(PyObject* self, F&& visit) {
    void* model = model_of(self);
    for_each_var(vararr_of(self).get(), [&](PyObject* var) {
        if (model_of(var) != model) {
            Ref code = qx::getattr(global("QRX").get(), "ERROR_INVALID_ARGUMENT");
            raise_quorix_error(code.get(), "Not all variables of the MVar belong to its model");
        }
        visit(var);
    });
}

std::vector<int> colnos_in_model_of(PyObject* self) {
    std::vector<int> colnos;
    for_each_var_in_model(self, [&](PyObject* var) { colnos.push_back(colno_of(var)); });
    return colnos;
}

Ref int_list(const std::vector<int>& values) {
    Ref list = Ref::own(PyList_New(static_cast<Py_ssize_t>(values.size())));
    for (size_t i = 0; i < values.size(); ++i) {
        PyList_SET_ITEM(list.get(), i, qx::integer(values[i]).release());
    }
    return list;
}

// An int32 array shaped like `vararr`, filled in row-major order.
Ref int32_array_like(PyObject* vararr, const std::vector<int>& values) {
    Ref array = np_call("empty_like", vararr, qx::getattr(np(), "int32").get());
    qx::Int32View cells(array.get(), qx::writable);
    if (cells.size() != Py_ssize_t(values.size())) {
        qx::raise(PyExc_SystemError, "unexpected layout of an int32 array");
    }
    cells.fill([&](Py_ssize_t k) { return values[k]; });
    return array;
}

Ref mvar_init(const Args& a) {
    PyObject* self = a[0];
    Ref vararr = np_call("require", a[1], qx::text("O").get(), qx::text("W").get());
    Ref cmodel = qx::none();
    if (size_of(vararr.get()) > 0) {
        Ref first = Ref::own(
            PyObject_GetItem(qx::getattr(vararr.get(), "flat").get(), qx::integer(0).get()));
        cmodel = qx::getattr(first.get(), name_cmodel());
    }
    qx::setattr(self, "_vararr", vararr.get());
    qx::setattr(self, "_cmodel", cmodel.get());
    return qx::none();
}

Ref mvar_dir(const Args& a) {
    PyObject* self = a[0];
    Ref attrs = qx::call(global("_attrlist").get(), qx::getattr(self, "_cmodel").get(),
                         qx::getattr(self, "_typeenum").get());
    Ref names = Ref::own(PyObject_Dir(reinterpret_cast<PyObject*>(Py_TYPE(self))));
    names = Ref::own(PySequence_InPlaceConcat(names.get(), qx::getattr(self, "__dict__").get()));
    names = Ref::own(PySequence_InPlaceConcat(names.get(), attrs.get()));
    Ref unique = Ref::own(PySet_New(names.get()));
    Ref sorted = Ref::own(PySequence_List(unique.get()));
    qx::check(PyList_Sort(sorted.get()));
    return sorted;
}

bool any_of(PyObject* idxarr, int op, int value) {
    Ref test = Ref::own(PyObject_RichCompare(idxarr, qx::integer(value).get(), op));
    return is_true(np_call("any", test.get()).get());
}

Ref mvar_repr(const Args& a) {
    PyObject* self = a[0];
    Ref shape = Ref::own(PyObject_Str(qx::getattr(self, "shape").get()));
    Ref idxarr = qx::call_method(self, "_idxarr");
    const char* updateinfo = any_of(idxarr.get(), Py_EQ, -1) ? " *awaiting update*" : "";
    const char* removeinfo = any_of(idxarr.get(), Py_LE, -2) ? " (some removed)" : "";
    Ref varinfo = Ref::own(PyObject_Repr(vararr_of(self).get()));
    Py_ssize_t lastidx =
        PyUnicode_FindChar(varinfo.get(), ',', 0, PyUnicode_GET_LENGTH(varinfo.get()), -1);
    qx::check_no_error();
    Ref head = Ref::own(PySequence_GetSlice(varinfo.get(), 0, lastidx));
    return Ref::own(PyUnicode_FromFormat("<MVar %U%s%s>\n%U)", shape.get(), updateinfo, removeinfo,
                                         head.get()));
}

Ref mvar_copy(const Args& a) {
    return new_mvar(vararr_of(a[0]).get());
}

Ref mvar_tolist(const Args& a) {
    return vararr_call(a[0], "tolist");
}

// NumPy fills an object array from an iterator with a known count from version 1.23.0 on.
bool numpy_fills_objects_from_iterators() {
    Ref version = qx::call(qx::getattr(qx::getattr(np(), "lib").get(), "NumpyVersion").get(),
                           qx::getattr(np(), "__version__").get());
    return qx::check(PyObject_RichCompareBool(version.get(), qx::text("1.23.0").get(), Py_GE));
}

// Tests what `fromiter` will read: the list's iteration, which a subclass may change.
bool is_flat_list_of_vars(PyObject* varlist, PyObject* var_class) {
    if (!PyList_Check(varlist)) return false;
    Ref items = Ref::own(PyObject_GetIter(varlist));
    while (Ref item = Ref::steal(PyIter_Next(items.get()))) {
        if (!is_instance(item.get(), var_class)) return false;
    }
    qx::check_no_error();
    return true;
}

Ref vars_of_nested_list(PyObject* varlist, PyObject* var_class) {
    Ref vararr = np_call("array", varlist, qx::text("O").get());
    Ref items = Ref::own(PyObject_GetIter(qx::getattr(vararr.get(), "flat").get()));
    while (Ref item = Ref::steal(PyIter_Next(items.get()))) {
        if (is_instance(item.get(), var_class)) continue;
        Ref shown = Ref::own(PyObject_Format(item.get(), nullptr));
        qx::raisef(PyExc_ValueError,
                   "MVar.fromlist expects a list of Vars, '%U' is not valid input", shown.get());
    }
    qx::check_no_error();
    return vararr;
}

Ref mvar_fromlist(const Args& a) {
    PyObject* varlist = a[0];
    Ref var_class = global("Var");
    Ref vararr;
    if (numpy_fills_objects_from_iterators() && is_flat_list_of_vars(varlist, var_class.get())) {
        Py_ssize_t length = PyObject_Length(varlist);
        if (length < 0) qx::fail();
        Ref count = qx::integer(length);
        vararr = np_call("fromiter", varlist, qx::text("O").get(), count.get());
    } else {
        vararr = vars_of_nested_list(varlist, var_class.get());
    }
    return new_mvar(vararr.get());
}

Ref mvar_fromvar(const Args& a) {
    return new_mvar(np_call("array", a[0], qx::text("O").get()).get());
}

Ref mvar_transpose(const Args& a) {
    return mvar_of_vararr_call(a[0], "transpose");
}

Ref mvar_T(const Args& a) {
    return qx::call_method(a[0], "transpose");
}

Ref mvar_reshape(const Args& a) {
    Ref reshape = qx::getattr(vararr_of(a[0]).get(), "reshape");
    Ref keywords = Ref::own(Py_BuildValue("{sO}", "order", a[2]));
    return new_mvar(Ref::own(PyObject_Call(reshape.get(), a[1], keywords.get())).get());
}

Ref mvar_getitem(const Args& a) {
    Ref varsubarr = Ref::own(PyObject_GetItem(vararr_of(a[0]).get(), a[1]));
    if (is_instance(varsubarr.get(), global("Var").get())) {
        varsubarr = np_call("array", varsubarr.get());
    }
    return new_mvar(varsubarr.get());
}

Ref mvar_item(const Args& a) {
    return vararr_call(a[0], "item");
}

Ref mvar_typename(const Args&) {
    return qx::text("MVar");
}

Ref mvar_typeenum(const Args&) {
    return qx::integer(1);
}

Ref mvar_getattr(const Args& a) {
    PyObject *self = a[0], *name = a[1];
    if (is_private_name(name)) {
        Ref cls = qx::getattr(self, "__class__");
        qx::raisef(PyExc_AttributeError, "'quorixpy.%S' object has no attribute '%U'",
                   qx::getattr(cls.get(), "__name__").get(), name);
    }
    return qx::call_method(self, "getAttr", name);
}

Ref mvar_setattr(const Args& a) {
    PyObject *self = a[0], *name = a[1], *value = a[2];
    if (is_private_name(name)) {
        Ref dict = Ref::own(PyObject_GenericGetDict(self, nullptr));
        qx::check(PyDict_SetItem(dict.get(), name, value));
    } else {
        qx::call_method(self, "setAttr", name, value);
    }
    return qx::none();
}

Ref mvar_squeeze(const Args& a) {
    return mvar_of_vararr_call(a[0], "squeeze", a[1]);
}

Ref mvar_idxarr(const Args& a) {
    Ref vararr = vararr_of(a[0]);
    return int32_array_like(vararr.get(), colnos_of(vararr.get()));
}

Ref mvar_diagonal(const Args& a) {
    return mvar_of_vararr_call(a[0], "diagonal", a[1], a[2], a[3]);
}

[[noreturn]] void raise_column_not_in_model(int colno) {
    const char* message =
        colno == -1 ? "Var has not yet been added to the model" : "Var was removed from the model";
    raise_quorix_error(qx::integer(0).get(), message);
}

Ref mvar_indexed_data(const Args& a) {
    PyObject *self = a[0], *data = a[1], *dtype = a[2];
    Ref tmp = np_call("array", data, dtype);
    Ref vararr = vararr_of(self);
    Ref result = np_call("empty_like", vararr.get(), dtype);
    std::vector<int> colnos = colnos_of(vararr.get());
    for (int colno : colnos) {
        if (colno < 0) raise_column_not_in_model(colno);
    }
    Ref index = int32_array_like(vararr.get(), colnos);
    Ref picked = Ref::own(PyObject_GetItem(tmp.get(), qx::getattr(index.get(), "flat").get()));
    qx::setattr(result.get(), "flat", picked.get());
    return result;
}

// An empty handle has no model to ask; any other handle goes to the library, which also
// answers for a handle without a model.
bool is_empty_without_model(PyObject* self) {
    return qx::getattr(self, "_cmodel").get() == Py_None && size_of(vararr_of(self).get()) == 0;
}

struct AttrInfo {
    Ref type, size, settable;
};

// The library's description of a variable attribute; attributes of other elements are
// absent for a matrix variable.
AttrInfo variable_attribute(PyObject* self, PyObject* attrname) {
    std::vector<Ref> info =
        qx::unpack(qx::call(global("_getattrinfo").get(), self, attrname).get(), 3);
    if (qx::check(PyObject_RichCompareBool(info[1].get(), qx::integer(1).get(), Py_NE))) {
        qx::raisef(PyExc_AttributeError, "'quorixpy.Var' object has no attribute '%S'", attrname);
    }
    return {info[0], info[1], info[2]};
}

Ref result_dtype(PyObject* attrtype) {
    auto is = [&](int code) {
        return qx::check(PyObject_RichCompareBool(attrtype, qx::integer(code).get(), Py_EQ));
    };
    if (is(0)) return qx::text("U1");
    if (is(1)) return qx::getattr(np(), "int32");
    if (is(2)) return qx::getattr(np(), "float64");
    if (is(3)) return qx::text("object");
    return qx::none();
}

// The shape is read last: a failing `shape` property falls back to `__getattr__`, that is to
// getAttr("shape"), which must meet the attribute-name check before it reads the shape again.
Ref shaped_like(PyObject* self, PyObject* values) {
    return qx::call_method(values, "reshape", qx::getattr(self, "shape").get());
}

Ref mvar_get_attr(const Args& a) {
    PyObject *self = a[0], *attrname = a[1];
    if (is_empty_without_model(self)) {
        return shaped_like(self, np_call("array", Ref::own(PyList_New(0)).get()).get());
    }
    AttrInfo info = variable_attribute(self, attrname);
    Ref indices = int_list(colnos_in_model_of(self));
    Ref flatresult =
        qx::call(global("_gettypedattrlist").get(), self, attrname, info.type.get(), indices.get());
    Ref values = np_call("array", flatresult.get(), result_dtype(info.type.get()).get());
    return shaped_like(self, values.get());
}

// `[value] * n`, n the number of variables counted in 32 bits as the library counts them.
Ref repeated(PyObject* self, PyObject* value) {
    Ref n = np_call("prod", qx::getattr(self, "shape").get(), Py_None, qx::text("i").get());
    Ref single = Ref::own(PyList_New(1));
    PyList_SET_ITEM(single.get(), 0, Py_NewRef(value));
    Py_ssize_t count = PyNumber_AsSsize_t(n.get(), PyExc_OverflowError);
    qx::check_no_error();
    return Ref::own(PySequence_Repeat(single.get(), count));
}

[[noreturn]] void raise_shape_mismatch() {
    qx::raise(PyExc_AttributeError, "Shape mismatch");
}

Ref values_of_array(PyObject* self, PyObject* value) {
    if (size_of(value) == 1) {
        Ref item = qx::call_method(value, "item");
        return repeated(self, Ref::own(PyNumber_Float(item.get())).get());
    }
    Ref shape = qx::getattr(self, "shape");
    if (qx::check(
            PyObject_RichCompareBool(qx::getattr(value, "shape").get(), shape.get(), Py_NE))) {
        raise_shape_mismatch();
    }
    return Ref::own(PySequence_List(qx::getattr(value, "flat").get()));
}

// A single item stands for every variable; otherwise the items must match a 1-D handle.
Ref values_of_iterable(PyObject* self, PyObject* value) {
    Ref items = Ref::own(PySequence_List(value));
    Py_ssize_t count = PyList_GET_SIZE(items.get());
    if (count == 1) return repeated(self, PyList_GET_ITEM(items.get(), 0));
    Ref shape = qx::getattr(self, "shape");
    if (qx::check(PyObject_Length(shape.get())) != 1) raise_shape_mismatch();
    Ref length = Ref::own(PySequence_GetItem(shape.get(), 0));
    if (!qx::check(PyObject_RichCompareBool(length.get(), qx::integer(count).get(), Py_EQ))) {
        raise_shape_mismatch();
    }
    return items;
}

// The new values, one per variable in row-major order, from the first form `value` takes.
Ref values_to_set(PyObject* self, PyObject* value) {
    if (is_true(qx::call(global("_isstr").get(), value).get())) return repeated(self, value);
    if (is_instance(value, qx::getattr(np(), "ndarray").get())) return values_of_array(self, value);
    if (is_true(qx::call(global("_isscalar").get(), value).get())) {
        return repeated(self, Ref::own(PyNumber_Float(value)).get());
    }
    if (is_instance(value, global("Iterable").get())) return values_of_iterable(self, value);
    qx::raise(PyExc_AttributeError, "Use scalar or ndarray to set attribute");
}

Ref mvar_set_attr(const Args& a) {
    PyObject *self = a[0], *attrname = a[1], *value = a[2];
    if (is_empty_without_model(self)) return qx::none();
    AttrInfo info = variable_attribute(self, attrname);
    if (qx::check(PyObject_RichCompareBool(info.settable.get(), qx::integer(0).get(), Py_EQ))) {
        qx::raisef(PyExc_AttributeError, "Attribute '%S' cannot be set", attrname);
    }
    Ref flatvalue = values_to_set(self, value);
    Ref indices = int_list(colnos_in_model_of(self));
    qx::call(global("_settypedattrlist").get(), self, attrname, info.type.get(), indices.get(),
             flatvalue.get());
    return qx::none();
}

Ref mvar_prefetch_attr(const Args& a) {
    PyObject *self = a[0], *attrname = a[1];
    for_each_var_in_model(self, [](PyObject*) {});
    if (qx::getattr(self, "_cmodel").get() != Py_None) {
        qx::call(global("_prefetchattr").get(), self, attrname);
    }
    return qx::none();
}

Ref mvar_shape(const Args& a) {
    return qx::getattr(vararr_of(a[0]).get(), "shape");
}

Ref mvar_ndim(const Args& a) {
    return qx::getattr(vararr_of(a[0]).get(), "ndim");
}

Ref mvar_size(const Args& a) {
    return qx::getattr(vararr_of(a[0]).get(), "size");
}

// Documentation texts of the public members.

const char copy_doc[] = R"(
        ROUTINE:
          copy()

        PURPOSE:
          Create a copy of this MVar.

        ARGUMENTS:
          None.

        RETURN VALUE:
          An MVar over the same Var objects.

        EXAMPLE:
          x = model.addMVar(3)
          x_copy = x.copy()
        )";

const char tolist_doc[] = R"(
        ROUTINE:
          tolist()

        PURPOSE:
          Convert this matrix variable into a list of individual Var objects.

        ARGUMENTS:
          None.

        RETURN VALUE:
          A list of Var objects, nested as deep as the MVar has dimensions
          (the Var itself for a 0-dimensional MVar).

        EXAMPLE:
          x = model.addMVar((2, 2))
          varlist = x.tolist()  # [[x00, x01], [x10, x11]]
        )";

const char fromlist_doc[] = R"(
        ROUTINE:
          fromlist(varlist)

        PURPOSE:
          Convert a list of variables into an MVar object.  The shape is
          inferred from the contents of the list - a list of Var objects
          produces a 1-D MVar object, a list of lists of Var objects produces
          a 2-D MVar object, etc.

        ARGUMENTS:
          varlist (list of Var): The variables of the new MVar, nested as
                deep as its dimensions.

        RETURN VALUE:
          An MVar object holding the variables of varlist.

        EXAMPLE:
          varlist = [model.addVar() for i in range(3)]
          x = qx.MVar.fromlist(varlist)  # A 1-D MVar of shape (3,)
        )";

const char fromvar_doc[] = R"(
        ROUTINE:
          fromvar(var)

        PURPOSE:
          Convert a Var object into a 0-dimensional MVar object.

        ARGUMENTS:
          var (Var): The variable of the new MVar.

        RETURN VALUE:
          A 0-dimensional MVar object holding var.

        EXAMPLE:
          v = model.addVar()
          x = qx.MVar.fromvar(v)  # An MVar of shape ()
        )";

const char transpose_doc[] = R"(
        ROUTINE:
          transpose()

        PURPOSE:
          Transpose this MVar; create a new MVar object by reversing the
          order of the original MVar's axes.

        ARGUMENTS:
          None.

        RETURN VALUE:
          An MVar object representing the transposed matrix variable.

        EXAMPLE:
          x = model.addMVar((4, 1))  # A column vector
          x_t = x.transpose()  # A row vector of shape (1, 4)
          y = model.addMVar((3, 2))
          y_t = y.transpose()  # An MVar of shape (2, 3)

        NOTES:
          For 1-D MVars, this routine simply returns a copy of the original
          MVar.
        )";

const char T_doc[] = R"(
        PROPERTY:
          T

        PURPOSE:
          Same as transpose().

        ARGUMENTS:
          None.

        RETURN VALUE:
          An MVar object representing the transposed matrix variable.

        EXAMPLE:
          x = model.addMVar((4, 1))  # A column vector
          x_t = x.T  # A row vector of shape (1, 4)
          y = model.addMVar((3, 2))
          y_t = y.T  # An MVar of shape (2, 3)

        NOTES:
          For 1-D MVars, this property simply gives a copy of the original
          MVar.
        )";

const char reshape_doc[] = R"(
        ROUTINE:
          reshape(shape, order='C')

        PURPOSE:
          Return a copy of this MVar with the same variables, but in a new
          shape.

        ARGUMENTS:
          shape (int or tuple of ints): The new shape, compatible with the
                shape of this MVar.  At one position -1 may be passed; that
                length is then inferred from the number of variables and
                the other lengths.
          order (optional, 'C' or 'F'): The order in which the elements are
                read and written: row-major ('C', the default) or
                column-major ('F').

        RETURN VALUE:
          An MVar object of the new shape.

        EXAMPLE:
          x = model.addMVar((2, 2))
          y = x.reshape(-1)  # The rows of x, one after the other
          z = x.reshape(-1, order='F')  # The columns of x, one after the other
        )";

const char item_doc[] = R"(
        ROUTINE:
          item()

        PURPOSE:
          For a size-1 MVar, returns a copy its sole element as a Var object.

        ARGUMENTS:
          None.

        RETURN VALUE:
          The Var object of this MVar.

        EXAMPLE:
          x = model.addMVar((2, 2))
          x_sub = x[0, 1]  # A 0-D MVar encapsulating one Var object
          v = x[0, 1].item()  # The resident Var object itself

        NOTES:
          This method only works for MVars of size 1.  Calling this method
          on an MVar of a different size will raise a ValueError.
        )";

const char diagonal_doc[] = R"(
        ROUTINE:
          diagonal(offset=0, axis1=0, axis2=1)

        PURPOSE:
          Create an MVar object of the variables on the specified diagonal
          of this MVar.

        ARGUMENTS:
          offset (int, optional): Offset of the diagonal from the main
                diagonal; values above 0 lie above it, values below 0
                below it.
          axis1 (int, optional): The first axis of the 2-D sub-arrays from
                which the diagonal is taken; relevant only for MVars of
                more than two dimensions.
          axis2 (int, optional): The second axis of the 2-D sub-arrays from
                which the diagonal is taken; relevant only for MVars of
                more than two dimensions.

        RETURN VALUE:
          An MVar object of the variables on the diagonal.

        EXAMPLE:
          x = model.addMVar((8, 8))
          d = x.diagonal()  # The main diagonal
          d1 = x.diagonal(1)  # The first superdiagonal
          dm2 = x.diagonal(-2)  # The second subdiagonal
          ad = x[:, ::-1].diagonal()  # The main anti-diagonal
        )";

const char getattr_doc[] = R"(
        ROUTINE:
          getAttr(attrname)

        PURPOSE:
          Request the values of a variable attribute.

        ARGUMENTS:
          attrname (string): The name of the requested attribute.

        RETURN VALUE:
          NumPy ndarray of values.

        EXAMPLE:
          x = model.addMVar(3)
          model.update()
          print(x.getAttr("LB"))

        NOTES:
          For a list of all available attributes, see help(QRX.attr).
        )";

const char setattr_doc[] = R"(
        ROUTINE:
          setAttr(attrname, value)

        PURPOSE:
          Change the values of a variable attribute.

        ARGUMENTS:
          attrname (string): The name of the attribute.
          value (ndarray): NumPy ndarray of the new values, of a dtype that
                suits the attribute type.  A scalar is promoted to the
                appropriate shape.

        RETURN VALUE:
          None.

        EXAMPLE:
          x = model.addMVar(3)
          model.update()
          x.setAttr("UB", 1.0)

        NOTES:
          Attribute changes are handled lazily: they become visible after
          the next Model.update() or Model.optimize().  For a list of all
          available attributes, see help(QRX.attr).
        )";

using qx::Kind;

const qx::Member members[] = {
    {"__init__", Kind::method, "(self, arr)", mvar_init},
    {"__dir__", Kind::method, "(self)", mvar_dir},
    {"__repr__", Kind::method, "(self)", mvar_repr},
    {"copy", Kind::method, "(self)", mvar_copy, copy_doc},
    {"tolist", Kind::method, "(self)", mvar_tolist, tolist_doc},
    {"fromlist", Kind::staticmethod, "(varlist)", mvar_fromlist, fromlist_doc},
    {"fromvar", Kind::staticmethod, "(var)", mvar_fromvar, fromvar_doc},
    {"transpose", Kind::method, "(self)", mvar_transpose, transpose_doc},
    {"T", Kind::property, "(self)", mvar_T, T_doc},
    {"reshape", Kind::method, "(self, *shape, order='C')", mvar_reshape, reshape_doc},
    {"__getitem__", Kind::method, "(self, obj)", mvar_getitem},
    {"item", Kind::method, "(self)", mvar_item, item_doc},
    {"_typename", Kind::property, "(self)", mvar_typename},
    {"_typeenum", Kind::property, "(self)", mvar_typeenum},
    {"__getattr__", Kind::method, "(self, name)", mvar_getattr},
    {"__setattr__", Kind::method, "(self, name, value)", mvar_setattr},
    {"_squeeze", Kind::method, "(self, axis=None)", mvar_squeeze},
    {"_idxarr", Kind::method, "(self)", mvar_idxarr},
    {"diagonal", Kind::method, "(self, offset=0, axis1=0, axis2=1)", mvar_diagonal, diagonal_doc},
    {"_indexed_data", Kind::method, "(self, a, dtype)", mvar_indexed_data},
    {"getAttr", Kind::method, "(self, attrname)", mvar_get_attr, getattr_doc},
    {"setAttr", Kind::method, "(self, attrname, value)", mvar_set_attr, setattr_doc},
    {"prefetchAttr", Kind::method, "(self, attrname)", mvar_prefetch_attr},
    {"shape", Kind::property, "(self)", mvar_shape,
     "The shape of the matrix variable, as a tuple of ints"},
    {"ndim", Kind::property, "(self)", mvar_ndim,
     "The number of dimensions of this matrix variable"},
    {"size", Kind::property, "(self)", mvar_size, "The number of elements in this matrix variable"},
};

}  // namespace

const std::span<const qx::Member> mvar_members = members;

}  // namespace arrayform
