// MVar attributes: getAttr, setAttr and prefetchAttr over the variables' columns, and the
// name lookups (`__getattr__`, `__dir__`, the type name and number) that lead to them.
#include "mvar.hpp"

#include "attrtypes.hpp"

#include <vector>

namespace arrayform::mvar {
namespace {

// An empty handle has no model to ask; any other handle goes to the library, which also
// answers for a handle without a model.
bool is_empty_without_model(PyObject* self) {
    return qx::getattr(self, names.cmodel).get() == Py_None && size_of(vararr_of(self).get()) == 0;
}

// The library's description of a variable attribute; attributes of other elements are
// absent for a matrix variable.
AttrInfo variable_attribute(PyObject* self, PyObject* attrname) {
    std::vector<Ref> info =
        qx::unpack(qx::call(global(names.getattrinfo).get(), self, attrname).get(), 3);
    if (qx::check(PyObject_RichCompareBool(info[1].get(), qx::integer(1).get(), Py_NE))) {
        qx::raisef(PyExc_AttributeError, "'quorixpy.Var' object has no attribute '%S'", attrname);
    }
    return {info[0], info[1], info[2], qx::attrtype::type_code_of(info[0].get())};
}

// A one-item iterable gives its item to every variable; a text goes to each of them.
constexpr ValueForms variable_values = {.repeat_iterable = false, .repeat_text_by_size = false};

}  // namespace

Ref dir(const Args& a) {
    PyObject* self = a[0];
    Ref attrs = qx::call(global(names.attrlist).get(), qx::getattr(self, names.cmodel).get(),
                         qx::getattr(self, names.typeenum).get());
    return qx::dir_listing(self, attrs.get());
}

Ref typename_(const Args&) {
    return qx::text("MVar");
}

Ref typeenum(const Args&) {
    return qx::integer(1);
}

// NumPy asks every MVar it meets for its array protocols: the refusal goes without a throw.
Ref getattr(const Args& a) {
    PyObject *self = a[0], *name = a[1];
    if (qx::is_private_name(name)) {
        Ref cls = qx::getattr(self, names.class_);
        return qx::refused(PyExc_AttributeError, "'quorixpy.%S' object has no attribute '%U'",
                           qx::getattr(cls.get(), names.name).get(), name);
    }
    return qx::call_method(self, names.getAttr, name);
}

Ref get_attr(const Args& a) {
    PyObject *self = a[0], *attrname = a[1];
    if (is_empty_without_model(self)) {
        return shaped_like(self, np_call(names.array, Ref::own(PyList_New(0)).get()).get());
    }
    AttrInfo info = variable_attribute(self, attrname);
    ElementNumbers colnos = call_colnos(self);
    if (colnos.values() && reads_own_list()) {
        Ref dtype = result_dtype(info.code);
        return shaped_like(
            self, read_own_list(self, attrname, info, *colnos.values(), dtype.get()).get());
    }
    Ref flatresult = qx::call(global(names.gettypedattrlist).get(), self, attrname, info.type.get(),
                              listed(colnos.array().get()).get());
    Ref values = np_call(names.array, flatresult.get(), result_dtype(info.code).get());
    return shaped_like(self, values.get());
}

Ref set_attr(const Args& a) {
    PyObject *self = a[0], *attrname = a[1], *value = a[2];
    if (is_empty_without_model(self)) return qx::none();
    AttrInfo info = variable_attribute(self, attrname);
    if (equals_int(info.settable.get(), 0)) {
        qx::raisef(PyExc_AttributeError, "Attribute '%S' cannot be set", attrname);
    }
    Ref flatvalue = values_to_set(self, value, info.code, variable_values);
    write_attribute_values(self, attrname, info, call_colnos(self), flatvalue.get());
    return qx::none();
}

Ref prefetch_attr(const Args& a) {
    PyObject *self = a[0], *attrname = a[1];
    if (qx::getattr(self, names.cmodel).get() != Py_None) {
        qx::call(global(names.prefetchattr).get(), self, attrname);
    }
    return qx::none();
}

}  // namespace arrayform::mvar
