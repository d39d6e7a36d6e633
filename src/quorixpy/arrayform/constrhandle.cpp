// What MConstr, MQConstr and MGenConstr share: one implementation of the members of a matrix
// constraint handle, told by each class through the description of its kind of constraint.
#include "constrhandle.hpp"

#include "attrtypes.hpp"
#include "buffer.hpp"
#include "package.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "quorix130.h"

namespace arrayform::constrhandle {
namespace {

using qx::Args;
using qx::is_true;
using qx::Ref;

Ref array_of(const HandleKind& handle, PyObject* self) {
    return qx::getattr(self, names.*handle.array);
}

// The elements of an array in row-major order; the shape they were found in. The handle's
// array is meant to be an object array; an array of another type given to the constructor, or
// anything else bound to it later, is read through NumPy's conversion.
template <class F>
std::vector<Py_ssize_t> for_each_element(PyObject* array, F&& visit) {
    Ref objects = np_call(names.asarray, array, qx::text("O").get());
    qx::ObjectView elements(objects.get());
    elements.for_each([&](Py_ssize_t, const Ref& element) { visit(element.get()); });
    return {elements.dims().begin(), elements.dims().end()};
}

// The element indexes in row-major order, and the shape they are in.
struct ElementIndexes {
    std::vector<int> values;
    std::vector<Py_ssize_t> dims;
};

ElementIndexes indexes_of(const HandleKind& handle, PyObject* array) {
    std::vector<int> values;
    std::vector<Py_ssize_t> dims = for_each_element(array, [&](PyObject* element) {
        values.push_back(element_index(element, names.*handle.index));
    });
    return {std::move(values), std::move(dims)};
}

[[noreturn]] void raise_formatted_quorix_error(PyObject* code, const Ref& message) {
    qx::raise_quorix_error(global(names.QuorixError).get(), code, message.get());
}

[[noreturn]] void raise_not_in_model(const HandleKind& handle, const char* what) {
    Ref error = qx::getattr(global(names.QRX).get(), names.Error);
    Ref code = qx::getattr(error.get(), names.NOT_IN_MODEL);
    raise_formatted_quorix_error(
        code.get(), Ref::own(PyUnicode_FromFormat("%U %s", names.*handle.element, what)));
}

bool any_of(PyObject* idxarr, int op, PyObject* value) {
    Ref test = Ref::own(PyObject_RichCompare(idxarr, value, op));
    return is_true(np_call(names.any, test.get()).get());
}

// Whether any element number compares with -1 as `op` (Py_EQ or Py_LT) tells: by the numbers
// where they are read, else by NumPy's comparison of the array.
bool any_compared(const ElementNumbers& numbers, int op) {
    if (const std::optional<std::vector<int>>& values = numbers.values()) {
        return std::ranges::any_of(
            *values, [op](int index) { return op == Py_EQ ? index == -1 : index < -1; });
    }
    return any_of(numbers.array().get(), op, qx::integer(-1).get());
}

// Refuses elements that are not yet added (reported first) or were removed.
void check_membership(const HandleKind& handle, const ElementNumbers& numbers) {
    if (any_compared(numbers, Py_EQ)) {
        raise_not_in_model(handle, "has not yet been added to the model");
    }
    if (any_compared(numbers, Py_LT)) raise_not_in_model(handle, "was removed from the model");
}

// The element indexes of one list call, in row-major order of the handle, its elements all in
// its model.
ElementNumbers call_indexes(const HandleKind& handle, PyObject* self) {
    ElementNumbers numbers(
        self, {handle.name, handle.array, handle.element, handle.index, "constraints"});
    if (handle.checks_membership) check_membership(handle, numbers);
    return numbers;
}

// An int32 array shaped like `array`, filled in row-major order.
Ref int32_array_like(PyObject* array, const ElementIndexes& indexes) {
    Ref result = np_call(names.empty_like, array, np_attr(names.int32).get());
    qx::Int32View cells(result.get(), qx::Writable(indexes.dims));
    cells.fill([&](Py_ssize_t k) { return indexes.values[k]; });
    return result;
}

// An empty handle has no model to ask; any other handle goes to the library, which also
// answers for a handle without a model.
bool is_empty_without_model(const HandleKind& handle, PyObject* self) {
    return qx::getattr(self, names.cmodel).get() == Py_None &&
           size_of(array_of(handle, self).get()) == 0;
}

// The library's description of an attribute of the handle's kind of element; attributes of
// other objects are absent for the handle.
AttrInfo attribute_of(const HandleKind& handle, PyObject* self, PyObject* attrname,
                      const char* wrong_class) {
    std::vector<Ref> info =
        qx::unpack(qx::call(global(names.getattrinfo).get(), self, attrname).get(), 3);
    if (!equals_int(info[1].get(), handle.typeenum)) {
        qx::raisef(PyExc_AttributeError, "%s%S'", wrong_class, attrname);
    }
    return {info[0], info[1], info[2], qx::attrtype::type_code_of(info[0].get())};
}

bool holds_only_floats(PyObject* values) {
    if (!PyList_CheckExact(values)) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values); ++i) {
        if (!PyFloat_CheckExact(PyList_GET_ITEM(values, i))) return false;
    }
    return true;
}

