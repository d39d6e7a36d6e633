/*
 * Raises exceptions made by a class passed in, tells underscore names from others, and lists an
 * object's names for `dir()`. The message form of the raising function makes a str and hands it to
 * the object form, which throws.
 */
#include "package.hpp"

#include "names.hpp"

namespace qx {

void raise_quorix_error(PyObject* error_class, PyObject* code, PyObject* argument) {
    // The class may return something that is no exception; raise_object then sets TypeError
    // instead.
    raise_object(call(error_class, code, argument).get());
}

void raise_quorix_error(PyObject* error_class, PyObject* code, const char* message) {
    raise_quorix_error(error_class, code, text(message).get());
}

bool is_private_name(PyObject* name) {
    if (!PyUnicode_Check(name)) {
        raisef(PyExc_TypeError, "attribute name must be string, not '%.200s'",
               Py_TYPE(name)->tp_name);
    }
    return PyUnicode_GET_LENGTH(name) > 0 && PyUnicode_READ_CHAR(name, 0) == '_';
}

bool is_private_name_by_index(PyObject* name) {
    Ref first = Ref::own(PySequence_GetItem(name, 0));
    return check(PyObject_RichCompareBool(first.get(), runtime_names.underscore, Py_EQ)) != 0;
}

Ref dir_listing(PyObject* self, PyObject* more) {
    Ref names = Ref::own(PyObject_Dir(reinterpret_cast<PyObject*>(Py_TYPE(self))));
    check(PyList_Extend(names.get(), getattr(self, runtime_names.dict).get()));
    check(PyList_Extend(names.get(), more));
    // The set drops names found twice but has no order, so sorting comes last.
    Ref unique = Ref::own(PySet_New(names.get()));
    Ref sorted = Ref::own(PySequence_List(unique.get()));
    check(PyList_Sort(sorted.get()));
    return sorted;
}

}  // namespace qx
