// The operand kinds, accessors and checks every matrix class shares.
#include "operands.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <string_view>

namespace arrayform {

using qx::Ref;

namespace {

qx::LazyModule scipy_sparse("scipy.sparse");
qx::LazyModule numpy_ma("numpy.ma");

// MVar, MLinExpr, MQuadExpr, MNLExpr, Var and NLExpr as the last load bound them, owned for the
// life of the process: an instance of one of them exactly is no numpy.matrix, whatever is
// bound under their names now.
std::array<PyObject*, 6> bound_classes{};

// NumPy's own types are defined in C (static types named numpy.*), while numpy.matrix is a class
// written in Python, so that neither it nor a subclass of it is one of them. The name is read up
// to its first difference from the prefix, its terminator at the latest.
bool numpy_own_type(const PyTypeObject* type) {
    if (type->tp_flags & Py_TPFLAGS_HEAPTYPE) return false;
    const char* name = type->tp_name;
    for (char c : std::string_view("numpy.")) {
        if (*name++ != c) return false;
    }
    return true;
}

// None, or an instance of one of the module's classes or of LinExpr or QuadExpr exactly: objects
// that hold no values of a dtype.
bool modeling_object_or_none(PyObject* o) {
    const PyTypeObject* type = Py_TYPE(o);
    if (Py_IsNone(o) || type == linexpr_type || type == quadexpr_type) return true;
    const auto* cls = reinterpret_cast<const PyObject*>(type);
    return std::ranges::find(bound_classes, cls) != bound_classes.end();
}

// The kind letters of the dtypes whose values safe casting takes to float64: booleans,
// integers and reals.
constexpr char real_kinds[] = "biuf";

}  // namespace

void keep_bound_classes() {
    PyObject* const bound_names[] = {names.MVar,    names.MLinExpr, names.MQuadExpr,
                                     names.MNLExpr, names.Var,      names.NLExpr};
    static_assert(std::size(bound_names) == std::tuple_size_v<decltype(bound_classes)>);
    for (size_t i = 0; i < bound_classes.size(); ++i) {
        Py_XSETREF(bound_classes[i], global(bound_names[i]).release());
    }
}

Ref np() {
    return numpy.get();
}

Ref np_attr(PyObject* name) {
    return qx::getattr(np().get(), name);
}

Ref sparse() {
    return scipy_sparse.get();
}

void import_numpy() {
    np();
}

void import_numeric() {
    np();
    sparse();
}

Ref new_mvar(PyObject* vararr) {
    return qx::call(global(names.MVar).get(), vararr);
}

}  // namespace arrayform

