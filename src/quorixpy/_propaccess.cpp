// Typed access to the solver library's attributes of a model and of its elements, one
// element at a time or as whole lists: information, reads, writes, prefetch and the list of
// attribute names.
#include "attrtypes.hpp"
#include "handles.hpp"
#include "kinds.hpp"
#include "package.hpp"
#include "params.hpp"
#include "propaccess_names.hpp"

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "quorix130.h"

// The fields of the shared kinds this module gives.
struct qx::kind::Scope {
    qx::ModuleFrame& (*frame)();
    PyObject* const* isscalar;
};

namespace {

using propaccess::names;
using qx::attrtype::Row;

constexpr double inf = std::numeric_limits<double>::infinity();

qx::ErrorText env_errormsg;
qx::ErrorText model_errormsg;
qx::Ptr ptr;
qx::ModuleFrame& frame();

// ---- What the objects handed in give

// The model handle behind `obj._cmodel`, read afresh for every library call.
QRXmodel* model_of(PyObject* obj) {
    qx::Ref cmodel = qx::getattr(obj, names.cmodel);
    return static_cast<QRXmodel*>(qx::handle_of(ptr, cmodel.get()));
}

bool equals(PyObject* left, PyObject* right) {
    return qx::check(PyObject_RichCompareBool(left, right, Py_EQ)) != 0;
}

// A module global (an imported name), looked up now so that a replaced one takes effect.
qx::Ref global(PyObject* name) {
    return frame().global(name);
}

qx::Ref qrx(PyObject* name) {
    return qx::getattr(global(names.QRX).get(), name);
}

double as_double(PyObject* value) {
    double d = PyFloat_AsDouble(value);
    if (d == -1.0) qx::check_no_error();
    return d;
}

double qrx_infinity() {
    return as_double(qrx(names.INFINITY_).get());
}

// ---- Errors

qx::Ref errormsg_of(PyObject* obj) {
    PyObject* found = nullptr;
    if (qx::check(PyObject_GetOptionalAttr(obj, names.cmodel, &found))) {
        qx::Ref cmodel = qx::Ref::steal(found);
        return qx::Ref::own(model_errormsg(qx::handle_of(ptr, cmodel.get())));
    }
    if (qx::check(PyObject_GetOptionalAttr(obj, names.cenv, &found))) {
        qx::Ref cenv = qx::Ref::steal(found);
        return qx::Ref::own(env_errormsg(qx::handle_of(ptr, cenv.get())));
    }
    return qx::text("");
}

// A failed library call, told by the library's last error text for the object's model.
[[noreturn]] void raise_library_text(PyObject* obj) {
    qx::raise(PyExc_AttributeError, errormsg_of(obj).get());
}

[[noreturn]] void raise_quorix_error(PyObject* code, PyObject* argument) {
    qx::raise_quorix_error(global(names.QuorixError).get(), code, argument);
}

[[noreturn]] void raise_no_attribute(PyObject* obj, PyObject* attrname) {
    qx::Ref type_name = qx::getattr(obj, names.typename_);
    qx::raisef(PyExc_AttributeError, "'quorixpy.%S' object has no attribute '%S'", type_name.get(),
               attrname);
}

[[noreturn]] void raise_element_state(PyObject* obj, const char* state) {
    qx::Ref type_name = qx::getattr(obj, names.typename_);
    qx::Ref message = qx::Ref::own(PyUnicode_FromFormat("%S%s", type_name.get(), state));
    raise_quorix_error(qx::integer(0).get(), message.get());
}

[[noreturn]] void raise_unsupported_type(PyObject* attrname, PyObject* type, const char* access) {
    qx::raisef(PyExc_AttributeError, "Attribute '%S' of type code %S has no %s access", attrname,
               type, access);
}

[[noreturn]] void raise_unsupported_type(PyObject* attrname, int type, const char* access) {
    raise_unsupported_type(attrname, qx::integer(type).get(), access);
}

[[noreturn]] void raise_read_failure(PyObject* obj, PyObject* attrname, int code) {
    qx::Ref in_progress = qx::getattr(qrx(names.Error).get(), names.OPTIMIZATION_IN_PROGRESS);
    if (equals(qx::integer(code).get(), in_progress.get())) {
        qx::raisef(PyExc_AttributeError,
                   "Attribute '%S' cannot be queried while optimization is in progress", attrname);
    }
    raise_library_text(obj);
}

// ---- Texts for the library

// The bytes' NUL-terminated text, or null when a NUL inside would cut it short.
const char* whole_text(PyObject* bytes) {
    char* text = nullptr;
    Py_ssize_t size = 0;
    qx::check(PyBytes_AsStringAndSize(bytes, &text, &size));
    return std::memchr(text, '\0', static_cast<size_t>(size)) ? nullptr : text;
}

// An attribute name as the library takes it; the bytes live as long as the name.
class LibraryName {
  public:
    explicit LibraryName(PyObject* attrname)
        : bytes_(qx::call(global(names.stringtobytes).get(), attrname)),
          text_(whole_text(bytes_.get())) {
        if (!text_) {
            qx::raisef(PyExc_ValueError, "attribute name %R contains a NUL character", attrname);
        }
    }
    const char* text() const { return text_; }

