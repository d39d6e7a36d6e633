// Var: a model variable. The model sets `_cmodel`, `_model` and `_colno`; every other public
// attribute is a solver attribute, read and written through the attribute module.
#include "scalar.hpp"

#include <climits>

namespace scalar {
namespace {

// Rejects positional and keyword arguments alike. A new Var starts with None for both model fields
// and column -1, the state that name_of prints as awaiting an update.
PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return qx::boundary([&] {
        if (PyTuple_GET_SIZE(args) > 0 || (kwargs && PyDict_GET_SIZE(kwargs) > 0)) {
            qx::raise(PyExc_TypeError, "Var() takes no arguments");
        }
        // tp_alloc zero-fills the object, so if a later step fails, the fields not yet set are
        // null and Py_CLEAR skips them.
        Ref result = Ref::own(type->tp_alloc(type, 0));
        var(result.get())->cmodel = Py_NewRef(Py_None);
        var(result.get())->model = Py_NewRef(Py_None);
        var(result.get())->colno = -1;
        var(result.get())->colno_object = qx::integer(-1).release();
        return result;
    });
}

// Instances of a heap type own a reference to their type, so the type is visited too. colno_object
// is left out because an exact int refers to no other object and cannot be part of a cycle.
int tp_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(var(self)->cmodel);
    Py_VISIT(var(self)->model);
    return 0;
}

int tp_clear(PyObject* self) {
    Py_CLEAR(var(self)->cmodel);
    Py_CLEAR(var(self)->model);
    Py_CLEAR(var(self)->colno_object);
    return 0;
}

bool is_private(PyObject* name) {
    return PyUnicode_Check(name) && PyUnicode_GET_LENGTH(name) > 0 &&
           PyUnicode_READ_CHAR(name, 0) == '_';
}

// Generic lookup comes first, so methods, members and class attributes win over solver attributes.
// Only an AttributeError on a public name falls through to `_getattr`; other errors, and missing
// names with a leading underscore, are reported as they are.
PyObject* tp_getattro(PyObject* self, PyObject* name) {
    PyObject* found = PyObject_GenericGetAttr(self, name);
    if (found || !PyErr_ExceptionMatches(PyExc_AttributeError) || is_private(name)) return found;
    PyErr_Clear();
    return qx::boundary([&] { return qx::call(propaccess("_getattr").get(), self, name); });
}

// Assigning a public name goes straight to `_setattr`, without trying the generic path first.
// Deletions and underscore names stay generic, which is how `_cmodel` and `_colno` reach their
// descriptors.
int tp_setattro(PyObject* self, PyObject* name, PyObject* value) {
    if (!value || is_private(name)) return PyObject_GenericSetAttr(self, name, value);
    return qx::boundary_status([&] { qx::call(propaccess("_setattr").get(), self, name, value); });
}

// The variable's name in its model, or a stand-in while it has none.
Ref name_of(PyObject* self) {
    VarObject* v = var(self);
    // cmodel can be null as well as None: `del v._cmodel` and tp_clear both leave it null.
    if (v->cmodel && v->cmodel != Py_None && v->colno >= 0) {
        Ref name = qx::call(propaccess("_getattr").get(), self, qx::interned("VarName").get());
        return Ref::own(PyObject_Str(name.get()));
    }
    // With a column but no model, column 3 reads "C3".
    if (v->colno >= 0) return Ref::own(PyUnicode_FromFormat("C%d", v->colno));
    return qx::text(v->colno == -1 ? "*awaiting model update*" : "*removed*");
}

PyObject* tp_repr(PyObject* self) {
    return qx::boundary([&] {
        Ref name = name_of(self);
        return Ref::own(PyUnicode_FromFormat("<quorixpy.Var %U>", name.get()));
    });
}

PyObject* get_colno(PyObject* self, void*) {
    PyObject* boxed = var(self)->colno_object;
    return boxed ? Py_NewRef(boxed) : PyLong_FromLong(var(self)->colno);
}

int set_colno(PyObject* self, PyObject* value, void*) {
    return qx::boundary_status([&] {
        if (!value) qx::raise(PyExc_TypeError, "cannot delete this attribute of a Var");
        if (!PyLong_Check(value)) {
            qx::raisef(PyExc_TypeError, "Var._colno must be an int, not '%.200s'",
                       Py_TYPE(value)->tp_name);
        }
        long colno = PyLong_AsLong(value);
        // -1 is also a legal column, so only a pending exception tells a failed conversion from
        // the value.
        if (colno == -1 && PyErr_Occurred()) qx::fail();
        if (colno < INT_MIN || colno > INT_MAX)
            qx::raise(PyExc_OverflowError, "Var._colno must fit in 32 bits");
        // The int is made before either field changes, so a failure here leaves colno and
        // colno_object still agreeing.
        Ref boxed = qx::integer(colno);
        var(self)->colno = static_cast<int>(colno);
        Py_XSETREF(var(self)->colno_object, boxed.release());
    });
}

// Py_T_OBJECT_EX raises AttributeError for a null field instead of returning None.
PyMemberDef fields[] = {
    {"_cmodel", Py_T_OBJECT_EX, offsetof(VarObject, cmodel), 0, nullptr},
    {"_model", Py_T_OBJECT_EX, offsetof(VarObject, model), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef colno_field[] = {
    {"_colno", get_colno, set_colno, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

Ref cindex(const qx::Args& a) {
    return qx::integer(var(self_of(a, types.var))->colno);
}

const qx::Member members[] = {
    {"__cindex__", qx::Kind::method, "(self)", cindex,
     "The column of the variable: -1 until the model is updated, -2 once removed."},
};

}  // namespace

// The two Refs keep the attribute values alive during add_type, since the spec holds bare
// pointers. With in-place slots off, `v += x` falls back to the binary + and rebinds v to the
// result.
void add_var_type(qx::Module& m) {
    Ref typename_ = qx::text("Var");
    Ref typeenum = qx::integer(1);
    types.var = add_type(m, {"quorixpy._scalar.Var",
                             "A variable of a model.",
                             sizeof(VarObject),
                             {{Py_tp_new, reinterpret_cast<void*>(tp_new)},
                              {Py_tp_dealloc, reinterpret_cast<void*>(gc_dealloc)},
                              {Py_tp_traverse, reinterpret_cast<void*>(tp_traverse)},
                              {Py_tp_clear, reinterpret_cast<void*>(tp_clear)},
                              {Py_tp_getattro, reinterpret_cast<void*>(tp_getattro)},
                              {Py_tp_setattro, reinterpret_cast<void*>(tp_setattro)},
                              {Py_tp_str, reinterpret_cast<void*>(str_slot<name_of>)},
                              {Py_tp_repr, reinterpret_cast<void*>(tp_repr)},
                              {Py_tp_members, fields},
                              {Py_tp_getset, colno_field}},
                             members,
                             false,
                             {{"_typename", typename_.get()}, {"_typeenum", typeenum.get()}}});
}

}  // namespace scalar
