// Bulk loading: a whole model, or quadratic objective terms, handed to the solver library in
// one call straight from the caller's typed buffers. Nothing is copied: the validators read
// buffer metadata (and the column starts and lengths), the loaders pass views of the caller's
// memory.
#include "buffer.hpp"
#include "bulkload_names.hpp"
#include "handles.hpp"
#include "package.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "quorix130.h"

namespace {

using bulkload::names;
using qx::Args;
using qx::Ref;

qx::ErrorText env_errormsg;
qx::ErrorText model_errormsg;
qx::WrapPtr wrapptr;
qx::Ptr ptr;
qx::ModuleFrame& frame();

// Keyword names of the calls made from here: made at load, kept for the life of the process.
PyObject* load_check_keywords = nullptr;
PyObject* qp_check_keywords = nullptr;
PyObject* model_keywords = nullptr;

// ---- the interpreter's operators ----

// `a op b`, the rich comparison taken by its truth (no identity shortcut).
bool compares(PyObject* a, PyObject* b, int op) {
    return qx::is_true(Ref::own(PyObject_RichCompare(a, b, op)).get());
}

PyObject* type_of(PyObject* obj) {
    return reinterpret_cast<PyObject*>(Py_TYPE(obj));
}

bool is_instance(PyObject* obj, PyObject* class_name) {
    return qx::is_instance(obj, frame().global(class_name).get());
}

// `callable(**dict(zip(keywords, values)))`.
template <class... A>
Ref call_with_keywords(PyObject* callable, PyObject* keywords, A... values) {
    PyObject* argv[] = {nullptr, static_cast<PyObject*>(values)...};
    return Ref::own(
        PyObject_Vectorcall(callable, argv + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, keywords));
}

[[noreturn]] void raise_quorix_error(int code, PyObject* message) {
    qx::raise_quorix_error(frame().global(names.QuorixError).get(), qx::integer(code).get(),
                           message);
}

// ---- the buffer contract ----

// An element type of the contract: the format codes a buffer may show, and its item size.
// With the size the codes admit exactly the native types the library reads.
struct ElementType {
    const char* name;
    const char* codes;
    Py_ssize_t itemsize;
};

constexpr ElementType int32_elements{"int32", "il", 4};
constexpr ElementType uint64_elements{"uint64", "ILQ", 8};
constexpr ElementType float64_elements{"float64", "fd", 8};

bool aligned(const Py_buffer& b) {
    return reinterpret_cast<std::uintptr_t>(b.buf) % static_cast<std::uintptr_t>(b.itemsize) == 0;
}

// Element j of a one-dimensional buffer, whatever its stride.
template <class T>
T element(const Py_buffer& b, Py_ssize_t j) {
    T value;
    std::memcpy(&value, static_cast<const char*>(b.buf) + j * b.strides[0], sizeof value);
    return value;
}

// ---- validators ----

// A memoryview over an argument; the validators read its metadata, and only the column scan
// reads elements. Released with the object.
class ArgumentView {
  public:
    ArgumentView(const char* name, PyObject* arr) : view_(take(name, arr)) {}

    const Py_buffer& buffer() const { return *PyMemoryView_GET_BUFFER(view_.get()); }
    Py_ssize_t count() const { return buffer().shape[0]; }  // of a one-dimensional view

  private:
    static Ref take(const char* name, PyObject* arr) {
        if (PyObject* view = PyMemoryView_FromObject(arr)) return Ref::steal(view);
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) qx::fail();
        Ref cause = Ref::steal(PyErr_GetRaisedException());
        Ref message = Ref::own(
            PyUnicode_FromFormat("'%s' (type %S) cannot be cast to a view", name, type_of(arr)));
        PyErr_SetRaisedException(cause.release());
        qx::raise_from_current(PyExc_TypeError, message.get());
    }

    Ref view_;
};

// Refuses what the library could not read as `length` elements of `type` in a row (`length`
// None: any count); the view stays with the caller.
ArgumentView check_view(const char* name, PyObject* arr, const ElementType& type,
                        PyObject* length) {
    ArgumentView view(name, arr);
    const Py_buffer& b = view.buffer();
    if (std::string_view(type.codes).find(b.format) == std::string_view::npos ||
        b.itemsize != type.itemsize) {
        qx::raisef(PyExc_ValueError, "'%s' array must be %s data type", name, type.name);
    }
    if (b.ndim != 1) qx::raisef(PyExc_ValueError, "'%s' array must be 1 dimensional", name);
    if (!PyBuffer_IsContiguous(&b, 'C')) {
        qx::raisef(PyExc_ValueError, "'%s' array must be C-contiguous", name);
    }
    // The library reads the elements in place, as objects of their type.
    if (!aligned(b)) {
        qx::raisef(PyExc_ValueError, "'%s' array must be %zd-byte aligned", name, b.itemsize);
    }
    if (length != Py_None && compares(qx::integer(view.count()).get(), length, Py_NE)) {
        qx::raisef(PyExc_ValueError, "'%s' array must have length %S", name, length);
    }
    return view;
}