  private:
    qx::Ref bytes_;
    const char* text_;
};

const char* value_text(PyObject* bytes, PyObject* attrname) {
    const char* text = whole_text(bytes);
    if (!text) {
        qx::raisef(PyExc_ValueError, "Attribute '%S' takes strings without NUL characters",
                   attrname);
    }
    return text;
}

// A text the library handed out, copied at once; a null text reads as "".
qx::Ref copied_text(const char* text) {
    return text ? qx::Ref::own(PyBytes_FromString(text)) : qx::text("");
}

// A copied text decoded as `_bytestostring` does; the "" of a null text stays as it is.
qx::Ref decoded_text(PyObject* copy, PyObject* bytestostring) {
    if (!PyBytes_CheckExact(copy)) return qx::Ref::borrow(copy);
    return qx::call(bytestostring, copy);
}

// ---- Values

// The library's char holds one byte.
char byte_of(PyObject* attrname, Py_UCS4 code) {
    if (code > 255) {
        qx::raisef(PyExc_ValueError, "Attribute '%S' takes characters of code 0 to 255, not %u",
                   attrname, static_cast<unsigned>(code));
    }
    return static_cast<char>(code);
}

// The char is taken as signed, so a byte of the high half is no character (ValueError).
qx::Ref char_value(char value) {
    return qx::Ref::own(PyUnicode_FromOrdinal(static_cast<signed char>(value)));
}

int int32_of_int(PyObject* value) {
    int result = PyLong_AsInt(value);
    if (result == -1) qx::check_no_error();
    return result;
}

// An index or integer value: through the value's integer conversion (a float is truncated),
// within 32 bits.
int int32_of(PyObject* value) {
    if (PyLong_Check(value)) return int32_of_int(value);
    PyNumberMethods* number = Py_TYPE(value)->tp_as_number;
    if (!number || (!number->nb_int && !number->nb_index)) {
        qx::raisef(PyExc_TypeError, "'%.200s' object cannot be interpreted as an integer",
                   Py_TYPE(value)->tp_name);
    }
    return int32_of_int(qx::Ref::own(PyNumber_Long(value)).get());
}

int int32_of_index(long long index) {
    if (index > INT_MAX) qx::raise(PyExc_OverflowError, "Python int too large to convert to C int");
    return static_cast<int>(index);
}

// A double to write: float infinities become the library's bound, everything else converts
// as float() of a number.
double double_to_write(PyObject* value) {
    if (PyFloat_CheckExact(value)) {
        double d = PyFloat_AS_DOUBLE(value);
        if (!std::isinf(d)) return d;
        return d > 0 ? qrx_infinity() : -qrx_infinity();
    }
    if (PyLong_CheckExact(value)) {
        double d = PyLong_AsDouble(value);
        if (d == -1.0) qx::check_no_error();
        return d;
    }
    if (equals(value, qx::real(inf).get())) return qrx_infinity();
    if (equals(value, qx::real(-inf).get())) return -qrx_infinity();
    return as_double(value);
}

// Doubles the library reads back: its undefined value passes, its bounds become infinities.
class ReadMapping {
  public:
    ReadMapping() : infinity_(qrx_infinity()), undefined_(as_double(qrx(names.UNDEFINED).get())) {}
    qx::Ref operator()(double d) const {
        if (d == undefined_) return qx::real(d);
        if (d >= infinity_) return qx::real(inf);
        if (d <= -infinity_) return qx::real(-inf);
        return qx::real(d);
    }

