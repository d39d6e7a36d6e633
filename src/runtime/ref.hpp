// Owned references and the one error scheme of the native modules.
//
// Logic code reports a failure by throwing qx::Error with the interpreter's exception set
// (through qx::fail, qx::raise or qx::check); the entry points that the interpreter calls
// catch it once, in qx::boundary, and return null or -1. A member whose refusal is an expected
// answer on a hot path returns it instead (qx::refused): the exception set and an empty Ref,
// which the boundary hands on as the null result.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <initializer_list>
#include <new>
#include <utility>
#include <vector>

namespace qx {

// Thrown with the interpreter's exception set.
struct Error {};

[[noreturn]] inline void fail() {
    throw Error{};
}

[[noreturn]] inline void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    fail();
}

[[noreturn]] inline void raise(PyObject* type, PyObject* value) {
    PyErr_SetObject(type, value);
    fail();
}

// Sets what Python's `raise exception` sets for an object that Python code made (a class looked
// up as a global may be any callable): the exception, or TypeError when it is none.
inline void set_raised(PyObject* exception) {
    if (!PyExceptionInstance_Check(exception)) {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
        return;
    }
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception)), exception);
}

[[noreturn]] inline void raise_object(PyObject* exception) {
    set_raised(exception);
    fail();
}

template <class... A>
[[noreturn]] void raisef(PyObject* type, const char* format, A... args) {
    PyErr_Format(type, format, args...);
    fail();
}

inline PyObject* check(PyObject* result) {
    if (!result) fail();
    return result;
}

inline int check(int status) {
    if (status < 0) fail();
    return status;
}

// A length or count (PyObject_Length and the like), taken whole: one that Python code reports
// beyond the range of int is neither cut short nor taken for a failure.
inline Py_ssize_t check(Py_ssize_t size) {
    if (size < 0) fail();
    return size;
}

// Fails when the interpreter has an exception set (for calls whose result cannot tell).
inline void check_no_error() {
    if (PyErr_Occurred()) fail();
}

// Whether the exception set tells of the operand, so that a caller may put its own error about
// the operand in its place: an Exception other than MemoryError. Running out of memory says
// nothing of the operand, and an interrupt or an exit (KeyboardInterrupt, SystemExit) is no
// Exception: those pass on as they are.
inline bool operand_error_set() {
    return PyErr_ExceptionMatches(PyExc_Exception) && !PyErr_ExceptionMatches(PyExc_MemoryError);
}

// An owned reference: released when the holder goes away.
class Ref {
  public:
    Ref() = default;
    Ref(const Ref& other) : p_(Py_XNewRef(other.p_)) {}
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ref& operator=(const Ref& other) { return *this = Ref(other); }
    // The old object goes last: its release may run Python code that reads this holder.
    Ref& operator=(Ref&& other) noexcept {
        PyObject* old = std::exchange(p_, std::exchange(other.p_, nullptr));
        Py_XDECREF(old);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    // Takes over a new reference; null stays null.
    static Ref steal(PyObject* p) { return Ref(p); }
    // Takes over a new reference that must not be null: a null result fails.
    static Ref own(PyObject* p) { return Ref(check(p)); }
    // Adds a reference to a borrowed object.
    static Ref borrow(PyObject* p) { return Ref(Py_XNewRef(p)); }

    PyObject* get() const { return p_; }
    PyObject* release() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }

  private:
    explicit Ref(PyObject* p) : p_(p) {}
    PyObject* p_ = nullptr;
};

// An expected refusal, such as the AttributeError of a name that is not there, which NumPy asks
// every operand it meets for: the exception set without a throw, whose unwinding costs many
// times the refusal itself. Only a member's own result may be refused so, returned straight to
// its boundary; code that calls the member must not take the empty Ref for a value.
template <class... A>
[[nodiscard]] Ref refused(PyObject* type, const char* format, A... args) {
    PyErr_Format(type, format, args...);
    return Ref();
}

