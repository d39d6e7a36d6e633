// The list calls behind getAttr and setAttr of the matrix handles. While `_gettypedattrlist`
// and `_settypedattrlist` are still the functions bound at load, integer and double lists are
// read and written here, as those functions do it: the same library call, with the names,
// constants and error texts of `_propaccess`, but with the element numbers going straight into
// the library's index buffer and the values between its buffer and NumPy arrays, without a
// Python object per element. Other types, and a replaced function, get the lists.
#include "operands.hpp"

#include "buffer.hpp"
#include "package.hpp"

#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "quorix130.h"

namespace arrayform {
namespace {

using qx::Ref;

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

template <class T>
using ListRead = int (*)(QRXmodel*, const char*, int, const int*, T*);
template <class T>
using ListWrite = int (*)(QRXmodel*, const char*, int, const int*, const T*);

template <class T>
std::vector<T> read_list(PyObject* obj, PyObject* attrname, const std::vector<int>& indexes,
                         ListRead<T> read) {
    LibraryName name(attrname);
    int n = list_length(indexes);
    std::vector<T> values(indexes.size());
    int code = read(model_of(obj), name.text(), n, indexes.data(), values.data());
    if (code != 0) {
        qx::raise_quorix_error(propaccess_global(names.QuorixError).get(), qx::integer(code).get(),
                               obj);
    }
    return values;
}

// The values are made ready for the library (`prepare`) once the name and the count have
// passed, as the list write converts them.
template <class T, class Prepare>
void write_list(PyObject* obj, PyObject* attrname, const std::vector<int>& indexes,
                std::vector<T>& values, ListWrite<T> write, Prepare prepare) {
    LibraryName name(attrname);
    int n = list_length(indexes);
    prepare(values);
    if (write(model_of(obj), name.text(), n, indexes.data(), values.data()) != 0) {
        Ref text = qx::call(propaccess_global(names.geterrormsg).get(), obj);
        qx::raise(PyExc_AttributeError, text.get());
    }
}

// Doubles as a list read gives them: the undefined value passes, the library's bounds
// become infinities.
void map_read_doubles(std::vector<double>& values) {
    double infinity = qrx_constant(names.INFINITY_);
    double undefined = qrx_constant(names.UNDEFINED);
    for (double& d : values) {
        if (d == undefined) continue;
        if (d >= infinity)
            d = inf;
        else if (d <= -infinity)
            d = -inf;
    }
}

// Doubles as a list write takes them: infinities become the library's bounds.
void map_written_doubles(std::vector<double>& values) {
    for (double& d : values) {
        if (std::isinf(d)) {
            d = d > 0 ? qrx_constant(names.INFINITY_) : -qrx_constant(names.INFINITY_);
        }
    }
}

void as_they_are(std::vector<int>&) {}

template <class T>
Ref array_of(const std::vector<T>& values, PyObject* dtype) {
    auto count = static_cast<Py_ssize_t>(values.size());
    Ref result = np_call(names.empty, qx::integer(count).get(), dtype);
    qx::NumberView<T> cells(result.get(), qx::Writable(count));
    cells.fill([&](Py_ssize_t i) { return values[i]; });
    return result;
}

// The values of an exact ndarray of plain numbers as doubles, in row-major order; none for
// other arrays (complex, objects, ...), whose items take the usual conversion.
std::optional<std::vector<double>> doubles_of(PyObject* array) {
    if (!has_dtype_kind(array, "biuf")) return std::nullopt;
    Ref converted = qx::call_method(array, names.astype, np_attr(names.float64).get());
    qx::Float64View cells(converted.get());
    std::vector<double> values(static_cast<size_t>(cells.size()));
    cells.for_each([&](Py_ssize_t i, double d) { values[i] = d; });
    return values;
}

// The values of an exact integer ndarray as int32, in row-major order; none when any does not
// fit 32 bits, so that the items meet the usual conversion error.
std::optional<std::vector<int>> ints_of(PyObject* array) {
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

// The type code's first match in the order the list functions test them.
int type_code_of(PyObject* attrtype) {
    for (int code = QRX_ATTRTYPE_CHAR; code <= QRX_ATTRTYPE_STRING; ++code) {
        if (equals_int(attrtype, code)) return code;
    }
    return -1;
}

}  // namespace

Ref result_dtype(PyObject* attrtype) {
    if (equals_int(attrtype, 0)) return qx::text("U1");
    if (equals_int(attrtype, 1)) return np_attr(names.int32);
    if (equals_int(attrtype, 2)) return np_attr(names.float64);
    if (equals_int(attrtype, 3)) return qx::text("object");
    return qx::none();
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

Ref read_own_list(PyObject* self, PyObject* attrname, PyObject* attrtype,
                  const std::vector<int>& indexes, PyObject* dtype) {
    switch (type_code_of(attrtype)) {
        case QRX_ATTRTYPE_INT:
            return array_of(read_list<int>(self, attrname, indexes, QRXgetintattrlist), dtype);
        case QRX_ATTRTYPE_DOUBLE: {
            auto values = read_list<double>(self, attrname, indexes, QRXgetdblattrlist);
            map_read_doubles(values);
            return array_of(values, dtype);
        }
        default: {
            Ref flatresult =
                qx::call(bound_gettypedattrlist, self, attrname, attrtype, int_list(indexes).get());
            return np_call(names.array, flatresult.get(), dtype);
        }
    }
}

std::optional<std::vector<int>> index_values(PyObject* idxarr) {
    if (!is_exact_ndarray(idxarr) || !has_dtype_kind(idxarr, "iu")) return std::nullopt;
    return ints_of(idxarr);
}

void write_own_list(PyObject* self, PyObject* attrname, PyObject* attrtype,
                    const std::vector<int>& indexes, PyObject* flatvalue) {
    if (is_exact_ndarray(flatvalue) && !indexes.empty()) {
        int code = type_code_of(attrtype);
        if (code == QRX_ATTRTYPE_DOUBLE) {
            auto values = doubles_of(flatvalue);
            if (values && values->size() == indexes.size()) {
                return write_list<double>(self, attrname, indexes, *values, QRXsetdblattrlist,
                                          map_written_doubles);
            }
        } else if (code == QRX_ATTRTYPE_INT) {
            auto values = ints_of(flatvalue);
            if (values && values->size() == indexes.size()) {
                return write_list<int>(self, attrname, indexes, *values, QRXsetintattrlist,
                                       as_they_are);
            }
        }
    }
    Ref items = kind::ndarray(flatvalue)
                    ? Ref::own(PySequence_List(qx::getattr(flatvalue, names.flat).get()))
                    : Ref::borrow(flatvalue);
    qx::call(bound_settypedattrlist, self, attrname, attrtype, int_list(indexes).get(),
             items.get());
}

void write_attribute_values(PyObject* self, PyObject* attrname, PyObject* attrtype,
                            PyObject* idxarr, PyObject* flatvalue) {
    std::optional<std::vector<int>> indexes = index_values(idxarr);
    if (indexes && writes_own_list()) {
        write_own_list(self, attrname, attrtype, *indexes, flatvalue);
        return;
    }
    qx::call(global(names.settypedattrlist).get(), self, attrname, attrtype, listed(idxarr).get(),
             listed(flatvalue).get());
}

}  // namespace arrayform