// The values of a list read as an array of the handle's shape. Doubles, which the read gives
// as floats, go straight into a new float64 array; other values go through NumPy's conversion.
// Reading the shape may run code that changes the list, so each item is tested again as it is
// read, and the first that is no float sends the whole list through the conversion.
Ref result_array(PyObject* self, PyObject* values, PyObject* dtype) {
    Ref float64 = np_attr(names.float64);
    auto converted = [&] { return shaped_like(self, np_call(names.array, values, dtype).get()); };
    if (dtype != float64.get() || !holds_only_floats(values)) return converted();
    Ref shape = numpy_shape_of(self);
    Ref result = np_call(names.empty, shape.get(), float64.get());
    qx::Float64View cells(result.get(), qx::Writable::shape(shape.get()));
    if (cells.size() != PyList_GET_SIZE(values)) return converted();
    for (Py_ssize_t i = 0, n = cells.size(); i < n; ++i) {
        PyObject* item = PyList_GET_ITEM(values, i);
        if (!PyFloat_CheckExact(item)) return converted();
        cells.set(i, PyFloat_AS_DOUBLE(item));
    }
    return result;
}

// A one-item iterable stands for every constraint as the iterable repeated.
constexpr ValueForms constraint_values = {.repeat_iterable = true, .repeat_text_by_size = true};

// A piece of a message that is joined by `+`: a str, else the TypeError of that `+`.
PyObject* text_piece(PyObject* piece) {
    if (!PyUnicode_Check(piece)) {
        qx::raisef(PyExc_TypeError, "can only concatenate str (not \"%.200s\") to str",
                   Py_TYPE(piece)->tp_name);
    }
    return piece;
}

}  // namespace

Ref init(const HandleKind& handle, const Args& a) {
    PyObject *self = a[0], *array = a[1];
    if (qx::assertions_enabled() && !qx::kind::ndarray(array)) {
        PyErr_SetNone(PyExc_AssertionError);
        qx::fail();
    }
    Ref cmodel = qx::none();
    if (size_of(array) > 0) {
        Ref first =
            Ref::own(PyObject_GetItem(qx::getattr(array, names.flat).get(), qx::integer(0).get()));
        cmodel = qx::getattr(first.get(), names.cmodel);
    }
    qx::setattr(self, names.cmodel, cmodel.get());
    qx::setattr(self, names.*handle.array, array);
    return qx::none();
}

Ref dir(const HandleKind&, const Args& a) {
    PyObject* self = a[0];
    Ref attrs = qx::call(global(names.attrlist).get(), qx::getattr(self, names.cmodel).get(),
                         qx::getattr(self, names.typeenum).get());
    return qx::dir_listing(self, attrs.get());
}

// The status shows only for a handle with a model. An index above the model's count awaits
// an update; one equal to the count is not taken for one.
Ref repr(const HandleKind& handle, const Args& a) {
    PyObject* self = a[0];
    Ref shape_text = Ref::own(PyObject_Format(qx::getattr(self, names.shape).get(), nullptr));
    const char* updateinfo = "";
    const char* removeinfo = "";
    if (qx::getattr(self, names.cmodel).get() != Py_None) {
        Ref numelements = handle.count ? qx::call_method(self, names.*handle.count) : Ref();
        Ref idx = qx::call_method(self, names.idxarr);
        Ref pending = qx::integer(-1), removed = qx::integer(-2);
        if (any_of(idx.get(), Py_EQ, pending.get()) ||
            (numelements && any_of(idx.get(), Py_GT, numelements.get()))) {
            updateinfo = " *awaiting model update*";
        }
        if (any_of(idx.get(), Py_LE, removed.get())) removeinfo = " (some removed)";
    }
    return Ref::own(PyUnicode_FromFormat("<%U %U%s%s>", names.*handle.name, shape_text.get(),
                                         updateinfo, removeinfo));
}

// Always a handle of the module's class, a single element too.
Ref getitem(const HandleKind& handle, const Args& a) {
    Ref subarray = Ref::own(PyObject_GetItem(array_of(handle, a[0]).get(), a[1]));
    if (qx::kind::of_global(subarray.get(), names.*handle.element)) {
        subarray = np_call(names.array, subarray.get());
    }
    return qx::call(global(names.*handle.name).get(), subarray.get());
}