inline Ref none() {
    return Ref::borrow(Py_None);
}
inline Ref boolean(bool value) {
    return Ref::borrow(value ? Py_True : Py_False);
}
inline Ref integer(long long value) {
    return Ref::own(PyLong_FromLongLong(value));
}
inline Ref real(double value) {
    return Ref::own(PyFloat_FromDouble(value));
}
inline Ref text(const char* value) {
    return Ref::own(PyUnicode_FromString(value));
}
inline Ref interned(const char* value) {
    return Ref::own(PyUnicode_InternFromString(value));
}

// Code that runs often passes interned names (names.hpp); the text forms are for names known
// only at run time and for lookups made once.
inline Ref getattr(PyObject* obj, const char* name) {
    return Ref::own(PyObject_GetAttrString(obj, name));
}
inline Ref getattr(PyObject* obj, PyObject* name) {
    return Ref::own(PyObject_GetAttr(obj, name));
}
inline void setattr(PyObject* obj, const char* name, PyObject* value) {
    check(PyObject_SetAttrString(obj, name, value));
}
inline void setattr(PyObject* obj, PyObject* name, PyObject* value) {
    check(PyObject_SetAttr(obj, name, value));
}

// `bool(value)`.
inline bool is_true(PyObject* value) {
    return check(PyObject_IsTrue(value)) != 0;
}

// `isinstance(value, cls)`.
inline bool is_instance(PyObject* value, PyObject* cls) {
    return check(PyObject_IsInstance(value, cls)) != 0;
}

