// Module quorixpy._platform: the thin library calls that the Python stand-ins make (handles
// travel as handle capsules, codes come back as ints) and, from control.cpp, the test control
// of the stand-in library.
#include "platform.hpp"

#include <climits>
#include <cstring>

namespace platform {

qx::Ref capsule(void* handle) {
    // PyCapsule_New refuses a null pointer, so a call that made no handle has to be answered with
    // None here. Python may drop the capsule without freeing the handle; only an explicit free
    // call does that.
    if (!handle) return qx::none();
    return qx::Ref::own(PyCapsule_New(handle, nullptr, nullptr));
}

std::optional<std::string> text_arg(PyObject* obj) {
    if (obj == Py_None) return std::nullopt;
    if (PyBytes_Check(obj)) return std::string(PyBytes_AS_STRING(obj), PyBytes_GET_SIZE(obj));
    // Other types are refused rather than passed through str(), so a number such as 5 given as a
    // name raises TypeError.
    if (!PyUnicode_Check(obj)) qx::raise(PyExc_TypeError, "a text must be str, bytes or None");
    Py_ssize_t size = 0;
    // The UTF-8 buffer belongs to the str object, so it is copied before returning. A str with a
    // lone surrogate has no UTF-8 form: the call returns null and its pending exception goes on to
    // the caller.
    const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size);
    if (!utf8) qx::fail();
    return std::string(utf8, size);
}

int int_arg(PyObject* obj) {
    long value = PyLong_AsLong(obj);
    // -1 is both a valid value and the error mark of PyLong_AsLong, so only a pending exception
    // tells them apart.
    if (value == -1) qx::check_no_error();
    // Where long has 64 bits, 2147483648 converts without error above and must be stopped here, or
    // the cast would change its value.
    if (value < INT_MIN || value > INT_MAX) qx::raise(PyExc_OverflowError, "not a 32-bit int");
    return static_cast<int>(value);
}

double real_arg(PyObject* obj) {
    double value = PyFloat_AsDouble(obj);
    // As in int_arg, -1.0 counts as a failure only when an exception is pending.
    if (value == -1.0) qx::check_no_error();
    return value;
}

char char_arg(PyObject* obj) {
    // The limit is on the code point, not on the UTF-8 length: U+00E9 gives the single byte 0xE9,
    // although its UTF-8 form has two bytes.
    if (PyUnicode_Check(obj) && PyUnicode_GetLength(obj) == 1 && PyUnicode_ReadChar(obj, 0) < 256) {
        return static_cast<char>(PyUnicode_ReadChar(obj, 0));
    }
    if (PyBytes_Check(obj) && PyBytes_GET_SIZE(obj) == 1) return PyBytes_AS_STRING(obj)[0];
    if (PyLong_Check(obj)) {
        // An int outside 0 to 255 falls through to the ValueError below, while one beyond 32 bits
        // already raises OverflowError in int_arg.
        int code = int_arg(obj);
        if (code >= 0 && code < 256) return static_cast<char>(code);
    }
    qx::raise(PyExc_ValueError, "a character must be one str character or byte below 256");
}

namespace {
// Converts the items of a tuple copy: an item's conversion may change the sequence itself.
template <class T, class Convert>
std::vector<T> list_of(PyObject* obj, Convert convert) {
    // This step supplies the error message for an object that is not iterable. A list comes back
    // as itself, not as a copy, hence the tuple made next.
    qx::Ref seq = qx::Ref::own(PySequence_Fast(obj, "expected a sequence"));
    qx::Ref items = qx::Ref::own(PySequence_Tuple(seq.get()));
    Py_ssize_t n = PyTuple_GET_SIZE(items.get());
    std::vector<T> out;
    out.reserve(n);
    // The items are borrowed references; the tuple keeps them alive while convert runs, even if
    // the caller's list drops them. An exception from convert discards the partial vector.
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(convert(PyTuple_GET_ITEM(items.get(), i)));
    return out;
}
}  // namespace

std::vector<int> int_list(PyObject* obj) {
    return list_of<int>(obj, int_arg);
}

std::vector<double> real_list(PyObject* obj) {
    return list_of<double>(obj, real_arg);
}