namespace qx::kind {

using arrayform::names;
using arrayform::np_attr;

bool ndarray(PyObject* o) {
    return is_instance(o, np_attr(names.ndarray).get());
}
bool numpy_matrix(PyObject* o) {
    return is_instance(o, np_attr(names.matrix).get());
}
bool spmatrix(PyObject* o) {
    return is_true(call_method(arrayform::sparse().get(), names.issparse, o).get());
}
bool csr_matrix(PyObject* o) {
    return is_instance(o, getattr(arrayform::sparse().get(), names.csr_matrix).get());
}
bool coo_matrix(PyObject* o) {
    return is_instance(o, getattr(arrayform::sparse().get(), names.coo_matrix).get());
}
bool number(PyObject* o) {
    if (PyLong_Check(o) || PyFloat_Check(o) || PyComplex_Check(o)) return true;
    return is_instance(o, np_attr(names.number).get()) ||
           is_instance(o, np_attr(names.bool_).get());
}
bool anything(PyObject*) {
    return true;
}
bool plain_by_type(PyObject* o) {
    if (PyFloat_CheckExact(o) || PyLong_CheckExact(o) || PyBool_Check(o)) return true;
    return arrayform::numpy_own_type(Py_TYPE(o)) || arrayform::modeling_object_or_none(o);
}

namespace {

// NumPy's array type, once met: a static type, which lives as long as the process. Only one
// type has its name, so once it is known, the test is one comparison.
const PyTypeObject* ndarray_type = nullptr;

bool exact_ndarray(const PyObject* o) {
    const PyTypeObject* type = Py_TYPE(o);
    if (ndarray_type) return type == ndarray_type;
    if (!numpy_type(type, "numpy.ndarray")) return false;
    ndarray_type = type;
    return true;
}

// NumPy's scalar types of booleans, integers and reals, in the order they are met, the free
// slots last: static types, whose instances all hold values of the one dtype, so that once a
// type is known, the test of an operand of it is a lookup of its type. Once every slot is
// taken, the others are told as the first time.
std::array<const PyTypeObject*, 24> real_scalar_types{};

bool real_scalar_type(const PyTypeObject* type) {
    for (const PyTypeObject* known : real_scalar_types) {
        if (known == type) return true;
        if (!known) return false;
    }
    return false;
}

void remember_real_scalar_type(const PyTypeObject* type) {
    if (real_scalar_type(type)) return;
    auto free = std::ranges::find(real_scalar_types, nullptr);
    if (free != real_scalar_types.end()) *free = type;
}

// Whether a NumPy scalar holds a value that is no real number, remembering the type of one that
// does if NumPy defines it.
bool unrepresentable_scalar(PyObject* scalar) {
    if (!arrayform::has_dtype_kind(scalar, arrayform::real_kinds)) return true;
    if (arrayform::numpy_own_type(Py_TYPE(scalar))) remember_real_scalar_type(Py_TYPE(scalar));
    return false;
}

// A SciPy sparse matrix or array, while scipy.sparse is loaded: an instance of one of the two
// classes that SciPy's matrix and array classes derive from, a test that asks no abstract base
// class and imports nothing.
bool sparse_container(PyObject* o) {
    Ref sparse = arrayform::scipy_sparse.loaded();
    if (!sparse) return false;
    return is_instance(o, getattr(sparse.get(), names.spmatrix).get()) ||
           is_instance(o, getattr(sparse.get(), names.sparray).get());
}

// A NumPy array's dtype kind is one of real_kinds, or objects.
bool holds_reals_or_objects(PyObject* array) {
    switch (dtype_kind(array)) {
        case 'b':
        case 'i':
        case 'u':
        case 'f':
        case 'O':
            return true;
        default:
            return false;
    }
}

}  // namespace

bool representable_by_type(PyObject* o) {
    if (exact_ndarray(o)) return holds_reals_or_objects(o);
    const PyTypeObject* type = Py_TYPE(o);
    if (type == &PyFloat_Type || type == &PyLong_Type || real_scalar_type(type) ||
        arrayform::modeling_object_or_none(o)) {
        return true;
    }
    // numpy.float64 derives from float: it is left to unrepresentable, which remembers its type.
    return PyLong_Check(o) || (PyFloat_Check(o) && !numpy_instance(o, "numpy.generic"));
}

// A type that real_scalar_type knows is one of NumPy's own, as only those are remembered: its
// scalars are plain by type as well.
bool plain_and_representable_by_type(PyObject* o) {
    const PyTypeObject* type = Py_TYPE(o);
    if (type == &PyFloat_Type || type == &PyLong_Type || type == &PyBool_Type) return true;
    if (exact_ndarray(o)) return holds_reals_or_objects(o);
    return real_scalar_type(type) || arrayform::modeling_object_or_none(o);
}

bool masked_array(PyObject* o) {
    if (exact_ndarray(o) || PyFloat_Check(o) || PyLong_Check(o) || !numpy_array(o)) {
        return false;
    }
    Ref ma = arrayform::numpy_ma.loaded();
    return ma && is_instance(o, getattr(ma.get(), names.MaskedArray).get());
}

bool masked(PyObject* o) {
    if (!masked_array(o)) return false;
    Ref ma = arrayform::numpy_ma.loaded();
    return is_true(call_method(ma.get(), names.is_masked, o).get());
}

bool unrepresentable(PyObject* o) {
    using arrayform::has_dtype_kind, arrayform::real_kinds;
    if (exact_ndarray(o)) return !holds_reals_or_objects(o);
    if (numpy_instance(o, "numpy.generic")) return unrepresentable_scalar(o);
    if (PyFloat_Check(o) || PyLong_Check(o)) return false;
    if (PyComplex_Check(o)) return true;
    // The module's objects, the core's and NumPy's other own objects hold no values of a dtype.
    if (plain_by_type(o)) return false;
    if (numpy_array(o)) return !holds_reals_or_objects(o);
    return sparse_container(o) && !has_dtype_kind(o, real_kinds);
}

bool complex_values(PyObject* o) {
    return (numpy_array(o) || sparse_container(o)) && arrayform::has_dtype_kind(o, "c");
}

bool non_finite_values(PyObject* o) {
    Ref values;
    if (numpy_array(o)) {
        values = Ref::borrow(o);
    } else if (sparse_container(o)) {
        values = getattr(o, names.data);
    } else {
        return false;
    }
    if (!arrayform::has_dtype_kind(values.get(), "cmM")) return false;
    Ref finite = arrayform::np_call(names.isfinite, values.get());
    return !is_true(arrayform::np_call(names.all, finite.get()).get());
}

bool object_ndarray(PyObject* o) {
    const PyTypeObject* type = Py_TYPE(o);
    return !(type->tp_flags & Py_TPFLAGS_HEAPTYPE) &&
           std::strcmp(type->tp_name, "numpy.ndarray") == 0 && ObjectView::holds_objects(o);
}

bool exactly(PyObject* o, const PyTypeObject* type) {
    return Py_TYPE(o) == type;
}

bool numeric_matrix(PyObject* o) {
    return ndarray(o) || spmatrix(o);
}
bool var_or_linexpr(PyObject* o) {
    return var(o) || linexpr(o);
}
bool linear(PyObject* o) {
    return var_or_linexpr(o) || linear_matrix(o);
}
bool scalar_expression(PyObject* o) {
    return var_or_linexpr(o) || quadexpr(o) || nlexpr(o);
}
bool linear_or_quadratic(PyObject* o) {
    return var_or_linexpr(o) || quadexpr(o) || linear_or_quadratic_matrix(o);
}
bool expression(PyObject* o) {
    return scalar_expression(o) || linear_or_quadratic_matrix(o);
}
bool linear_quadratic_or_ndarray(PyObject* o) {
    return var_or_linexpr(o) || quadexpr(o) || ndarray(o) || linear_or_quadratic_matrix(o);
}

}  // namespace qx::kind