void check_bytes(const char* name, PyObject* arr, PyObject* length) {
    if (!PyBytes_Check(arr) && !PyByteArray_Check(arr)) {
        qx::raisef(PyExc_TypeError, "'%s' (type %S) must have type 'bytes'", name, type_of(arr));
    }
    Py_ssize_t size = PyObject_Size(arr);
    if (size < 0) qx::fail();
    if (compares(qx::integer(size).get(), length, Py_NE)) {
        qx::raisef(PyExc_ValueError, "'%s' must have length %S", name, length);
    }
}

void check_count(PyObject* count, const char* message) {
    Ref maxint = qx::getattr(frame().global(names.QRX).get(), names.MAXINT);
    if (compares(count, maxint.get(), Py_GT)) qx::raise(PyExc_ValueError, message);
}

// The lowest and highest positions of vind/vval that the columns address; starts are read as
// signed, the ends formed without wrap-around. A negative length is refused: a library that
// sums the lengths or takes them as unsigned would read out of bounds.
struct AccessRange {
    __int128 lower = 0, upper = -1;
};

AccessRange access_range(const ArgumentView& starts, const ArgumentView& lengths) {
    const Py_buffer &vbeg = starts.buffer(), &vlen = lengths.buffer();
    AccessRange range;
    // Both hold numvars elements; the smaller count only guards against counts that compare
    // equal to both without being so.
    Py_ssize_t columns = std::min(starts.count(), lengths.count());
    for (Py_ssize_t j = 0; j < columns; ++j) {
        auto start = static_cast<int64_t>(element<uint64_t>(vbeg, j));
        int32_t length = element<int32_t>(vlen, j);
        if (length < 0) {
            qx::raisef(PyExc_ValueError, "'vlen' must not be negative: column %zd has length %d", j,
                       length);
        }
        range.lower = std::min<__int128>(range.lower, start);
        range.upper = std::max<__int128>(range.upper, __int128{start} + length - 1);
    }
    return range;
}

Ref load_model_check_args(const Args& a) {
    PyObject *numvars = a[0], *numconstrs = a[1], *sense = a[2], *rhs = a[3], *vbeg = a[4],
             *vlen = a[5], *vind = a[6], *vval = a[7], *obj = a[11], *lb = a[12], *ub = a[13],
             *vtype = a[14];
    check_count(numvars, "'numvars' cannot be greater than {QRX.MAXINT}");
    check_count(numconstrs, "'numconstrs' cannot be greater than {QRX.MAXINT}");
    if (obj != Py_None) check_view("obj", obj, float64_elements, numvars);
    if (lb != Py_None) check_view("lb", lb, float64_elements, numvars);
    if (ub != Py_None) check_view("ub", ub, float64_elements, numvars);
    if (vtype != Py_None) check_bytes("vtype", vtype, numvars);
    check_view("rhs", rhs, float64_elements, numconstrs);
    ArgumentView starts = check_view("vbeg", vbeg, uint64_elements, numvars);
    ArgumentView lengths = check_view("vlen", vlen, int32_elements, numvars);
    check_bytes("sense", sense, numconstrs);
    Py_ssize_t vind_length = check_view("vind", vind, int32_elements, Py_None).count();
    Py_ssize_t vval_length = check_view("vval", vval, float64_elements, Py_None).count();
    if (vval_length != vind_length) {
        qx::raise(PyExc_ValueError, "'vind' and 'vval' must be the same length");
    }
    AccessRange range = access_range(starts, lengths);
    if (range.lower < 0 || range.upper >= vind_length) {
        qx::raise(PyExc_ValueError, "Out of bounds access on 'vind' and/or 'vval'");
    }
    return qx::none();
}

Ref add_qp_terms_check_args(const Args& a) {
    PyObject *numqnz = a[0], *qrow = a[1], *qcol = a[2], *qval = a[3];
    check_count(numqnz, "'numqnz' cannot be greater than {QRX.MAXINT}");
    check_view("qcol", qcol, int32_elements, numqnz);
    check_view("qrow", qrow, int32_elements, numqnz);
    check_view("qval", qval, float64_elements, numqnz);
    return qx::none();
}

