// The list calls behind getAttr and setAttr of the matrix handles. While `_gettypedattrlist`
// and `_settypedattrlist` are still the functions bound at load, integer and double lists are
// read and written here, as those functions do it: the same library call, with the names,
// constants and error texts of `_propaccess`, but with the element numbers going straight into
// the library's index buffer and the values between its buffer and NumPy arrays, without a
// Python object per element. Other types, and a replaced function, get the lists.
#include "operands.hpp"

#include "attrtypes.hpp"
#include "buffer.hpp"
#include "fields.hpp"
#include "package.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "quorix130.h"

namespace arrayform {
namespace {

using qx::Ref;
using qx::attrtype::Row;

constexpr double inf = std::numeric_limits<double>::infinity();

// The list functions as the module bound them at load, held for the life of the process.
PyObject* bound_gettypedattrlist = nullptr;
PyObject* bound_settypedattrlist = nullptr;

qx::LazyModule propaccess("quorixpy._propaccess");

// A global of `_propaccess`, looked up at each use as its own functions do.
Ref propaccess_global(PyObject* name) {
    return qx::getattr(propaccess.get().get(), name);
}

Ref int_list(const std::vector<int>& values) {
    Ref list = Ref::own(PyList_New(static_cast<Py_ssize_t>(values.size())));
    for (size_t i = 0; i < values.size(); ++i) {
        PyList_SET_ITEM(list.get(), i, qx::integer(values[i]).release());
    }
    return list;
}

double as_double(PyObject* value) {
    double d = PyFloat_AsDouble(value);
    if (d == -1.0) qx::check_no_error();
    return d;
}

double qrx_constant(PyObject* name) {
    return as_double(qx::getattr(propaccess_global(names.QRX).get(), name).get());
}

// The attribute name as the library takes it; the bytes live as long as the name.
class LibraryName {
  public:
    explicit LibraryName(PyObject* attrname)
        : bytes_(qx::call(propaccess_global(names.stringtobytes).get(), attrname)) {
        Py_ssize_t size = 0;
        qx::check(PyBytes_AsStringAndSize(bytes_.get(), &text_, &size));
        if (std::memchr(text_, '\0', static_cast<size_t>(size))) {
            qx::raisef(PyExc_ValueError, "attribute name %R contains a NUL character", attrname);
        }
    }
    const char* text() const { return text_; }