namespace arrayform {

Ref shape_of(PyObject* obj) {
    return qx::getattr(obj, names.shape);
}

Ref numpy_shape_of(PyObject* obj) {
    return qx::frozen(shape_of(obj).get());
}

Py_ssize_t size_of(PyObject* obj) {
    return ssize_of(qx::getattr(obj, names.size).get());
}

Py_ssize_t ndim_of(PyObject* obj) {
    return ssize_of(qx::getattr(obj, names.ndim).get());
}

Py_ssize_t ssize_of(PyObject* number) {
    Py_ssize_t value = PyNumber_AsSsize_t(number, PyExc_OverflowError);
    qx::check_no_error();
    return value;
}

bool has_zero_entry(PyObject* shape) {
    return qx::check(PySequence_Contains(shape, qx::integer(0).get()));
}

bool has_dtype_kind(PyObject* array, const char* kinds) {
    Ref kind = qx::getattr(qx::getattr(array, names.dtype).get(), names.kind);
    const char* text = PyUnicode_AsUTF8(kind.get());
    if (!text) qx::fail();
    return text[0] != '\0' && text[1] == '\0' && std::strchr(kinds, text[0]);
}
bool has_integer_dtype(PyObject* array) {
    Ref integer = np_attr(names.integer);
    Ref test = qx::call(np_attr(names.issubdtype).get(), qx::getattr(array, names.dtype).get(),
                        integer.get());
    return qx::is_true(test.get());
}

void check_int32_count(Py_ssize_t count) {
    if (count > INT_MAX) {
        qx::raisef(PyExc_OverflowError, "%zd does not fit in a 32-bit signed integer", count);
    }
}

Ref as_float(PyObject* number) {
    if (PyFloat_CheckExact(number)) return Ref::borrow(number);
    require_representable(number);
    return Ref::own(PyNumber_Float(number));
}

Ref dense(PyObject* spmatrix) {
    return qx::call_method(spmatrix, names.toarray);
}

Ref plain_array(PyObject* operand) {
    if (kind::plain_by_type(operand) ||
        !(kind::numpy_matrix(operand) || kind::masked_array(operand))) {
        return Ref::borrow(operand);
    }
    return np_call(names.asarray, operand);
}

// A float64 one on the left, not the interpreter's: NumPy keeps a narrower float array's
// dtype against a Python float.
Ref array_reciprocal(PyObject* divisor) {
    Ref one = qx::call(np_attr(names.float64).get(), qx::real(1.0).get());
    return qx::true_divide(one.get(), divisor);
}

Ref dense_reciprocal(PyObject* spmatrix) {
    return array_reciprocal(dense(spmatrix).get());
}

Ref number_reciprocal(PyObject* number) {
    return qx::true_divide(qx::real(1.0).get(), as_float(number).get());
}

namespace {

Ref safe_cast(PyObject* values, PyObject* type_name) {
    Ref array = qx::call(np_attr(names.asarray).get(), values);
    return qx::call_kw(qx::getattr(array.get(), names.astype).get(), {np_attr(type_name).get()},
                       {{names.casting, names.safe}, {names.copy, Py_False}});
}

// The operand's dtype: its own (an array, a NumPy scalar, a sparse matrix), else NumPy's for it.
Ref dtype_of(PyObject* operand) {
    PyObject* dtype = nullptr;
    if (qx::check(PyObject_GetOptionalAttr(operand, names.dtype, &dtype)) > 0) {
        return Ref::steal(dtype);
    }
    return qx::getattr(np_call(names.asarray, operand).get(), names.dtype);
}

// NumPy's own refusal, the safe cast to float64 of no values of the operand's dtype; failing
// that (a dtype that says one thing and holds another), a refusal of the same kind.
[[noreturn]] void raise_unrepresentable(PyObject* operand) {
    Ref dtype = dtype_of(operand);
    safe_cast(np_call(names.empty, qx::integer(0).get(), dtype.get()).get(), names.float64);
    qx::raisef(PyExc_TypeError, "Cannot take values of %R as real numbers", dtype.get());
}

}  // namespace

void require_unmasked(PyObject* operand) {
    if (kind::masked(operand)) {
        qx::raise(PyExc_ValueError,
                  "masked elements cannot be read as values: fill or remove them first "
                  "(numpy.ma.filled, numpy.ma.compressed)");
    }
}

namespace {

bool none_pass(PyObject*) {
    return false;
}

// require_unmasked, and the refusal of what kind::unrepresentable finds but `passes` lets on.
template <bool (*passes)(PyObject*)>
void require_representable_but(PyObject* operand) {
    if (kind::representable_by_type(operand)) return;
    require_unmasked(operand);
    if (kind::unrepresentable(operand) && !passes(operand)) raise_unrepresentable(operand);
}

}  // namespace

void require_representable(PyObject* operand) {
    require_representable_but<none_pass>(operand);
}
void require_representable_multiplier(PyObject* operand) {
    require_representable_but<kind::non_finite_values>(operand);
}
void require_representable_divisor(PyObject* operand) {
    require_representable_but<kind::complex_values>(operand);
}

Ref safe_float64(PyObject* values) {
    require_representable(values);
    return safe_cast(values, names.float64);
}

Ref safe_int64(PyObject* values) {
    return safe_cast(values, names.int64);
}

Ref broadcast_shapes(PyObject* left, PyObject* right) {
    return qx::frozen(qx::call(global(names.broadcast_shapes).get(), left, right).get());
}

Ref product_shape(PyObject* left, PyObject* right) {
    return qx::call_kw(global(names.matmul_shape).get(), {left, right},
                       {{names.do_raise, Py_True}});
}

bool allows_compact_form(PyObject* cls, PyObject* shape) {
    return qx::is_true(qx::call_method(cls, names.allows_compact, shape).get());
}

Ref entry(PyObject* shape, Py_ssize_t index) {
    return Ref::own(PySequence_GetItem(shape, index));
}

Py_ssize_t length_at(PyObject* shape, Py_ssize_t d) {
    Py_ssize_t n = qx::check(PyObject_Length(shape));
    return ssize_of(entry(shape, d < 0 ? n + d : d).get());
}

bool has_no_terms(PyObject* left_shape, PyObject* right_shape, PyObject* res_shape) {
    return length_at(left_shape, -1) == 0 || length_at(right_shape, 0) == 0 ||
           has_zero_entry(res_shape);
}

bool equal(PyObject* a, PyObject* b) {
    return qx::check(PyObject_RichCompareBool(a, b, Py_EQ)) != 0;
}

bool equals_int(PyObject* value, long number) {
    return equal(value, qx::integer(number).get());
}

bool is_compact(PyObject* expr) {
    return qx::is_true(qx::getattr(expr, names.is_compact).get());
}
bool keeps_compact(PyObject* cls) {
    return equals_int(qx::getattr(cls, names.keep_compact).get(), 1);
}

Ref vararr_of(PyObject* mvar) {
    return qx::getattr(mvar, names.vararr);
}
Ref learr_of(PyObject* mlinexpr) {
    return qx::getattr(mlinexpr, names.learr);
}
Ref matmulparts_of(PyObject* mlinexpr) {
    return qx::getattr(mlinexpr, names.matmulparts);
}
Py_ssize_t part_count(PyObject* mlinexpr) {
    return qx::check(PyObject_Length(matmulparts_of(mlinexpr).get()));
}
Ref qearr_of(PyObject* mquadexpr) {
    return qx::getattr(mquadexpr, names.qearr);
}
Ref quadparts_of(PyObject* mquadexpr) {
    return qx::getattr(mquadexpr, names.quadparts);
}
Ref ndle_of(PyObject* mquadexpr) {
    return qx::getattr(mquadexpr, names.ndle);
}
Ref nlearr_of(PyObject* mnlexpr) {
    return qx::getattr(mnlexpr, names.nlearr);
}

Ref as_objects(PyObject* value) {
    // What NumPy would hand back as it is goes without the call, the common case.
    if (qx::ObjectView::holds_objects(value)) return Ref::borrow(value);
    Ref object = np_attr(names.object_);
    PyObject* argv[] = {value, object.get()};
    Ref kwnames = Ref::own(PyTuple_Pack(1, names.dtype));
    return Ref::own(PyObject_Vectorcall(np_attr(names.asanyarray).get(), argv, 1, kwnames.get()));
}

Ref zero_dim_holding(PyObject* element) {
    Ref empty_shape = Ref::own(PyTuple_New(0));
    return object_array(empty_shape.get(), [&](Py_ssize_t) { return Ref::borrow(element); });
}

Ref plain_cells(Ref result) {
    if (kind::object_ndarray(result.get())) return result;
    if (!kind::ndarray(result.get())) return zero_dim_holding(result.get());
    Ref plain = qx::call_kw(np_attr(names.asarray).get(), {result.get()},
                            {{names.dtype, np_attr(names.object_).get()}});
    if (!kind::object_ndarray(plain.get())) {
        qx::raisef(PyExc_TypeError, "expected a numpy.ndarray of objects, not %.200s",
                   Py_TYPE(plain.get())->tp_name);
    }
    return plain;
}

void require_cells(PyObject* cells, bool (*is_cell)(PyObject*), PyTypeObject* cell_type) {
    qx::ObjectView(cells).for_each([&](Py_ssize_t, const Ref& cell) {
        // A cell of the type itself, the common case, needs no lookup of the kind.
        PyObject* object = cell.get();
        if (!kind::exactly(object, cell_type)) native_fields<PyObject>(object, is_cell, cell_type);
    });
}

}  // namespace arrayform