// The widths onto which the buffer contract maps its elements.
Ref check_platform(const Args&) {
    struct Width {
        const char* text;
        size_t size, expected;
    };
    const Width widths[] = {
        {"Platform issue: sizeof(double) = %zu, expected %zu", sizeof(double), 8},
        {"Platform issue: sizeof(int) = %zu, expected %zu", sizeof(int), 4},
        {"Platform issue: sizeof(ptrdiff_t) = %zu, expected %zu", sizeof(ptrdiff_t), 8},
        {"Platform issue: sizeof(size_t) = %zu, expected %zu", sizeof(size_t), 8},
    };
    for (const Width& w : widths) {
        if (w.size != w.expected) qx::raisef(PyExc_RuntimeError, w.text, w.size, w.expected);
    }
    return qx::none();
}

// ---- views for the library ----

// Whether a buffer holds exactly the native elements of `type`: one format code, with at most
// a prefix that means native order.
bool holds(const Py_buffer& b, const ElementType& type) {
    std::string_view format = b.format ? b.format : "B";
    constexpr char native_order = std::endian::native == std::endian::little ? '<' : '>';
    if (format.size() == 2 && (format[0] == '@' || format[0] == '=' || format[0] == native_order)) {
        format.remove_prefix(1);
    }
    return format.size() == 1 &&
           std::string_view(type.codes).find(format) != std::string_view::npos &&
           b.itemsize == type.itemsize;
}

// A read-only view of a buffer for the library call: one-dimensional, contiguous and of exactly
// the element type the library reads. None gives a null pointer.
template <class T>
class LibraryView {
  public:
    LibraryView(const char* name, PyObject* obj, const ElementType& type) {
        if (obj == Py_None) return;
        const Py_buffer& view = held_.emplace(obj, PyBUF_RECORDS_RO).get();
        if (!holds(view, type)) {
            qx::raisef(PyExc_ValueError, "Buffer of '%s' must hold %s elements, not format '%s'",
                       name, type.name, view.format ? view.format : "B");
        }
        if (view.ndim != 1) {
            qx::raisef(PyExc_ValueError, "Buffer of '%s' must be 1-dimensional, not %d", name,
                       view.ndim);
        }
        if (!PyBuffer_IsContiguous(&view, 'C')) {
            qx::raisef(PyExc_ValueError, "Buffer of '%s' must be contiguous", name);
        }
    }

    const T* data() const { return held_ ? static_cast<const T*>(held_->get().buf) : nullptr; }

  private:
    std::optional<qx::HeldBuffer> held_;  // empty for None
};

using Doubles = LibraryView<double>;
using Int32s = LibraryView<int>;
using UInt64s = LibraryView<uint64_t>;

// A character argument must be bytes or bytearray, or None where `optional`. Its pointer is
// read only right before the library call, after every conversion that could run Python code
// (and resize a bytearray).
void require_characters(const char* name, PyObject* obj, bool optional) {
    if ((optional && obj == Py_None) || PyBytes_Check(obj) || PyByteArray_Check(obj)) return;
    qx::raisef(PyExc_TypeError, "'%s' must be bytes or bytearray, not %.200s", name,
               Py_TYPE(obj)->tp_name);
}

const char* characters(PyObject* obj) {
    if (obj == Py_None) return nullptr;
    return PyBytes_Check(obj) ? PyBytes_AS_STRING(obj) : PyByteArray_AS_STRING(obj);
}

// The interpreter's conversion of an int argument: ints, and objects with an integer
// conversion (floats truncate toward zero); OverflowError outside 32 bits.
int as_int32(PyObject* obj) {
    if (!PyLong_Check(obj)) {
        PyNumberMethods* number = Py_TYPE(obj)->tp_as_number;
        if (!number || (!number->nb_index && !number->nb_int)) {
            qx::raisef(PyExc_TypeError, "an integer is required, not '%.200s'",
                       Py_TYPE(obj)->tp_name);
        }
        return as_int32(Ref::own(PyNumber_Long(obj)).get());
    }
    int value = PyLong_AsInt(obj);
    if (value == -1) qx::check_no_error();
    return value;
}

double as_double(PyObject* obj) {
    double value = PyFloat_AsDouble(obj);
    if (value == -1.0) qx::check_no_error();
    return value;
}

// ---- loading ----

// A model handle fresh from the library, freed again unless a Model takes it over.
class PendingModel {
  public:
    PendingModel() = default;
    PendingModel(const PendingModel&) = delete;
    PendingModel& operator=(const PendingModel&) = delete;
    ~PendingModel() {
        if (handle_) QRXfreemodel(handle_);
    }
    QRXmodel** out() { return &handle_; }
    QRXmodel* get() const { return handle_; }
    void hand_over() { handle_ = nullptr; }