  private:
    Ref bytes_;
    char* text_ = nullptr;
};

int list_length(const std::vector<int>& indexes) {
    if (indexes.size() > size_t(INT_MAX)) {
        qx::raisef(PyExc_OverflowError,
                   "a list of %zd elements is longer than the solver library takes (at most %d)",
                   static_cast<Py_ssize_t>(indexes.size()), INT_MAX);
    }
    return static_cast<int>(indexes.size());
}

QRXmodel* model_of(PyObject* obj) {
    Ref cmodel = qx::getattr(obj, names.cmodel);
    return static_cast<QRXmodel*>(qx::handle_of(ptr, cmodel.get()));
}

// Numbers as a list read gives them: the undefined double passes, the library's bounds
// become infinities; integers as they are.
void as_read(std::span<double> values) {
    double infinity = qrx_constant(names.INFINITY_);
    double undefined = qrx_constant(names.UNDEFINED);
    // Few lists hold a bound: a pass that runs in vector steps tells, and the rest are left.
    bool bounded = false;
    for (double d : values) bounded |= std::fabs(d) >= infinity;
    if (!bounded) return;
    for (double& d : values) {
        if (d == undefined) continue;
        if (d >= infinity)
            d = inf;
        else if (d <= -infinity)
            d = -inf;
    }
}
void as_read(std::span<int>) {}

// The values of the elements `indexes` names, as a new array of `dtype` (one of C type T),
// which the library fills in place.
template <class T>
Ref read_list(PyObject* obj, PyObject* attrname, const std::vector<int>& indexes,
              qx::attrtype::ListRead<T> read, PyObject* dtype) {
    LibraryName name(attrname);
    int n = list_length(indexes);
    Ref result = np_call(names.empty, qx::integer(n).get(), dtype);
    qx::NumberView<T> cells(result.get(), qx::Writable(n));
    std::span<T> values = cells.writable_items();
    // An array whose items are not one after the other is filled from a copy.
    std::vector<T> copy;
    if (values.size() != indexes.size()) {
        copy.resize(indexes.size());
        values = copy;
    }
    int code = read(model_of(obj), name.text(), n, indexes.data(), values.data());
    if (code != 0) {
        qx::raise_quorix_error(propaccess_global(names.QuorixError).get(), qx::integer(code).get(),
                               obj);
    }
    as_read(values);
    if (!copy.empty()) cells.fill([&](Py_ssize_t i) { return copy[i]; });
    return result;
}

// Numbers as a list write takes them: infinities become the library's bounds; integers as they
// are.
void as_written(std::span<double> values) {
    // Few lists hold an infinity: a pass that runs in vector steps tells.
    bool infinite = false;
    for (double d : values) infinite |= std::isinf(d);
    if (!infinite) return;
    for (double& d : values) {
        if (std::isinf(d)) {
            d = d > 0 ? qrx_constant(names.INFINITY_) : -qrx_constant(names.INFINITY_);
        }
    }
}
void as_written(std::span<int>) {}

// The values are made ready for the library once the name and the count have passed, as the
// list write converts them.
template <class T>
void write_list(PyObject* obj, PyObject* attrname, const std::vector<int>& indexes,
                std::vector<T>& values, qx::attrtype::ListWrite<T> write) {
    LibraryName name(attrname);
    int n = list_length(indexes);
    as_written(values);
    if (write(model_of(obj), name.text(), n, indexes.data(), values.data()) != 0) {
        Ref text = qx::call(propaccess_global(names.geterrormsg).get(), obj);
        qx::raise(PyExc_AttributeError, text.get());
    }
}

template <class T>
Ref array_of(const std::vector<T>& values, PyObject* dtype) {
    auto count = static_cast<Py_ssize_t>(values.size());
    Ref result = np_call(names.empty, qx::integer(count).get(), dtype);
    qx::NumberView<T> cells(result.get(), qx::Writable(count));
    cells.fill([&](Py_ssize_t i) { return values[i]; });
    return result;
}

// The values of an exact ndarray as numbers of the C type T, in row-major order; none for an
// array whose items take the usual conversion instead.
template <class T>
std::optional<std::vector<T>> numbers_of(PyObject* array);

// Doubles of plain numbers; none for other arrays (complex, objects, ...).
template <>
std::optional<std::vector<double>> numbers_of(PyObject* array) {
    if (!has_dtype_kind(array, "biuf")) return std::nullopt;
    Ref converted = qx::call_method(array, names.astype, np_attr(names.float64).get());
    qx::Float64View cells(converted.get());
    std::vector<double> values(static_cast<size_t>(cells.size()));
    cells.for_each([&](Py_ssize_t i, double d) { values[i] = d; });
    return values;
}

// Integers of an integer array; none when any does not fit 32 bits, so that the items meet the
// usual conversion error.
template <>
std::optional<std::vector<int>> numbers_of(PyObject* array) {
    if (!has_dtype_kind(array, "biu")) return std::nullopt;
    Ref wide = qx::call_method(array, names.astype, np_attr(names.int64).get());
    Ref flat = qx::call_method(wide.get(), names.reshape, qx::integer(-1).get());
    qx::IndexView cells(flat.get());
    std::vector<int> values(static_cast<size_t>(cells.size()));
    for (Py_ssize_t i = 0; i < cells.size(); ++i) {
        int64_t v = cells[i];
        if (v < INT_MIN || v > INT_MAX) return std::nullopt;
        values[i] = static_cast<int>(v);
    }
    return values;
}

bool is_exact_ndarray(PyObject* value) {
    return reinterpret_cast<PyObject*>(Py_TYPE(value)) == np_attr(names.ndarray).get();
}

}  // namespace

Ref result_dtype(int code) {
    return qx::attrtype::with_row(
        code,
        [](const auto& row) {
            return row.numpy_type ? qx::getattr(np().get(), row.dtype) : qx::text(row.dtype);
        },
        [] { return qx::none(); });
}

// The shape is read last: a failing `shape` property falls back to `__getattr__`, that is to
// getAttr("shape"), which must meet the attribute-name check before it reads the shape again.
Ref shaped_like(PyObject* self, PyObject* values) {
    return qx::call_method(values, names.reshape, numpy_shape_of(self).get());
}

void bind_attribute_lists() {
    bound_gettypedattrlist = global(names.gettypedattrlist).release();
    bound_settypedattrlist = global(names.settypedattrlist).release();
}

bool reads_own_list() {
    return global(names.gettypedattrlist).get() == bound_gettypedattrlist;
}

bool writes_own_list() {
    return global(names.settypedattrlist).get() == bound_settypedattrlist;
}

Ref read_own_list(PyObject* self, PyObject* attrname, const AttrInfo& info,
                  const std::vector<int>& indexes, PyObject* dtype) {
    auto listed_read = [&] {
        Ref flatresult = qx::call(bound_gettypedattrlist, self, attrname, info.type.get(),
                                  int_list(indexes).get());
        return np_call(names.array, flatresult.get(), dtype);
    };
    return qx::attrtype::with_row(
        info.code,
        [&]<class T>(const Row<T>& row) {
            if constexpr (qx::attrtype::holds_numbers<T>) {
                return read_list<T>(self, attrname, indexes, row.get_list, dtype);
            } else {
                return listed_read();
            }
        },
        listed_read);
}

std::optional<std::vector<int>> index_values(PyObject* idxarr) {
    if (!is_exact_ndarray(idxarr) || !has_dtype_kind(idxarr, "iu")) return std::nullopt;
    return numbers_of<int>(idxarr);
}

// Numbers of an exact ndarray go to the library by its buffer, one per element; anything else
// goes to the list function as a list.
void write_own_list(PyObject* self, PyObject* attrname, const AttrInfo& info,
                    const std::vector<int>& indexes, PyObject* flatvalue) {
    bool written = is_exact_ndarray(flatvalue) && !indexes.empty() &&
                   qx::attrtype::with_row(
                       info.code,
                       [&]<class T>(const Row<T>& row) {
                           if constexpr (qx::attrtype::holds_numbers<T>) {
                               auto values = numbers_of<T>(flatvalue);
                               if (values && values->size() == indexes.size()) {
                                   write_list<T>(self, attrname, indexes, *values, row.set_list);
                                   return true;
                               }
                           }
                           return false;
                       },
                       [] { return false; });
    if (written) return;
    Ref items = kind::ndarray(flatvalue)
                    ? Ref::own(PySequence_List(qx::getattr(flatvalue, names.flat).get()))
                    : Ref::borrow(flatvalue);
    qx::call(bound_settypedattrlist, self, attrname, info.type.get(), int_list(indexes).get(),
             items.get());
}

void write_attribute_values(PyObject* self, PyObject* attrname, const AttrInfo& info,
                            const ElementNumbers& numbers, PyObject* flatvalue) {
    if (numbers.values() && writes_own_list()) {
        write_own_list(self, attrname, info, *numbers.values(), flatvalue);
        return;
    }
    qx::call(global(names.settypedattrlist).get(), self, attrname, info.type.get(),
             listed(numbers.array().get()).get(), listed(flatvalue).get());
}

// ---- element numbers

namespace {

// The handle classes as the last load made them, each with the `_idxarr` it was made with,
// owned for the life of the process.
struct OwnHandle {
    PyObject* Names::* name;
    PyObject* cls = nullptr;
    PyObject* idxarr = nullptr;
};
std::array<OwnHandle, 4> own_handles{
    {{&Names::MVar}, {&Names::MConstr}, {&Names::MQConstr}, {&Names::MGenConstr}}};

// Whether `self` is an instance of its handle class itself, as the load made it, whose
// `_idxarr` (looked up on self) is the class's own: its numbers are then its elements' indexes,
// which a list call may read itself. A subclass, or a class or object given another
// `_idxarr`, has its `_idxarr()` called.
bool has_own_idxarr(PyObject* self, const HandleElements& handle) {
    const auto* own = std::ranges::find(own_handles, handle.cls, &OwnHandle::name);
    if (own == own_handles.end()) return false;
    if (reinterpret_cast<PyObject*>(Py_TYPE(self)) != own->cls) return false;
    Ref method = qx::getattr(self, names.idxarr);
    return PyMethod_Check(method.get()) && PyMethod_GET_SELF(method.get()) == self &&
           PyMethod_GET_FUNCTION(method.get()) == own->idxarr;
}

// The class the module's namespace holds under `name`, looked up now in that namespace alone:
// none where it holds no class. The builtins behind the namespace may be any mapping, and a
// fast path that a missing class turns off raises no NameError.
Ref module_class(PyObject* name) {
    Ref globals = frame().globals();
    PyObject* value = nullptr;
    qx::check(PyDict_GetItemRef(globals.get(), name, &value));
    Ref cls = Ref::steal(value);
    return cls && PyType_Check(cls.get()) ? cls : Ref();
}

[[noreturn]] void raise_foreign(const HandleElements& handle) {
    Ref code = qx::getattr(global(names.QRX).get(), names.ERROR_INVALID_ARGUMENT);
    Ref message = Ref::own(PyUnicode_FromFormat("Not all %s of the %U belong to its model",
                                                handle.what, names.*handle.cls));
    qx::raise_quorix_error(global(names.QuorixError).get(), code.get(), message.get());
}

// Whether an element's model, the capsule `own`, is the handle's: the same capsule or one of
// the same model.
bool in_model(PyObject* own, PyObject* cmodel, void* model) {
    return own == cmodel || qx::handle_of(ptr, own) == model;
}

Ref objects_of(PyObject* self, const HandleElements& handle) {
    return np_call(names.asarray, qx::getattr(self, names.*handle.array).get(),
                   qx::text("O").get());
}

// The elements of a handle whose numbers are about to go to its model must all belong to that
// model, or their numbers would address other elements of it.
void check_in_model(PyObject* self, const HandleElements& handle) {
    Ref cmodel = qx::getattr(self, names.cmodel);
    void* model = qx::handle_of(ptr, cmodel.get());
    Ref objects = objects_of(self, handle);
    qx::ObjectView elements(objects.get());
    elements.for_each([&](Py_ssize_t, const Ref& element) {
        Ref own = qx::getattr(element.get(), names.cmodel);
        if (!in_model(own.get(), cmodel.get(), model)) raise_foreign(handle);
    });
}

// The number of an exact int that fits 32 bits, read without a call; none for any other
// object.
std::optional<int> plain_index(PyObject* index) {
    if (!PyLong_CheckExact(index)) return std::nullopt;
    auto* integer = reinterpret_cast<PyLongObject*>(index);
    if (!PyUnstable_Long_IsCompact(integer)) return std::nullopt;
    Py_ssize_t value = PyUnstable_Long_CompactValue(integer);
    auto number = static_cast<int32_t>(value);
    if (number != value) return std::nullopt;
    return number;
}

int index_value(PyObject* index) {
    if (std::optional<int> plain = plain_index(index)) return *plain;
    long value = PyLong_AsLong(index);
    qx::check_no_error();
    if (value < INT32_MIN || value > INT32_MAX) {
        qx::raisef(PyExc_OverflowError, "Python integer %ld out of bounds for int32", value);
    }
    return static_cast<int>(value);
}

// What the walk reads of the elements, fields of one class, and the model they must belong to.
struct ElementFields {
    const qx::NativeField& model;  // an object slot
    const qx::NativeField& index;
    PyObject* cmodel;
    void* model_handle;
};

// The element numbers in one walk, each element's model compared (raise_foreign at the first
// of another model) before its index is read. None, with what was read dropped, at the first
// element that is no instance of the fields' class itself, whose model or index is unset, or
// whose index is no exact int of 32 bits: the caller's generic path then decides, with the
// lookups and errors of its own. Only a native getter of the index runs code, the element held.
std::optional<std::vector<int>> numbers_in_one_walk(const qx::ObjectView& elements,
                                                    const ElementFields& fields,
                                                    const HandleElements& handle) {
    std::vector<int> values(static_cast<size_t>(elements.size()));
    // Copies of the walk's own, which no getter's call can reach: kept in registers across it.
    const qx::NativeField model = fields.model;
    const qx::NativeField number = fields.index;
    PyObject* const cmodel = fields.cmodel;
    void* const model_handle = fields.model_handle;
    bool read = true;
    elements.for_each([&](Py_ssize_t i, const Ref& element) {
        if (!read) return;
        PyObject* own = model.holds(element.get()) ? model.slot(element.get()) : nullptr;
        if (own && !in_model(own, cmodel, model_handle)) raise_foreign(handle);
        Ref index = own ? number.get(element.get()) : Ref();
        std::optional<int> value = index ? plain_index(index.get()) : std::nullopt;
        if (value) {
            values[i] = *value;
        } else {
            read = false;
        }
    });
    if (!read) return std::nullopt;
    return values;
}

}  // namespace

int element_index(PyObject* element, PyObject* name) {
    return index_value(qx::getattr(element, name).get());
}

ElementNumbers::ElementNumbers(PyObject* self, const HandleElements& handle) {
    if (has_own_idxarr(self, handle) && read_in_one_walk(self, handle)) return;
    check_in_model(self, handle);
    array_ = qx::call_method(self, names.idxarr);
    values_ = index_values(array_.get());
}

bool ElementNumbers::read_in_one_walk(PyObject* self, const HandleElements& handle) {
    Ref cls = module_class(names.*handle.element);
    if (!cls) return false;
    qx::NativeField model_field(cls, names.cmodel);
    qx::NativeField index_field(cls, names.*handle.index);
    if (!model_field.is_slot() || !index_field.found()) return false;
    Ref cmodel = qx::getattr(self, names.cmodel);
    ElementFields fields{model_field, index_field, cmodel.get(), qx::handle_of(ptr, cmodel.get())};
    Ref objects = objects_of(self, handle);
    values_ = numbers_in_one_walk(qx::ObjectView(objects.get()), fields, handle);
    return values_.has_value();
}

Ref ElementNumbers::array() const {
    if (array_ || !values_) return array_;
    return array_of(*values_, np_attr(names.int32).get());
}

void keep_own_handles() {
    for (OwnHandle& own : own_handles) {
        Ref cls = global(names.*own.name);
        Ref idxarr = qx::getattr(cls.get(), names.idxarr);
        Py_XSETREF(own.cls, cls.release());
        Py_XSETREF(own.idxarr, idxarr.release());
    }
}

}  // namespace arrayform