qx::Ref text_object(const std::string& text) {
    PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), text.size(), "strict");
    if (decoded) return qx::Ref::steal(decoded);
    // Only invalid UTF-8 leads to the bytes fallback; another failure, such as lack of memory, is
    // passed on. The handled exception must be cleared before the bytes object is made.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) qx::fail();
    PyErr_Clear();
    return qx::Ref::own(PyBytes_FromStringAndSize(text.data(), text.size()));
}

}  // namespace platform

namespace {

using platform::c_text;
using platform::handle;
using platform::int_arg;
using platform::text_arg;

qx::Ref code_and(int code, qx::Ref value) {
    // PyTuple_Pack takes its own references, so the temporary integer and value may release theirs
    // when this statement ends.
    return qx::Ref::own(PyTuple_Pack(2, qx::integer(code).get(), value.get()));
}

qx::Ref error_text(const char* text) {
    // With "replace", bytes that are not UTF-8 become U+FFFD, so a badly encoded message still
    // arrives as a str instead of hiding the library's error behind a decoding error.
    return qx::Ref::own(PyUnicode_DecodeUTF8(text, std::strlen(text), "replace"));
}

// The code and the capsule of a handle the call made. The handle's owner is the caller of the
// thin call: until the pair is made it is this call's, and a failure to make it frees it.
template <class T, class Free>
qx::Ref code_and_new(int code, T* handle, Free free) {
    try {
        return code_and(code, platform::capsule(handle));
    } catch (...) {
        // The parameter hides the function template platform::handle here. It is null when the
        // library made nothing, and then there is nothing to free.
        if (handle) free(handle);
        throw;
    }
}

qx::Ref loadenv(const qx::Args& a) {
    auto logfilename = text_arg(a[0]);
    // Starting from null makes the result None if the library leaves the pointer unset. A nonzero
    // code does not raise: it is returned beside whatever handle there is, and the Python caller
    // must look at both.
    QRXenv* env = nullptr;
    int code = QRXloadenv(&env, c_text(logfilename));
    return code_and_new(code, env, QRXfreeenv);
}

qx::Ref freeenv(const qx::Args& a) {
    // The capsule still holds the old pointer afterwards, so the caller must not use it again. The
    // same holds for freemodel.
    QRXfreeenv(handle<QRXenv>(a[0]));
    return qx::none();
}

qx::Ref newmodel(const qx::Args& a) {
    auto name = text_arg(a[1]);
    QRXmodel* model = nullptr;
    int code = QRXnewmodel(handle<QRXenv>(a[0]), &model, c_text(name));
    // The lambda drops the code of QRXfreemodel, because at that point an exception is already on
    // its way to the caller.
    return code_and_new(code, model, [](QRXmodel* made) { QRXfreemodel(made); });
}

qx::Ref freemodel(const qx::Args& a) {
    return qx::integer(QRXfreemodel(handle<QRXmodel>(a[0])));
}

qx::Ref updatemodel(const qx::Args& a) {
    return qx::integer(QRXupdatemodel(handle<QRXmodel>(a[0])));
}

qx::Ref addvar(const qx::Args& a) {
    double obj = platform::real_arg(a[1]);
    double lb = platform::real_arg(a[2]);
    double ub = platform::real_arg(a[3]);
    char vtype = platform::char_arg(a[4]);
    // The optional must stay a local: c_text points into it, and the pointer has to last until the
    // library call returns. The other calls keep their texts the same way.
    auto name = text_arg(a[5]);
    return qx::integer(QRXaddvar(handle<QRXmodel>(a[0]), obj, lb, ub, vtype, c_text(name)));
}

qx::Ref addconstr(const qx::Args& a) {
    std::vector<int> ind = platform::int_list(a[1]);
    std::vector<double> val = platform::real_list(a[2]);
    // The library gets one count for both arrays, so unequal lengths would make it read past the
    // shorter one.
    if (ind.size() != val.size()) qx::raise(PyExc_ValueError, "ind and val differ in length");
    char sense = platform::char_arg(a[3]);
    double rhs = platform::real_arg(a[4]);
    auto name = text_arg(a[5]);
    return qx::integer(QRXaddconstr(handle<QRXmodel>(a[0]), static_cast<int>(ind.size()),
                                    ind.data(), val.data(), sense, rhs, c_text(name)));
}

// A one-dimensional C-contiguous buffer of items of one struct-module code and size.
template <class T>
class Items {
  public:
    Items(PyObject* obj, char code, const char* what) {
        // The request makes the exporter refuse a strided array such as x[::2], so data() can be
        // read as a plain C array. A null format means unsigned bytes by the buffer protocol.
        qx::check(PyObject_GetBuffer(obj, &view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT));
        const char* format = view_.format ? view_.format : "B";
        // A prefix that means native byte order is skipped: on a little-endian machine "<i" is
        // compared as "i", while ">i" keeps its prefix and is refused below.
        if (*format == '@' || *format == '=' || *format == (PY_LITTLE_ENDIAN ? '<' : '>')) ++format;
        // An empty format already fails on format[0], so format[1] is read only after a matching
        // code; there it must be the terminator, which refuses "ii".
        if (view_.ndim != 1 || view_.itemsize != sizeof(T) || format[0] != code || format[1]) {
            // A constructor that throws does not run the destructor, so the buffer is released by
            // hand before raising.
            PyBuffer_Release(&view_);
            qx::raisef(PyExc_ValueError, "%s must be a one-dimensional array of %c", what, code);
        }
    }
    // A copy would release the same buffer a second time.
    Items(const Items&) = delete;
    Items& operator=(const Items&) = delete;
    ~Items() { PyBuffer_Release(&view_); }
    const T* data() const { return static_cast<const T*>(view_.buf); }
    int count() const { return int_count(view_.shape[0]); }