  private:
    QRXmodel* handle_ = nullptr;
};

// The numeric buffers of a model, taken in this order.
struct ModelBuffers {
    explicit ModelBuffers(const Args& a)
        : obj("obj", a[12], float64_elements),
          lb("lb", a[13], float64_elements),
          ub("ub", a[14], float64_elements),
          rhs("rhs", a[4], float64_elements),
          vbeg("vbeg", a[5], uint64_elements),
          vlen("vlen", a[6], int32_elements),
          vind("vind", a[7], int32_elements),
          vval("vval", a[8], float64_elements) {}

    Doubles obj, lb, ub, rhs;
    UInt64s vbeg;
    Int32s vlen, vind;
    Doubles vval;
};

// Calls the validator of that module-level name with `count` arguments from slot 1 on, by the
// keywords given.
void run_validator(PyObject* name, PyObject* keywords, const Args& a, size_t count) {
    PyObject* argv[16] = {};
    for (size_t i = 1; i <= count; ++i) argv[i] = a[i];
    Ref validator = frame().global(name);
    Ref::own(
        PyObject_Vectorcall(validator.get(), argv + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, keywords));
}

Ref load_model_memoryview(const Args& a) {
    PyObject *env = a[0], *sense = a[3], *modelname = a[9], *vtype = a[15];
    if (!is_instance(env, names.Env)) qx::raise(PyExc_TypeError, "'env' must be an Env object");
    if (qx::is_true(a[16])) run_validator(names.load_model_check_args, load_check_keywords, a, 15);
    auto* cenv = static_cast<QRXenv*>(qx::handle_of(ptr, qx::getattr(env, names.cenv).get()));
    ModelBuffers buffers(a);
    require_characters("sense", sense, false);
    require_characters("modelname", modelname, true);
    require_characters("vtype", vtype, true);
    int numvars = as_int32(a[1]), numconstrs = as_int32(a[2]), objsense = as_int32(a[10]);
    double objcon = as_double(a[11]);
    PendingModel model;
    int code = QRXXloadmodel(cenv, model.out(), characters(modelname), numvars, numconstrs,
                             objsense, objcon, buffers.obj.data(), characters(sense),
                             buffers.rhs.data(), buffers.vbeg.data(), buffers.vlen.data(),
                             buffers.vind.data(), buffers.vval.data(), buffers.lb.data(),
                             buffers.ub.data(), characters(vtype), nullptr, nullptr);
    if (code) raise_quorix_error(code, Ref::own(env_errormsg(cenv)).get());
    Ref cmodel = qx::wrap_handle(wrapptr, model.get());
    Ref result =
        call_with_keywords(frame().global(names.Model).get(), model_keywords, cmodel.get(), env);
    model.hand_over();
    return result;
}

Ref add_qp_terms_memoryview(const Args& a) {
    PyObject* model = a[0];
    if (!is_instance(model, names.Model)) {
        qx::raise(PyExc_TypeError, "'model' must be an Model object");
    }
    if (qx::is_true(a[5])) run_validator(names.add_qp_terms_check_args, qp_check_keywords, a, 4);
    auto* cmodel =
        static_cast<QRXmodel*>(qx::handle_of(ptr, qx::getattr(model, names.cmodel).get()));
    Int32s qrow("qrow", a[2], int32_elements);
    Int32s qcol("qcol", a[3], int32_elements);
    Doubles qval("qval", a[4], float64_elements);
    int numqnz = as_int32(a[1]);
    int code = QRXaddqpterms(cmodel, numqnz, qrow.data(), qcol.data(), qval.data());
    if (code) raise_quorix_error(code, Ref::own(model_errormsg(cmodel)).get());
    return qx::none();
}

// ---- the module ----

const char load_model_doc[] =
    R"(
    Memoryview interface to the library's model-loading function
    QRXXloadmodel.  Meant for internal use: calling it directly is at your
    own risk.

    No copying or conversion of input data is done, so numeric arrays must
    have the correct type.  Any array type that offers the buffer interface
    can be used (NumPy, the standard array module).  Character arrays and
    strings must be encoded as bytes.

    Returns a new Model object in the same state as a model produced by
    read(): no Var or Constr objects have been created yet, which avoids
    much overhead.

    Arguments:
      env: an active Env object
      numvars: int, number of variables
      numconstrs: int, number of constraints
      sense: bytes, constraint senses ('<', '>', '=')
      rhs: float64 array, right-hand sides
      vbeg: uint64 array, compressed sparse column start indices into vind/vval
      vlen: int32 array, column lengths
      vind: int32 array, row indices
      vval: float64 array, coefficients
      modelname: bytes, optional, model name
      objsense: optional, objective sense (default QRX.MINIMIZE)
      objcon: optional, objective constant (default 0)
      obj: float64 array, optional, linear objective coefficients (default 0)
      lb: float64 array, optional, lower bounds (default 0)
      ub: float64 array, optional, upper bounds (default infinity)
      vtype: bytes, optional, variable types ('C', 'I', 'B', 'S', 'N')
      check: bool, False disables the careful type checks with readable errors (default True)
    )";