// Names that begin with an underscore are the object's own; every other name is a solver
// attribute. The empty name has no first character to test, and a name called directly may be
// any sequence whose first item is "_". NumPy asks every handle it meets for its array
// protocols: that refusal goes without a throw.
Ref route_getattr(const HandleKind&, const Args& a) {
    PyObject *self = a[0], *name = a[1];
    if (qx::is_private_name_by_index(name)) {
        Ref cls_name = qx::getattr(qx::getattr(self, names.class_).get(), names.name);
        return qx::refused(PyExc_AttributeError, "'quorixpy.%S' object has no attribute '%U'",
                           cls_name.get(), text_piece(name));
    }
    return qx::call_method(self, names.getAttr, name);
}

Ref item(const HandleKind& handle, const Args& a) {
    return qx::call_method(array_of(handle, a[0]).get(), names.item);
}

Ref idxarr(const HandleKind& handle, const Args& a) {
    Ref array = array_of(handle, a[0]);
    return int32_array_like(array.get(), indexes_of(handle, array.get()));
}

// Serves the text form only: the code of the read is not looked at, and a failed read
// leaves the count at 0.
Ref model_count(const HandleKind& handle, const Args& a) {
    Ref cmodel = qx::getattr(a[0], names.cmodel);
    if (cmodel.get() == Py_None) return qx::none();
    auto* model = static_cast<QRXmodel*>(qx::handle_of(ptr, cmodel.get()));
    int value = 0;
    (void)QRXgetintattr(model, handle.count_attribute, &value);
    return qx::integer(value);
}

Ref tolist(const HandleKind& handle, const Args& a) {
    return qx::call_method(array_of(handle, a[0]).get(), names.tolist);
}

Ref fromlist(const HandleKind& handle, const Args& a) {
    PyObject *cls = a[0], *elements = a[1];
    Ref array = np_call(names.array, elements, qx::text("O").get());
    qx::kind::Held is_element(global(names.*handle.element));
    for_each_element(array.get(), [&](PyObject* element) {
        if (is_element(element)) return;
        Ref shown = Ref::own(PyObject_Format(element, nullptr));
        qx::raisef(PyExc_ValueError, "%s%U' is not valid input", handle.fromlist_message,
                   shown.get());
    });
    return qx::call(cls, array.get());
}

Ref get_attr(const HandleKind& handle, const Args& a) {
    PyObject *self = a[0], *attrname = a[1];
    import_numpy();
    if (is_empty_without_model(handle, self)) {
        return shaped_like(self, np_call(names.array, Ref::own(PyList_New(0)).get()).get());
    }
    AttrInfo info = attribute_of(handle, self, attrname, handle.get_wrong_class);
    Ref dtype = result_dtype(info.code);
    ElementNumbers indexes = call_indexes(handle, self);
    if (indexes.values() && reads_own_list()) {
        return shaped_like(
            self, read_own_list(self, attrname, info, *indexes.values(), dtype.get()).get());
    }
    Ref flatresult = qx::call(global(names.gettypedattrlist).get(), self, attrname, info.type.get(),
                              listed(indexes.array().get()).get());
    return result_array(self, flatresult.get(), dtype.get());
}

Ref set_attr(const HandleKind& handle, const Args& a) {
    PyObject *self = a[0], *attrname = a[1], *value = a[2];
    import_numpy();
    if (is_empty_without_model(handle, self)) return qx::none();
    AttrInfo info = attribute_of(handle, self, attrname, handle.set_wrong_class);
    if (equals_int(info.settable.get(), 0)) {
        qx::raisef(PyExc_AttributeError, "Attribute '%S' cannot be set", attrname);
    }
    Ref flatvalue = values_to_set(self, value, info.code, constraint_values);
    write_attribute_values(self, attrname, info, call_indexes(handle, self), flatvalue.get());
    return qx::none();
}

// A prefetch names no element, so elements of other models do no harm here.
Ref prefetch_attr(const HandleKind&, const Args& a) {
    PyObject *self = a[0], *attrname = a[1];
    if (qx::getattr(self, names.cmodel).get() != Py_None) {
        qx::call(global(names.prefetchattr).get(), self, attrname);
    }
    return qx::none();
}

Ref shape(const HandleKind& handle, const Args& a) {
    return qx::getattr(array_of(handle, a[0]).get(), names.shape);
}

Ref size(const HandleKind& handle, const Args& a) {
    return qx::getattr(array_of(handle, a[0]).get(), names.size);
}

Ref ndim(const HandleKind& handle, const Args& a) {
    return qx::getattr(array_of(handle, a[0]).get(), names.ndim);
}

Ref typename_(const HandleKind& handle, const Args&) {
    return Ref::borrow(names.*handle.name);
}

Ref typeenum(const HandleKind& handle, const Args&) {
    return qx::integer(handle.typeenum);
}

}  // namespace arrayform::constrhandle