  private:
    double infinity_;
    double undefined_;
};

// ---- Attribute information

struct AttrInfo {
    int type = 0;
    int attrclass = 0;
    int settable = 0;
};

AttrInfo attr_info(PyObject* obj, PyObject* attrname, const char* name) {
    AttrInfo info;
    if (QRXgetattrinfo(model_of(obj), name, &info.type, &info.attrclass, &info.settable) != 0) {
        raise_no_attribute(obj, attrname);
    }
    return info;
}

bool of_class(PyObject* obj, int attrclass) {
    qx::Ref typeenum = qx::getattr(obj, names.typeenum);
    return equals(qx::integer(attrclass).get(), typeenum.get());
}

// The element's index, once the element is in the model and carries attributes of this class.
long long element_index(PyObject* obj, PyObject* attrname, const AttrInfo& info) {
    qx::Ref cindex = qx::call_method(obj, names.cindex);
    int overflow = 0;
    long long index = PyLong_AsLongLongAndOverflow(cindex.get(), &overflow);
    if (index == -1 && overflow == 0) qx::check_no_error();
    if (overflow != 0) index = overflow > 0 ? LLONG_MAX : LLONG_MIN;
    if (index == -1) raise_element_state(obj, " has not yet been added to the model");
    if (index < -1) raise_element_state(obj, " was removed from the model");
    if (!of_class(obj, info.attrclass)) raise_no_attribute(obj, attrname);
    return index;
}

// ---- Single values, by the C type of the attribute type table's row

qx::Ref single_value(char value) {
    return char_value(value);
}
qx::Ref single_value(int value) {
    return qx::integer(value);
}
qx::Ref single_value(double value) {
    return ReadMapping()(value);
}
qx::Ref single_value(const char* text) {
    return decoded_text(copied_text(text).get(), global(names.bytestostring).get());
}

template <class T, class Call>
qx::Ref read_one(PyObject* obj, PyObject* attrname, Call call) {
    T value{};
    int code = call(&value);
    if (code != 0) raise_read_failure(obj, attrname, code);
    return single_value(value);
}

qx::Ref read_model(PyObject* obj, PyObject* attrname, const char* name, int type) {
    auto unsupported = [&]() -> qx::Ref { raise_unsupported_type(attrname, type, "model-level"); };
    return qx::attrtype::with_row(
        type,
        [&]<class T>(const Row<T>& row) {
            if (!row.get_model) unsupported();
            return read_one<T>(obj, attrname,
                               [&](T* v) { return row.get_model(model_of(obj), name, v); });
        },
        unsupported);
}

qx::Ref read_element(PyObject* obj, PyObject* attrname, const char* name, int type, int index) {
    return qx::attrtype::with_row(
        type,
        [&]<class T>(const Row<T>& row) {
            return read_one<T>(obj, attrname, [&](T* v) {
                return row.get_element(model_of(obj), name, index, v);
            });
        },
        [&]() -> qx::Ref { raise_unsupported_type(attrname, type, "element-level"); });
}

[[noreturn]] void raise_wrong_value(PyObject* attrname, const char* kind) {
    qx::raisef(PyExc_AttributeError, "Attribute '%S' takes %s value", attrname, kind);
}

// A text to write: the bytes of `_stringtobytes`, held until the library has read them.
class TextToSet {
  public:
    TextToSet(PyObject* attrname, PyObject* newval)
        : bytes_(qx::call(global(names.stringtobytes).get(), newval)),
          text_(value_text(bytes_.get(), attrname)) {}
    // What the library's calls take.
    operator const char*() const { return text_; }