const char add_qp_terms_doc[] =
    R"(
    Memoryview interface to the library's quadratic-term function
    QRXaddqpterms.  Meant for internal use: calling it directly is at your
    own risk.

    No copying or conversion of input data is done, so numeric arrays must
    have the correct type.  Any array type that offers the buffer interface
    can be used (NumPy, the standard array module).

    Returns None.  The model is not updated after the terms are added.

    Arguments:
      model: an active Model object
      numqnz: int, number of quadratic terms to add
      qrow: int32 array, row indices of the quadratic objective matrix (coordinate form)
      qcol: int32 array, column indices of the quadratic objective matrix
      qval: float64 array, nonzero coefficients of the quadratic objective matrix
      check: bool, False disables the careful type checks with readable errors (default True)
    )";

using qx::Kind;

const qx::Member check_platform_function = {"_check_platform", Kind::function, "()",
                                            check_platform};
const qx::Member load_model_check_function = {
    "_load_model_check_args", Kind::function,
    "(*, numvars, numconstrs, sense, rhs, vbeg, vlen, vind, vval, modelname, objsense, objcon, "
    "obj, lb, ub, vtype)",
    load_model_check_args};
const qx::Member load_model_function = {
    "_load_model_memoryview", Kind::function,
    "(*, env, numvars, numconstrs, sense, rhs, vbeg, vlen, vind, vval, modelname=None, "
    "objsense=QRX.MINIMIZE, objcon=0.0, obj=None, lb=None, ub=None, vtype=None, check=True)",
    load_model_memoryview, load_model_doc};
const qx::Member qp_check_function = {"_add_qp_terms_check_args", Kind::function,
                                      "(numqnz, qrow, qcol, qval)", add_qp_terms_check_args};
const qx::Member qp_function = {"_add_qp_terms_memoryview", Kind::function,
                                "(*, model, numqnz, qrow, qcol, qval, check=True)",
                                add_qp_terms_memoryview, add_qp_terms_doc};

PyObject* keyword_tuple(std::initializer_list<PyObject*> keywords) {
    Ref tuple = Ref::own(PyTuple_New(static_cast<Py_ssize_t>(keywords.size())));
    Py_ssize_t i = 0;
    for (PyObject* keyword : keywords) PyTuple_SET_ITEM(tuple.get(), i++, Py_NewRef(keyword));
    return tuple.release();
}

void body(qx::Module& m) {
    m.import_from("quorixpy._core", {"Env"});
    m.import_from(qx::exception_module, {"QuorixError"});
    m.import_from("quorixpy._model", {"Model"});
    m.import_from("quorixpy._qrx", {"QRX"});
    const bulkload::Names& n = names;
    Py_XSETREF(load_check_keywords, keyword_tuple({n.numvars, n.numconstrs, n.sense, n.rhs, n.vbeg,
                                                   n.vlen, n.vind, n.vval, n.modelname, n.objsense,
                                                   n.objcon, n.obj, n.lb, n.ub, n.vtype}));
    Py_XSETREF(qp_check_keywords, keyword_tuple({n.numqnz, n.qrow, n.qcol, n.qval}));
    Py_XSETREF(model_keywords, keyword_tuple({n.cmodel_keyword, n.env}));
    m.add_function(check_platform_function);
    m.add_function(load_model_check_function);
    Ref minimize = qx::getattr(frame().global(names.QRX).get(), names.MINIMIZE);
    m.add_function(load_model_function, {{"objsense", minimize.get()}});
    m.add_function(qp_check_function);
    m.add_function(qp_function);
}

const qx::NativeImport imports[] = {
    qx::import_env_errormsg(env_errormsg),
    qx::import_model_errormsg(model_errormsg),
    qx::import_wrapptr(wrapptr),
    qx::import_ptr(ptr),
};

qx::ModuleFrame& frame() {
    static qx::ModuleFrame instance("_bulkload", names, {}, imports, body);
    return instance;
}

}  // namespace

PyMODINIT_FUNC PyInit__bulkload() {
    return frame().init();
}
