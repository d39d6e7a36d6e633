// An attribute of the instances of one exact type, read as the interpreter's attribute lookup
// reads it but without a lookup per instance: for loops that read one attribute of many
// objects. The type's own description of the attribute, the descriptor that its method
// resolution order holds, is found once and then read directly, with nothing assumed of the
// layout but what the descriptor tells:
// - an object slot (a member descriptor of type Py_T_OBJECT_EX, as `__slots__` and native
//   types make them) is read as the slot's pointer, which runs no code;
// - a native getter (a getset descriptor) is called, which runs the type's own code.
// A field is found only where that is what the lookup gives: the type's `__getattribute__` is
// native (the interpreter's generic lookup, or a native type's own, which is taken to put data
// descriptors first as the generic one does), the descriptor belongs to the type or a base of
// it, and a read neither raises an audit event nor, for a getter, meets a `__getattr__` of the
// type that a failure would call. Any other attribute (a property, a class attribute, an entry
// of an instance dictionary, a slot of another member type) is not found: the caller reads it
// the generic way.
#pragma once

#include "names.hpp"
#include "ref.hpp"

#include <utility>

namespace qx {

class NativeField {
  public:
    NativeField(Ref type, PyObject* name) : type_(std::move(type)) { find(name); }

    bool found() const { return static_cast<bool>(descriptor_); }
    // Whether the field is an object slot, whose read runs no code.
    bool is_slot() const { return found() && !getter_; }

    // Whether `obj` is an instance of the field's type itself, whose fields the reads below
    // take; an instance of a subclass is not, as the subclass may define the attribute anew.
    bool holds(PyObject* obj) const {
        return Py_TYPE(obj) == reinterpret_cast<PyTypeObject*>(type_.get());
    }

    // The object in the slot of `obj` (is_slot, holds), borrowed; null while the slot is unset.
    // Nothing that could store into the slot may run while it is in use.
    PyObject* slot(PyObject* obj) const {
        return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + offset_);
    }

    // The field of `obj` (found, holds); empty for an unset slot, whose generic lookup decides
    // what it raises. A getter's failure raises.
    Ref get(PyObject* obj) const {
        if (!getter_) return Ref::borrow(slot(obj));
        return Ref::own(getter_(obj, closure_));
    }

  private:
    void find(PyObject* name) {
        auto* type = reinterpret_cast<PyTypeObject*>(type_.get());
        if (!native_lookup(type)) return;
        Ref descriptor = type_attribute(type, name);
        if (!descriptor || !PyType_IsSubtype(type, PyDescr_TYPE(descriptor.get()))) return;
        const PyTypeObject* kind = Py_TYPE(descriptor.get());
        if (kind == &PyMemberDescr_Type) {
            const PyMemberDef* member =
                reinterpret_cast<PyMemberDescrObject*>(descriptor.get())->d_member;
            if (member->type != Py_T_OBJECT_EX) return;
            if (member->flags & (Py_AUDIT_READ | Py_RELATIVE_OFFSET)) return;
            offset_ = member->offset;
        } else if (kind == &PyGetSetDescr_Type) {
            const PyGetSetDef* getset =
                reinterpret_cast<PyGetSetDescrObject*>(descriptor.get())->d_getset;
            if (!getset->get || type_attribute(type, runtime_names.getattr_)) return;
            getter_ = getset->get;
            closure_ = getset->closure;
        } else {
            return;
        }
        // Held: it holds the type that the member or getter belongs to.
        descriptor_ = std::move(descriptor);
    }

    // The attribute `name` of `type` as its method resolution order holds it, found without
    // running code: the dictionaries of types hold str keys only.
    static Ref type_attribute(PyTypeObject* type, PyObject* name) {
        PyObject* mro = type->tp_mro;
        for (Py_ssize_t k = 0; mro && k < PyTuple_GET_SIZE(mro); ++k) {
            auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, k));
            Ref dict = Ref::steal(PyType_GetDict(base));
            PyObject* found = nullptr;
            if (dict && check(PyDict_GetItemRef(dict.get(), name, &found))) {
                return Ref::steal(found);
            }
        }
        return {};
    }

    // Whether the type's attribute lookup is native code: its `__getattribute__` is the slot
    // wrapper of a native lookup, not a function of Python code.
    static bool native_lookup(PyTypeObject* type) {
        Ref lookup = type_attribute(type, runtime_names.getattribute);
        return lookup && Py_TYPE(lookup.get()) == &PyWrapperDescr_Type;
    }

    Ref type_;
    Ref descriptor_;
    Py_ssize_t offset_ = 0;
    getter getter_ = nullptr;
    void* closure_ = nullptr;
};

}  // namespace qx
