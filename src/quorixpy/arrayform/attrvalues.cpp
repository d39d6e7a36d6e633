// The values setAttr of the matrix handles takes, one per element in row-major order, from the
// first form the given value takes: a text, an ndarray, a number, any other iterable.
#include "operands.hpp"

#include "attrtypes.hpp"

namespace arrayform {
namespace {

using qx::Ref;

// The number of elements counted in 32 bits, as the library counts them.
Ref element_count(PyObject* self) {
    Ref shape = qx::getattr(self, names.shape);
    return qx::call(np_attr(names.prod).get(), shape.get(), Py_None, qx::text("i").get());
}

// `[value] * n` for the n elements of the handle.
Ref repeated(PyObject* self, PyObject* value) {
    return qx::repeated(value, element_count(self).get());
}

Ref repeated_as_float(PyObject* self, PyObject* value) {
    return repeated(self, Ref::own(PyNumber_Float(value)).get());
}

[[noreturn]] void raise_shape_mismatch() {
    qx::raise(PyExc_AttributeError, "Shape mismatch");
}

Ref values_of_array(PyObject* self, PyObject* value) {
    Ref size = qx::getattr(value, names.size);
    if (equals_int(size.get(), 1)) {
        return repeated_as_float(self, qx::call_method(value, names.item).get());
    }
    Ref shape = qx::getattr(self, names.shape);
    if (qx::check(
            PyObject_RichCompareBool(qx::getattr(value, names.shape).get(), shape.get(), Py_NE))) {
        raise_shape_mismatch();
    }
    return Ref::borrow(value);
}

// A single item stands for every element; otherwise the items must match a 1-D handle.
Ref values_of_iterable(PyObject* self, PyObject* value, const ValueForms& forms) {
    Ref items = Ref::own(PySequence_List(value));
    Py_ssize_t count = PyList_GET_SIZE(items.get());
    if (count == 1) {
        // Held: the handle's shape is read through Python code, which can reach the list
        // (gc.get_objects) and empty it.
        Ref item = Ref::borrow(PyList_GET_ITEM(items.get(), 0));
        if (!forms.repeat_iterable) return repeated(self, item.get());
        return qx::multiply(value, qx::getattr(self, names.size).get());
    }
    Ref shape = qx::getattr(self, names.shape);
    if (qx::check(PyObject_Length(shape.get())) != 1) raise_shape_mismatch();
    Ref length = Ref::own(PySequence_GetItem(shape.get(), 0));
    if (!equal(length.get(), qx::integer(count).get())) {
        raise_shape_mismatch();
    }
    return items;
}

Ref repeated_text(PyObject* self, PyObject* value, const ValueForms& forms) {
    if (!forms.repeat_text_by_size) return repeated(self, value);
    return qx::repeated(value, qx::getattr(self, names.size).get());
}

}  // namespace

Ref values_to_set(PyObject* self, PyObject* value, int code, const ValueForms& forms) {
    if (qx::attrtype::numeric(code)) {
        require_representable(value);
    } else {
        require_unmasked(value);
    }
    if (kind::str(value)) {
        return repeated_text(self, value, forms);
    }
    if (kind::ndarray(value)) return values_of_array(self, value);
    if (kind::scalar(value)) return repeated_as_float(self, value);
    if (kind::iterable(value)) {
        return values_of_iterable(self, value, forms);
    }
    qx::raise(PyExc_AttributeError, "Use scalar or ndarray to set attribute");
}

Ref listed(PyObject* flatvalue) {
    if (!kind::ndarray(flatvalue)) return Ref::borrow(flatvalue);
    return Ref::own(PySequence_List(qx::getattr(flatvalue, names.flat).get()));
}

}  // namespace arrayform