// Calls with positional arguments only, through the vectorcall protocol.
template <class... A>
Ref call(PyObject* callable, A... args) {
    PyObject* argv[] = {nullptr, static_cast<PyObject*>(args)...};
    return Ref::own(PyObject_Vectorcall(callable, argv + 1,
                                        sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// f(args..., name=value, ...) through the vectorcall protocol.
inline Ref call_kw(PyObject* callable, std::initializer_list<PyObject*> args,
                   std::initializer_list<std::pair<PyObject*, PyObject*>> keywords) {
    std::vector<PyObject*> argv{nullptr};
    argv.insert(argv.end(), args.begin(), args.end());
    Ref kwnames = Ref::own(PyTuple_New(static_cast<Py_ssize_t>(keywords.size())));
    Py_ssize_t k = 0;
    for (const auto& [name, value] : keywords) {
        PyTuple_SET_ITEM(kwnames.get(), k++, Py_NewRef(name));
        argv.push_back(value);
    }
    size_t nargs = args.size() | PY_VECTORCALL_ARGUMENTS_OFFSET;
    return Ref::own(PyObject_Vectorcall(callable, argv.data() + 1, nargs, kwnames.get()));
}

// `obj.name(args...)`, without making a bound method.
template <class... A>
Ref call_method(PyObject* obj, PyObject* name, A... args) {
    PyObject* argv[] = {nullptr, obj, static_cast<PyObject*>(args)...};
    return Ref::own(PyObject_VectorcallMethod(
        name, argv + 1, (1 + sizeof...(A)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

template <class... A>
Ref call_method(PyObject* obj, const char* name, A... args) {
    return call(getattr(obj, name).get(), args...);
}

// The interpreter's operators on objects, each the expression it names (`a + b`, `a += b`, ...):
// the operands' own methods, reflected ones included, decide the result.
inline Ref add(PyObject* a, PyObject* b) {
    return Ref::own(PyNumber_Add(a, b));
}
inline Ref subtract(PyObject* a, PyObject* b) {
    return Ref::own(PyNumber_Subtract(a, b));
}
inline Ref multiply(PyObject* a, PyObject* b) {
    return Ref::own(PyNumber_Multiply(a, b));
}
inline Ref true_divide(PyObject* a, PyObject* b) {
    return Ref::own(PyNumber_TrueDivide(a, b));
}
inline Ref matmul(PyObject* a, PyObject* b) {
    return Ref::own(PyNumber_MatrixMultiply(a, b));
}
// `a ** b`.
inline Ref power(PyObject* a, PyObject* b) {
    return Ref::own(PyNumber_Power(a, b, Py_None));
}
// `-a`.
inline Ref negative(PyObject* a) {
    return Ref::own(PyNumber_Negative(a));
}
// `a += b` and `a *= b`: the result, which the statement would bind to `a`.
inline Ref in_place_add(PyObject* a, PyObject* b) {
    return Ref::own(PyNumber_InPlaceAdd(a, b));
}
inline Ref in_place_multiply(PyObject* a, PyObject* b) {
    return Ref::own(PyNumber_InPlaceMultiply(a, b));
}

// Python's `a, b, c = value` for `count` targets.
inline std::vector<Ref> unpack(PyObject* value, Py_ssize_t count) {
    Ref iterator = Ref::own(PyObject_GetIter(value));
    std::vector<Ref> items;
    while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
        if (std::cmp_equal(items.size(), count)) {
            raisef(PyExc_ValueError, "too many values to unpack (expected %zd)", count);
        }
        items.push_back(std::move(item));
    }
    check_no_error();
    if (std::cmp_less(items.size(), count)) {
        raisef(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", count,
               static_cast<Py_ssize_t>(items.size()));
    }
    return items;
}

// The count of Python's `sequence * count`, taken as Python takes it: TypeError for what is no
// index, OverflowError for one beyond Py_ssize_t.
inline Py_ssize_t repeat_count(PyObject* count) {
    if (!PyIndex_Check(count)) {
        raisef(PyExc_TypeError, "can't multiply sequence by non-int of type '%.200s'",
               Py_TYPE(count)->tp_name);
    }
    Py_ssize_t n = PyNumber_AsSsize_t(count, PyExc_OverflowError);
    if (n == -1) check_no_error();
    return n;
}

// Python's `[value] * count` for a count that is an index: a count below 1 gives an empty list.
inline Ref repeated(PyObject* value, PyObject* count) {
    Py_ssize_t n = repeat_count(count);
    Ref list = Ref::own(PyList_New(n > 0 ? n : 0));
    for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(list.get(), i, Py_NewRef(value));
    return list;
}

// A new list of `count` items, item i made by make(i), a Ref. A list or tuple made whole
// (PyList_New(n), PyTuple_New(n)) holds unset items until it is filled, and Python code that
// reaches it meanwhile (through `gc.get_objects()`, from a property, a `__format__`, a finalizer
// or a collector's callback) crashes reading them: a container is either filled with no Python
// code between its creation and its last item, or grows by appending, as here, where make may
// run any.
template <class Make>
Ref list_of(Py_ssize_t count, Make&& make) {
    Ref list = Ref::own(PyList_New(0));
    for (Py_ssize_t i = 0; i < count; ++i) check(PyList_Append(list.get(), make(i).get()));
    return list;
}

// A list as a tuple of its items, for a callee that reads it item by item, such as NumPy's
// conversion of a shape: what it reads then cannot change under it when an item's
// `__index__` empties the list. Anything else as it is.
inline Ref frozen(PyObject* value) {
    if (PyList_Check(value)) return Ref::own(PyList_AsTuple(value));
    return Ref::borrow(value);
}

// A tuple whose list items are `frozen`.
inline Ref frozen_items(PyObject* tuple) {
    Py_ssize_t count = PyTuple_GET_SIZE(tuple);
    Ref out = Ref::own(PyTuple_New(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyTuple_SET_ITEM(out.get(), i, frozen(PyTuple_GET_ITEM(tuple, i)).release());
    }
    return out;
}

// The entry-point side of the error scheme.
inline void translate_current_exception() noexcept {
    try {
        throw;
    } catch (const Error&) {
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    }
}

// The body's result; null with the exception set when it throws or refuses (qx::refused).
template <class F>
PyObject* boundary(F&& body) noexcept {
    try {
        return body().release();
    } catch (...) {
        translate_current_exception();
        return nullptr;
    }
}

template <class F>
int boundary_status(F&& body) noexcept {
    try {
        body();
        return 0;
    } catch (...) {
        translate_current_exception();
        return -1;
    }
}

}  // namespace qx