  private:
    qx::Ref bytes_;
    const char* text_;
};

// A single value to write, once it passes the check of the attribute's type.
char value_to_set(std::type_identity<char>, PyObject* attrname, PyObject* newval) {
    if (!PyUnicode_Check(newval)) raise_wrong_value(attrname, "character");
    if (PyUnicode_GET_LENGTH(newval) == 0) qx::raise(PyExc_IndexError, "string index out of range");
    return byte_of(attrname, PyUnicode_READ_CHAR(newval, 0));
}
int value_to_set(std::type_identity<int>, PyObject* attrname, PyObject* newval) {
    if (!PyLong_Check(newval)) raise_wrong_value(attrname, "integer");
    return int32_of_int(newval);
}
double value_to_set(std::type_identity<double>, PyObject* attrname, PyObject* newval) {
    if (!qx::kind::scalar(newval)) raise_wrong_value(attrname, "double");
    return double_to_write(newval);
}
TextToSet value_to_set(std::type_identity<const char*>, PyObject* attrname, PyObject* newval) {
    if (!PyUnicode_Check(newval)) raise_wrong_value(attrname, "string");
    return {attrname, newval};
}

int write_model(PyObject* obj, PyObject* attrname, const char* name, int type, PyObject* newval) {
    auto unsupported = [&]() -> int { raise_unsupported_type(attrname, type, "model-level"); };
    return qx::attrtype::with_row(
        type,
        [&]<class T>(const Row<T>& row) {
            if (!row.set_model) unsupported();
            auto value = value_to_set(std::type_identity<T>{}, attrname, newval);
            return row.set_model(model_of(obj), name, value);
        },
        unsupported);
}

int write_element(PyObject* obj, PyObject* attrname, const char* name, int type, long long index,
                  PyObject* newval) {
    return qx::attrtype::with_row(
        type,
        [&]<class T>(const Row<T>& row) {
            auto value = value_to_set(std::type_identity<T>{}, attrname, newval);
            return row.set_element(model_of(obj), name, int32_of_index(index), value);
        },
        [&]() -> int { raise_unsupported_type(attrname, type, "element-level"); });
}

// ---- Lists

// The count the library takes, checked before anything is allocated.
int list_length(PyObject* seq) {
    Py_ssize_t length = PyObject_Length(seq);
    if (length < 0) qx::fail();
    if (length > INT_MAX) {
        qx::raisef(PyExc_OverflowError,
                   "a list of %zd elements is longer than the solver library takes (at most %d)",
                   length, INT_MAX);
    }
    return static_cast<int>(length);
}

// Item i of a sequence indexed by position; lists and tuples are read directly, and a list
// that shrank meanwhile raises the IndexError of its own indexing.
qx::Ref item_at(PyObject* seq, Py_ssize_t i) {
    if (PyList_CheckExact(seq) && i < PyList_GET_SIZE(seq)) {
        return qx::Ref::borrow(PyList_GET_ITEM(seq, i));
    }
    if (PyTuple_CheckExact(seq) && i < PyTuple_GET_SIZE(seq)) {
        return qx::Ref::borrow(PyTuple_GET_ITEM(seq, i));
    }
    PySequenceMethods* sequence = Py_TYPE(seq)->tp_as_sequence;
    if (sequence && sequence->sq_item) return qx::Ref::own(PySequence_GetItem(seq, i));
    return qx::Ref::own(PyObject_GetItem(seq, qx::integer(i).get()));
}

// A buffer of `n` library values, one per item of `seq`, converted in one pass.
template <class T, class Convert>
std::unique_ptr<T[]> buffer_of(PyObject* seq, int n, Convert convert) {
    auto buffer = std::make_unique_for_overwrite<T[]>(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) buffer[i] = convert(item_at(seq, i).get());
    return buffer;
}

template <class T, class Convert>
qx::Ref list_of(const T* values, int n, Convert convert) {
    qx::Ref list = qx::Ref::own(PyList_New(n));
    for (int i = 0; i < n; ++i) PyList_SET_ITEM(list.get(), i, convert(values[i]).release());
    return list;
}

// The values of a list read, by the C type of the attribute type table's row. Texts are
// every one copied before any is decoded: `_bytestostring` may reach the library, which may
// then change or free the texts it handed out.
qx::Ref list_values(const char* values, int n) {
    return list_of(values, n, char_value);
}
qx::Ref list_values(const int* values, int n) {
    return list_of(values, n, qx::integer);
}
qx::Ref list_values(const double* values, int n) {
    return list_of(values, n, ReadMapping());
}
qx::Ref list_values(const char* const* texts, int n) {
    qx::Ref list = list_of(texts, n, copied_text);
    qx::Ref bytestostring = global(names.bytestostring);
    for (int i = 0; i < n; ++i) {
        // Held: the decoding may be Python code, which can reach this list.
        qx::Ref copy = qx::Ref::borrow(PyList_GET_ITEM(list.get(), i));
        qx::Ref text = decoded_text(copy.get(), bytestostring.get());
        qx::check(PyList_SetItem(list.get(), i, text.release()));
    }
    return list;
}

template <class T>
std::unique_ptr<T[]> read_list(PyObject* obj, const char* name, int n, const int* indices,
                               qx::attrtype::ListRead<T> read) {
    auto values = std::make_unique_for_overwrite<T[]>(static_cast<size_t>(n));
    int code = read(model_of(obj), name, n, indices, values.get());
    if (code != 0) raise_quorix_error(qx::integer(code).get(), obj);
    return values;
}

template <class T>
void write_list(PyObject* obj, const char* name, int n, const int* indices, const T* values,
                qx::attrtype::ListWrite<T> write) {
    if (write(model_of(obj), name, n, indices, values) != 0) raise_library_text(obj);
}

// One character of a character list: a str or a bytes-like object of length 1.
char char_item(PyObject* attrname, PyObject* item) {
    if (PyUnicode_Check(item)) {
        Py_ssize_t length = PyUnicode_GET_LENGTH(item);
        if (length != 1) {
            qx::raisef(PyExc_ValueError,
                       "Attribute '%S' takes single characters, not a string of length %zd",
                       attrname, length);
        }
        return byte_of(attrname, PyUnicode_READ_CHAR(item, 0));
    }
    if (PyBytes_Check(item) || PyByteArray_Check(item)) {
        Py_ssize_t length =
            PyBytes_Check(item) ? PyBytes_GET_SIZE(item) : PyByteArray_GET_SIZE(item);
        if (length == 1) {
            return PyBytes_Check(item) ? PyBytes_AS_STRING(item)[0]
                                       : PyByteArray_AS_STRING(item)[0];
        }
        qx::raisef(PyExc_TypeError,
                   "Attribute '%S' takes single characters, not a %.200s object of length %zd",
                   attrname, Py_TYPE(item)->tp_name, length);
    }
    qx::raisef(PyExc_TypeError, "Attribute '%S' takes single characters, not '%.200s'", attrname,
               Py_TYPE(item)->tp_name);
}

// The texts of a string-list write: `_stringtobytes` of every item of the iterable, kept
// alive until the library has read them, and the first `n` of them as library texts.
class TextList {
  public:
    TextList(PyObject* attrname, PyObject* newval, int n)
        : bytes_(qx::Ref::own(PyList_New(0))),
          texts_(std::make_unique_for_overwrite<const char*[]>(static_cast<size_t>(n))) {
        qx::Ref function = global(names.stringtobytes);
        qx::Ref items = qx::Ref::own(PyObject_GetIter(newval));
        while (qx::Ref item = qx::Ref::steal(PyIter_Next(items.get()))) {
            qx::check(PyList_Append(bytes_.get(), qx::call(function.get(), item.get()).get()));
        }
        qx::check_no_error();
        for (int i = 0; i < n; ++i) {
            if (i >= PyList_GET_SIZE(bytes_.get())) {
                qx::raise(PyExc_IndexError, "list index out of range");
            }
            texts_[i] = value_text(PyList_GET_ITEM(bytes_.get(), i), attrname);
        }
    }
    const char* const* get() const { return texts_.get(); }