  private:
    static int int_count(Py_ssize_t n) {
        if (n > INT_MAX) qx::raise(PyExc_OverflowError, "more items than a 32-bit count");
        return static_cast<int>(n);
    }
    Py_buffer view_{};
};

// Names for the library: one text or None per row, kept while the call runs.
struct RowNames {
    explicit RowNames(PyObject* obj) {
        // None leaves given false, so data() returns null and the row count check in addconstrs is
        // skipped. An empty sequence sets given and so fits only zero rows.
        if (obj == Py_None) return;
        qx::Ref seq = qx::Ref::own(PySequence_Fast(obj, "names must be a sequence"));
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
            texts.push_back(text_arg(PySequence_Fast_GET_ITEM(seq.get(), i)));
        }
        // The pointers are taken in a second loop, once texts has stopped growing: a reallocation
        // moves the strings, and short ones keep their characters inside the moved object. For the
        // same reason texts must not change afterwards.
        for (const auto& text : texts) pointers.push_back(c_text(text));
        given = true;
    }
    const char** data() { return given ? pointers.data() : nullptr; }
    std::vector<std::optional<std::string>> texts;
    std::vector<const char*> pointers;
    bool given = false;
};

qx::Ref addconstrs(const qx::Args& a) {
    Items<int> cbeg(a[1], 'i', "cbeg"), cind(a[2], 'i', "cind");
    Items<double> cval(a[3], 'd', "cval"), rhs(a[5], 'd', "rhs");
    auto sense = text_arg(a[4]);
    RowNames names(a[6]);
    // Each row has one start in cbeg, so its length is the row count. Rows with columns {0, 1} and
    // {2} come as cbeg [0, 2] and cind [0, 1, 2]: 2 rows and 3 coefficients.
    int rows = cbeg.count();
    // The test of sense for None comes before its size is read, so the order matters. The size
    // counts UTF-8 bytes, which equals the characters only for ASCII senses.
    if (cval.count() != cind.count() || rhs.count() != rows || !sense ||
        sense->size() != size_t(rows) || (names.given && names.pointers.size() != size_t(rows))) {
        qx::raise(PyExc_ValueError, "the arrays of addconstrs differ in length");
    }
    return qx::integer(QRXaddconstrs(handle<QRXmodel>(a[0]), rows, cind.count(), cbeg.data(),
                                     cind.data(), cval.data(), sense->data(), rhs.data(),
                                     names.data()));
}

qx::Ref addqconstr(const qx::Args& a) {
    double rhs = platform::real_arg(a[1]);
    char sense = platform::char_arg(a[2]);
    auto name = text_arg(a[3]);
    return qx::integer(QRXaddqconstr(handle<QRXmodel>(a[0]), rhs, sense, c_text(name)));
}

qx::Ref addgenconstr(const qx::Args& a) {
    int type = int_arg(a[1]);
    auto name = text_arg(a[2]);
    return qx::integer(QRXaddgenconstr(handle<QRXmodel>(a[0]), type, c_text(name)));
}