  private:
    qx::Ref bytes_;
    std::unique_ptr<const char*[]> texts_;
};

// The values of a list write, by the C type of the attribute type table's row, each item
// converted as the type takes it.
std::unique_ptr<char[]> items_to_set(std::type_identity<char>, PyObject* attrname, PyObject* newval,
                                     int n) {
    return buffer_of<char>(newval, n, [&](PyObject* v) { return char_item(attrname, v); });
}
std::unique_ptr<int[]> items_to_set(std::type_identity<int>, PyObject*, PyObject* newval, int n) {
    return buffer_of<int>(newval, n, int32_of);
}
std::unique_ptr<double[]> items_to_set(std::type_identity<double>, PyObject*, PyObject* newval,
                                       int n) {
    return buffer_of<double>(newval, n, double_to_write);
}
TextList items_to_set(std::type_identity<const char*>, PyObject* attrname, PyObject* newval,
                      int n) {
    return {attrname, newval, n};
}

// ---- Module functions

qx::Ref geterrormsg(const qx::Args& a) {
    return errormsg_of(a[0]);
}

qx::Ref getattrinfo(const qx::Args& a) {
    PyObject *obj = a[0], *attrname = a[1];
    LibraryName name(attrname);
    AttrInfo info = attr_info(obj, attrname, name.text());
    return qx::Ref::own(Py_BuildValue("(iii)", info.type, info.attrclass, info.settable));
}

// The parameters of the reads and prefetches of one attribute.
#define ATTR_PARAMS(X) X(obj) X(attrname) X(is_model, "False")
QX_PARAMS_STRUCT(AttrArguments, ATTR_PARAMS);

qx::Ref getattr_(const qx::Args& a) {
    const AttrArguments p(a);
    PyObject *obj = p.obj, *attrname = p.attrname;
    LibraryName name(attrname);
    AttrInfo info = attr_info(obj, attrname, name.text());
    if (qx::is_true(p.is_model)) return read_model(obj, attrname, name.text(), info.type);
    long long index = element_index(obj, attrname, info);
    return read_element(obj, attrname, name.text(), info.type, int32_of_index(index));
}

#define GETTYPEDATTRLIST_PARAMS(X) X(obj) X(attrname) X(attrtype) X(inputlist)
QX_PARAMS_STRUCT(GetTypedAttrListArguments, GETTYPEDATTRLIST_PARAMS);

qx::Ref gettypedattrlist(const qx::Args& a) {
    const GetTypedAttrListArguments p(a);
    PyObject *obj = p.obj, *attrname = p.attrname, *attrtype = p.attrtype, *inputlist = p.inputlist;
    LibraryName name(attrname);
    int n = list_length(inputlist);
    auto indices = buffer_of<int>(inputlist, n, int32_of);
    const char* text = name.text();
    return qx::attrtype::with_row(
        qx::attrtype::type_code_of(attrtype),
        [&]<class T>(const Row<T>& row) {
            auto values = read_list<T>(obj, text, n, indices.get(), row.get_list);
            return list_values(values.get(), n);
        },
        [&]() -> qx::Ref { raise_unsupported_type(attrname, attrtype, "list"); });
}

#define SETATTR_PARAMS(X) X(obj) X(attrname) X(newval) X(is_model, "False")
QX_PARAMS_STRUCT(SetAttrArguments, SETATTR_PARAMS);

qx::Ref setattr_(const qx::Args& a) {
    const SetAttrArguments p(a);
    PyObject *obj = p.obj, *attrname = p.attrname, *newval = p.newval;
    LibraryName name(attrname);
    AttrInfo info = attr_info(obj, attrname, name.text());
    int code = 0;
    if (qx::is_true(p.is_model)) {
        code = write_model(obj, attrname, name.text(), info.type, newval);
    } else {
        long long index = element_index(obj, attrname, info);
        if (info.settable == 0) {
            qx::raisef(PyExc_AttributeError, "Attribute '%S' cannot be set", attrname);
        }
        code = write_element(obj, attrname, name.text(), info.type, index, newval);
    }
    if (code != 0) raise_library_text(obj);
    return qx::none();
}

#define SETTYPEDATTRLIST_PARAMS(X) X(obj) X(attrname) X(attrtype) X(indlist) X(newval)
QX_PARAMS_STRUCT(SetTypedAttrListArguments, SETTYPEDATTRLIST_PARAMS);

qx::Ref settypedattrlist(const qx::Args& a) {
    const SetTypedAttrListArguments p(a);
    PyObject *obj = p.obj, *attrname = p.attrname, *attrtype = p.attrtype, *indlist = p.indlist,
             *newval = p.newval;
    LibraryName name(attrname);
    int n = list_length(indlist);
    auto indices = buffer_of<int>(indlist, n, int32_of);
    const char* text = name.text();
    return qx::attrtype::with_row(
        qx::attrtype::type_code_of(attrtype),
        [&]<class T>(const Row<T>& row) {
            auto values = items_to_set(std::type_identity<T>{}, attrname, newval, n);
            write_list<T>(obj, text, n, indices.get(), values.get(), row.set_list);
            return qx::none();
        },
        [&]() -> qx::Ref { raise_unsupported_type(attrname, attrtype, "list"); });
}

qx::Ref prefetchattr(const qx::Args& a) {
    const AttrArguments p(a);
    PyObject *obj = p.obj, *attrname = p.attrname;
    LibraryName name(attrname);
    AttrInfo info = attr_info(obj, attrname, name.text());
    if (!qx::is_true(p.is_model) && !of_class(obj, info.attrclass))
        raise_no_attribute(obj, attrname);
    if (QRXprefetchattr(model_of(obj), name.text()) != 0) raise_library_text(obj);
    return qx::none();
}

// An attribute as the library describes it: its name, copied, and its object class when the
// library tells it.
struct LibraryAttribute {
    qx::Ref name;
    std::optional<int> attrclass;
};

// Every attribute that the library names, asked about in one walk in which no Python code runs
// (the decoding and the comparison with the caller's class come after it): Python code may
// free the model, whose handle the capsule still gives.
std::vector<LibraryAttribute> library_attributes(PyObject* cmodel) {
    auto* model = static_cast<QRXmodel*>(qx::handle_of(ptr, cmodel));
    std::vector<LibraryAttribute> attributes;
    int count = QRXgetnumattributes(model);
    for (int i = 0; i < count; ++i) {
        const char* found = nullptr;
        if (QRXgetattrname(model, i, &found) != 0 || !found) continue;
        LibraryAttribute& attribute =
            attributes.emplace_back(qx::Ref::own(PyBytes_FromString(found)));
        int attrclass = 0;
        const char* name = PyBytes_AS_STRING(attribute.name.get());
        if (QRXgetattrinfo(model, name, nullptr, &attrclass, nullptr) == 0) {
            attribute.attrclass = attrclass;
        }
    }
    return attributes;
}

// Names that the library does not deliver, or whose class it does not tell, are left out.
qx::Ref attrlist(const qx::Args& a) {
    PyObject *cmodel = a[0], *type = a[1];
    qx::Ref bytestostring = global(names.bytestostring);
    std::vector<LibraryAttribute> attributes = library_attributes(cmodel);
    qx::Ref result = qx::Ref::own(PyList_New(0));
    for (const LibraryAttribute& attribute : attributes) {
        qx::Ref name = qx::call(bytestostring.get(), attribute.name.get());
        if (attribute.attrclass && equals(qx::integer(*attribute.attrclass).get(), type)) {
            qx::check(PyList_Append(result.get(), name.get()));
        }
    }
    return result;
}

const qx::Member functions[] = {
    {"_geterrormsg", qx::Kind::function, "(obj)", geterrormsg},
    {"_getattrinfo", qx::Kind::function, "(obj, attrname)", getattrinfo},
    {"_getattr", qx::Kind::function, AttrArguments::signature, getattr_},
    {"_gettypedattrlist", qx::Kind::function, GetTypedAttrListArguments::signature,
     gettypedattrlist},
    {"_setattr", qx::Kind::function, SetAttrArguments::signature, setattr_},
    {"_settypedattrlist", qx::Kind::function, SetTypedAttrListArguments::signature,
     settypedattrlist},
    {"_prefetchattr", qx::Kind::function, AttrArguments::signature, prefetchattr},
    {"_attrlist", qx::Kind::function, "(cmodel, type)", attrlist},
};

void body(qx::Module& m) {
    m.import_from("quorixpy._exception", {"QuorixError"});
    m.import_from("quorixpy._qrx", {"QRX"});
    m.import_from("quorixpy._common", {"_bytestostring", "_isscalar", "_stringtobytes"});
    for (const qx::Member& function : functions) m.add_function(function);
}

const qx::NativeImport imports[] = {
    qx::import_env_errormsg(env_errormsg),
    qx::import_model_errormsg(model_errormsg),
    qx::import_ptr(ptr),
};

qx::ModuleFrame& frame() {
    static qx::ModuleFrame instance("_propaccess", names, {}, imports, body);
    return instance;
}

}  // namespace

// What the shared kinds read of this module.
const qx::kind::Scope qx::kind::scope = {.frame = frame, .isscalar = &names.isscalar};

PyMODINIT_FUNC PyInit__propaccess() {
    return frame().init();
}