// The library function is a template argument, so each instance is a plain function of the form
// the table needs, and one body serves the four delete calls.
template <int (*Remove)(QRXmodel*, int, const int*)>
qx::Ref remove(const qx::Args& a) {
    std::vector<int> ind = platform::int_list(a[1]);
    return qx::integer(Remove(handle<QRXmodel>(a[0]), static_cast<int>(ind.size()), ind.data()));
}

qx::Ref getintattr(const qx::Args& a) {
    auto name = text_arg(a[1]);
    // If the library writes nothing, 0 is returned, so the value means something only together
    // with a code that reports success.
    int value = 0;
    int code = QRXgetintattr(handle<QRXmodel>(a[0]), c_text(name), &value);
    return code_and(code, qx::integer(value));
}

qx::Ref geterrormsg(const qx::Args& a) {
    // The message is copied into a new str, so the result does not depend on the library's buffer
    // after this call.
    return error_text(QRXgeterrormsg(handle<QRXenv>(a[0])));
}

qx::Ref getmerrormsg(const qx::Args& a) {
    return error_text(QRXgetmerrormsg(handle<QRXmodel>(a[0])));
}

using qx::Kind;
// The functions read their arguments by position in the signature text: in addconstrs, sense is
// a[4] and rhs a[5]. Reordering a signature means changing the indices too. An omitted name
// arrives as None and reaches the library as null.
const qx::Member thin_calls[] = {
    {"loadenv", Kind::function, "(logfilename=None)", loadenv,
     "QRXloadenv: (code, environment capsule or None)."},
    {"freeenv", Kind::function, "(env)", freeenv, "QRXfreeenv."},
    {"newmodel", Kind::function, "(env, name=None)", newmodel,
     "QRXnewmodel: (code, model capsule or None)."},
    {"freemodel", Kind::function, "(model)", freemodel, "QRXfreemodel: the code."},
    {"updatemodel", Kind::function, "(model)", updatemodel, "QRXupdatemodel: the code."},
    {"addvar", Kind::function, "(model, obj, lb, ub, vtype, name=None)", addvar,
     "QRXaddvar: the code."},
    {"addconstr", Kind::function, "(model, ind, val, sense, rhs, name=None)", addconstr,
     "QRXaddconstr with the column indices and coefficients given: the code."},
    {"addconstrs", Kind::function, "(model, cbeg, cind, cval, sense, rhs, names=None)", addconstrs,
     "QRXaddconstrs with rows given as int32 row starts and column indices, float64 "
     "coefficients and right-hand sides, one sense character a row and optional names: the code."},
    {"addqconstr", Kind::function, "(model, rhs, sense, name=None)", addqconstr,
     "QRXaddqconstr: the code."},
    {"addgenconstr", Kind::function, "(model, type, name=None)", addgenconstr,
     "QRXaddgenconstr: the code."},
    {"delvars", Kind::function, "(model, ind)", remove<QRXdelvars>, "QRXdelvars: the code."},
    {"delconstrs", Kind::function, "(model, ind)", remove<QRXdelconstrs>,
     "QRXdelconstrs: the code."},
    {"delqconstrs", Kind::function, "(model, ind)", remove<QRXdelqconstrs>,
     "QRXdelqconstrs: the code."},
    {"delgenconstrs", Kind::function, "(model, ind)", remove<QRXdelgenconstrs>,
     "QRXdelgenconstrs: the code."},
    {"getintattr", Kind::function, "(model, attrname)", getintattr,
     "QRXgetintattr: (code, value)."},
    {"geterrormsg", Kind::function, "(env)", geterrormsg, "QRXgeterrormsg, decoded."},
    {"getmerrormsg", Kind::function, "(model)", getmerrormsg, "QRXgetmerrormsg, decoded."},
};

void body(qx::Module& module) {
    for (const qx::Member& m : thin_calls) module.add_function(m);
    platform::add_control(module);
    platform::add_binding_probes(module);
    platform::add_view_probes(module);
}

qx::ModuleFrame frame("_platform", {}, {}, body);

}  // namespace

// Python looks for PyInit_ followed by the module name; as that name starts with an underscore,
// two stand in a row here.
PyMODINIT_FUNC PyInit__platform() {
    return frame.init();
}
