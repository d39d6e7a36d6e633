// Typed views over the buffers of arrays. A view settles the layout once, when it is made (the
// buffer is held until the view goes away, and its element type is checked), and then offers
// plain loops: elements by flat row-major index, last index fastest, whatever the shape,
// strides and alignment. Elements are copied in and out with memcpy, so the unaligned fields
// of packed structured arrays read as safely as any other array.
//
// Every array a view meets was made or handed over by Python code: NumPy's functions are looked
// up at each use and may be replaced, and fields may be rebound. So making a view is the one
// checked step between what Python code returns and a raw read or write, and it tests what the
// caller asked for before the first element is touched:
// - a NumPy array: of NumPy's own ndarray type or a subclass, told by the type itself rather
//   than by a name that Python code may have rebound; else TypeError;
// - the element type of the view, in the machine's byte order, else TypeError;
// - for a view that writes, a writable buffer of exactly the shape the caller asked NumPy for,
//   else ValueError: such a view cannot be made without that shape (qx::Writable), so a loop
//   that fills it from values of the caller's own can never write past them or leave cells
//   unwritten.
// (An index view also needs one dimension, else ValueError.) The buffer is held from then on.
// What that holds, while Python code runs with the view in use:
// - the layout the view walks: the shape, strides and element type it checked are the record
//   of its own export, which Python code that sets the array's `shape` or `dtype` in place
//   does not change;
// - the memory, against NumPy's checked paths: the export counts as a reference, so
//   `ndarray.resize` refuses to move or free the data.
// What it cannot hold against:
// - NumPy told to skip that check: `ndarray.resize(..., refcheck=False)` reallocates the data
//   of an exported buffer all the same, and the view then reads and writes freed memory. NumPy
//   documents that switch as unsafe; a view makes no copy to guard against it;
// - the contents: Python code may rewrite them in place.
//
// A loop takes its bound from the view it walks. What an array says of itself through Python
// (its `shape`, `size`, `ndim`) may disagree with its buffer; a read loop whose bound comes
// from elsewhere (another view, a count of the caller's) checks it against the view with
// require_size or require_shape first, and element access outside the buffer raises IndexError
// rather than reading or writing past it.
#pragma once

#include "names.hpp"
#include "ref.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

namespace qx {

// A shape as a tuple of ints.
inline Ref shape_tuple(std::span<const Py_ssize_t> dims) {
    Ref tuple = Ref::own(PyTuple_New(static_cast<Py_ssize_t>(dims.size())));
    for (size_t d = 0; d < dims.size(); ++d) {
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(d), PyLong_FromSsize_t(dims[d]));
    }
    check_no_error();
    return tuple;
}

// Asks a view for write access to an array of the shape the caller asked for:
// `qx::Float64View cells(array, qx::Writable(n))` for one dimension of n elements,
// `qx::Writable(dims)` for the dimensions of a shape the caller holds, and
// `qx::Writable::shape(shape)` for the shape object the caller handed to NumPy (an integer or
// a sequence of integers, each entry converted now, before the view takes the buffer).
class Writable {
  public:
    explicit Writable(Py_ssize_t length) : ndim_(1) { dims_[0] = length; }
    explicit Writable(std::span<const Py_ssize_t> dims) : ndim_(dims.size()) {
        if (dims.size() > dims_.size()) too_many_dimensions();
        std::ranges::copy(dims, dims_.begin());
    }
    static Writable shape(PyObject* shape) {
        // One result object on every path, built in place: no copy of the dimensions.
        Writable writable(std::span<const Py_ssize_t>{});
        // One integer, or a sequence of them, as NumPy tells them apart.
        if (PyLong_CheckExact(shape) || !PySequence_Check(shape)) {
            writable.append(index_of(shape));
            return writable;
        }
        Ref entries = Ref::own(PySequence_Fast(shape, "a shape must be a sequence of integers"));
        for (Py_ssize_t d = 0; d < PySequence_Fast_GET_SIZE(entries.get()); ++d) {
            // Held: its __index__ may empty a list that the fast sequence is.
            Ref entry = Ref::borrow(PySequence_Fast_GET_ITEM(entries.get(), d));
            writable.append(index_of(entry.get()));
        }
        return writable;
    }

    std::span<const Py_ssize_t> dims() const { return {dims_.data(), ndim_}; }

  private:
    static Py_ssize_t index_of(PyObject* entry) {
        Py_ssize_t value = PyNumber_AsSsize_t(entry, PyExc_OverflowError);
        if (value == -1) check_no_error();
        return value;
    }
    void append(Py_ssize_t length) {
        if (ndim_ == dims_.size()) too_many_dimensions();
        dims_[ndim_++] = length;
    }
    [[noreturn]] static void too_many_dimensions() {
        raisef(PyExc_ValueError, "a shape of more than %d dimensions", PyBUF_MAX_NDIM);
    }
    // Held in place, as a buffer's own dimensions are: no allocation per view.
    std::array<Py_ssize_t, PyBUF_MAX_NDIM> dims_{};
    size_t ndim_ = 0;
};

// A buffer of another object, taken when made and released when the owner goes away. A class
// that tests a buffer after taking it holds it in one of these, complete before any test can
// raise, so that a refusal still releases it.
class HeldBuffer {
  public:
    HeldBuffer(PyObject* obj, int flags) { check(PyObject_GetBuffer(obj, &view_, flags)); }
    HeldBuffer(const HeldBuffer&) = delete;
    HeldBuffer& operator=(const HeldBuffer&) = delete;
    ~HeldBuffer() { PyBuffer_Release(&view_); }

    const Py_buffer& get() const { return view_; }

  private:
    Py_buffer view_{};
};

// What a buffer's format may put before its one code: any prefix that means the machine's
// byte order ('@' and '=', '<' on a little-endian machine, '>' on a big-endian one), or none.
enum class OrderPrefix : std::uint8_t { native, none };

// Whether a buffer's items are of one of the struct-module `codes`, `itemsize` bytes each, in
// the machine's byte order: its format (a missing one means "B") is a single code, bare or after
// a prefix that `prefix` admits. The item size decides the width, as a standard-size prefix
// makes 'l' 4 bytes wide.
inline bool holds_items(const Py_buffer& buffer, std::string_view codes, Py_ssize_t itemsize,
                        OrderPrefix prefix = OrderPrefix::native) {
    std::string_view format = buffer.format ? buffer.format : "B";
    constexpr char machine_order = std::endian::native == std::endian::little ? '<' : '>';
    if (prefix == OrderPrefix::native && format.size() == 2 &&
        (format[0] == '@' || format[0] == '=' || format[0] == machine_order)) {
        format.remove_prefix(1);
    }
    return format.size() == 1 && codes.find(format[0]) != std::string_view::npos &&
           buffer.itemsize == itemsize;
}

// Whether `type` is the static type of that name that NumPy defines in C: no class that Python
// code makes is one.
inline bool numpy_type(const PyTypeObject* type, const char* name) {
    return !(type->tp_flags & Py_TPFLAGS_HEAPTYPE) && std::strcmp(type->tp_name, name) == 0;
}

// Whether `obj` is an instance of NumPy's own type `name` or of a subclass of it: that static
// type in the method resolution order of obj's type. The test reads no name that Python code
// could have rebound, and runs no Python code.
inline bool numpy_instance(PyObject* obj, const char* name) {
    PyObject* mro = Py_TYPE(obj)->tp_mro;
    for (Py_ssize_t k = 0; mro && k < PyTuple_GET_SIZE(mro); ++k) {
        if (numpy_type(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, k)), name)) {
            return true;
        }
    }
    return false;
}

// Whether `array` is a NumPy array (numpy.ndarray or a subclass of it).
inline bool numpy_array(PyObject* array) {
    return numpy_instance(array, "numpy.ndarray");
}

// The kind letter of a NumPy array's dtype ('f', 'i', 'c', 'O', ...), read from the array object
// as NumPy's C API lays it out: the leading fields of PyArrayObject_fields and PyArray_Descr,
// which every compiled extension reads in place (PyArray_DESCR), so NumPy keeps them. No Python
// code runs, and a subclass's own `dtype` has no say. `array` must be a NumPy array.
inline char dtype_kind(PyObject* array) {
    struct DescrHead {
        PyObject ob_base;
        PyTypeObject* typeobj;
        char kind;
    };
    struct ArrayHead {
        PyObject ob_base;
        char* data;
        int nd;
        Py_ssize_t* dimensions;
        Py_ssize_t* strides;
        PyObject* base;
        const DescrHead* descr;
    };
    return reinterpret_cast<const ArrayHead*>(array)->descr->kind;
}

// The buffer every view holds, and the address of each element.
class StridedBuffer {
  public:
    StridedBuffer(const StridedBuffer&) = delete;
    StridedBuffer& operator=(const StridedBuffer&) = delete;

    Py_ssize_t size() const { return size_; }
    int ndim() const { return buffer().ndim; }
    Py_ssize_t shape(int d) const { return buffer().shape[d]; }
    Py_ssize_t stride(int d) const { return buffer().strides[d]; }
    // The buffer's shape, valid while the view lives.
    std::span<const Py_ssize_t> dims() const {
        return {buffer().shape, static_cast<size_t>(buffer().ndim)};
    }

    // ValueError unless the buffer holds `expected` elements: those of another view walked
    // along with this one, or a count of the caller's.
    void require_size(Py_ssize_t expected) const {
        if (size_ != expected) {
            raisef(PyExc_ValueError, "an array of size %zd where size %zd was expected", size_,
                   expected);
        }
    }
    // ValueError unless the buffer has the shape `dims`, one that Python code gave.
    void require_shape(std::span<const Py_ssize_t> dims) const {
        if (!has_dims(dims)) {
            raise(PyExc_ValueError, "the shape of an array disagrees with its buffer");
        }
    }

  protected:
    const Py_buffer& buffer() const { return held_.get(); }

    // A view that reads, or (with `writable`) one that writes: its constructor then tests the
    // element type and hands the Writable to accept_writes.
    StridedBuffer(PyObject* array, bool writable)
        : held_(ndarray(array), PyBUF_RECORDS_RO), writable_(writable) {
        const Py_buffer& view = buffer();
        Py_ssize_t expected_stride = view.itemsize;
        for (int d = view.ndim - 1; d >= 0; --d) {
            size_ *= view.shape[d];
            if (view.shape[d] != 1 && view.strides[d] != expected_stride) contiguous_ = false;
            expected_stride *= view.shape[d];
        }
    }
    // ValueError unless the buffer may be written and has the shape the caller asked for.
    void accept_writes(const Writable& writable) const {
        // NumPy's message for a write to a read-only array.
        if (buffer().readonly) raise(PyExc_ValueError, "assignment destination is read-only");
        if (!has_dims(writable.dims())) raise_other_shape(writable.dims());
    }
    ~StridedBuffer() = default;

    // Whether the items are of one of `codes`, `itemsize` bytes each, in the machine's byte
    // order (holds_items).
    bool holds(const char* codes, Py_ssize_t itemsize) const {
        return holds_items(buffer(), codes, itemsize);
    }

    // TypeError for items of another type than the view's, `what` ("a float64 array").
    [[noreturn]] void raise_layout(const char* what) const {
        const char* format = buffer().format;
        raisef(PyExc_TypeError, "expected %s, not an array of buffer format '%s'", what,
               format ? format : "B");
    }

    // Out of line, so that the test stays a single compare in the element loops.
    [[noreturn, gnu::cold, gnu::noinline]] static void raise_out_of_bounds(Py_ssize_t index,
                                                                           Py_ssize_t size) {
        raisef(PyExc_IndexError, "index %zd is out of bounds for an array of %zd elements", index,
               size);
    }

    void require_writable() const {
        if (!writable_) raise(PyExc_SystemError, "write through a read-only array view");
    }

    char* address(Py_ssize_t i) const {
        if (static_cast<size_t>(i) >= static_cast<size_t>(size_)) raise_out_of_bounds(i, size_);
        const Py_buffer& view = buffer();
        char* item = static_cast<char*>(view.buf);
        if (contiguous_) return item + i * view.itemsize;
        for (int d = view.ndim - 1; d > 0; --d) {
            item += (i % view.shape[d]) * view.strides[d];
            i /= view.shape[d];
        }
        return item + i * view.strides[0];
    }

    // Element (i, j) of a two-dimensional buffer.
    char* address(Py_ssize_t i, Py_ssize_t j) const {
        const Py_buffer& view = buffer();
        bool inside = view.ndim == 2 && 0 <= i && i < view.shape[0] && 0 <= j && j < view.shape[1];
        if (!inside) [[unlikely]] {
            raise(PyExc_IndexError, "index out of bounds of a two-dimensional array");
        }
        return static_cast<char*>(view.buf) + i * view.strides[0] + j * view.strides[1];
    }

    // Calls visit(flat index, address) for every element, in row-major order.
    template <class F>
    void for_each_address(F&& visit) const {
        const Py_buffer& view = buffer();
        char* base = static_cast<char*>(view.buf);
        if (size_ == 0) return;
        if (contiguous_) {
            for (Py_ssize_t i = 0; i < size_; ++i) visit(i, base + i * view.itemsize);
            return;
        }
        int ndim = view.ndim;
        std::vector<Py_ssize_t> index(ndim, 0);
        Py_ssize_t inner = view.shape[ndim - 1], step = view.strides[ndim - 1];
        Py_ssize_t flat = 0;
        for (char* row = base;;) {
            for (Py_ssize_t k = 0; k < inner; ++k) visit(flat++, row + k * step);
            int d = ndim - 2;
            for (; d >= 0 && ++index[d] == view.shape[d]; --d) {
                index[d] = 0;
                row -= (view.shape[d] - 1) * view.strides[d];
            }
            if (d < 0) return;
            row += view.strides[d];
        }
    }

    // The items as plain memory when they lie one after the other, aligned for T; null
    // otherwise (an empty array gives null too).
    template <class T>
    T* plain_items() const {
        bool aligned = reinterpret_cast<std::uintptr_t>(buffer().buf) % alignof(T) == 0;
        return contiguous_ && aligned && size_ > 0 ? static_cast<T*>(buffer().buf) : nullptr;
    }
    // T may itself be a pointer, whose bytes are what is copied.
    // NOLINTBEGIN(bugprone-sizeof-expression,bugprone-multi-level-implicit-pointer-conversion)
    template <class T>
    static T load(const char* item) {
        T value;
        std::memcpy(&value, item, sizeof value);
        return value;
    }
    template <class T>
    static void store(char* item, T value) {
        std::memcpy(item, &value, sizeof value);
    }
    // NOLINTEND(bugprone-sizeof-expression,bugprone-multi-level-implicit-pointer-conversion)

  private:
    // The array itself when it is a NumPy array, else TypeError.
    static PyObject* ndarray(PyObject* array) {
        if (numpy_array(array)) return array;
        raisef(PyExc_TypeError, "expected a numpy.ndarray, not %.200s", Py_TYPE(array)->tp_name);
    }

    bool has_dims(std::span<const Py_ssize_t> dims) const {
        return std::ranges::equal(dims, this->dims());
    }

    // Told by the sizes where they differ, else by the shapes.
    [[noreturn]] void raise_other_shape(std::span<const Py_ssize_t> dims) const {
        Py_ssize_t expected = 1;
        bool counted = true;
        for (Py_ssize_t dim : dims) {
            counted = counted && dim >= 0 && (dim == 0 || expected <= PY_SSIZE_T_MAX / dim);
            if (counted) expected *= dim;
        }
        if (counted && expected != size_) require_size(expected);
        raisef(PyExc_ValueError, "an array of shape %R where shape %R was expected",
               shape_tuple(this->dims()).get(), shape_tuple(dims).get());
    }

    HeldBuffer held_;
    Py_ssize_t size_ = 1;
    bool contiguous_ = true;
    bool writable_;
};

// An object array. A null slot (NumPy makes them, for instance when unpickling) reads as None,
// as NumPy's own indexing gives it.
//
// Elements are handed out as owned references only: any Python code that runs while one is in
// use (an attribute, a conversion, a call) may store into its slot and drop the array's
// reference, so a borrowed one could not outlive the next call.
class ObjectView : public StridedBuffer {
  public:
    explicit ObjectView(PyObject* array) : StridedBuffer(array, false) { check_items(); }
    ObjectView(PyObject* array, const Writable& writable) : StridedBuffer(array, true) {
        check_items();
        accept_writes(writable);
    }

    // Whether `array` is a NumPy array of objects, which NumPy's conversions to objects hand
    // back as it is: a caller may skip such a conversion. An array of NumPy's own type tells by
    // the class of its dtype, one of NumPy's own types as well, without the cost of a buffer;
    // a subclass, whose `dtype` may be anything, by its buffer. A buffer that cannot be had (a
    // dtype NumPy exports none for) answers no.
    static bool holds_objects(PyObject* array) {
        if (numpy_type(Py_TYPE(array), "numpy.ndarray")) {
            Ref dtype = Ref::steal(PyObject_GetAttr(array, runtime_names.dtype));
            if (!dtype) PyErr_Clear();
            return dtype && numpy_type(Py_TYPE(dtype.get()), "numpy.dtypes.ObjectDType");
        }
        Py_buffer view;
        if (!numpy_array(array)) return false;
        if (PyObject_GetBuffer(array, &view, PyBUF_RECORDS_RO) != 0) {
            PyErr_Clear();
            return false;
        }
        const bool objects = holds_items(view, "O", sizeof(PyObject*));
        PyBuffer_Release(&view);
        return objects;
    }

    Ref operator[](Py_ssize_t i) const { return object_at(address(i)); }
    // Element (i, j) of a two-dimensional array.
    Ref at(Py_ssize_t i, Py_ssize_t j) const { return object_at(address(i, j)); }

    // Stores a new reference to `value`; the old element is released after the store.
    void set(Py_ssize_t i, PyObject* value) {
        require_writable();
        char* item = address(i);
        auto* old = load<PyObject*>(item);
        store(item, Py_NewRef(value));
        Py_XDECREF(old);
    }

    // Calls visit(flat index, element) in row-major order; the element is held while visit
    // runs. The slots are read anew at each step, so what visit stores is seen after it.
    template <class F>
    void for_each(F&& visit) const {
        for_each_address([&](Py_ssize_t i, const char* item) {
            const Ref element = object_at(item);
            visit(i, element);
        });
    }

    // Every element in row-major order, each held: for a loop that comes back to elements by
    // index without a view access and a new reference each time.
    std::vector<Ref> held() const {
        std::vector<Ref> elements;
        elements.reserve(static_cast<size_t>(size()));
        for_each([&](Py_ssize_t, const Ref& element) { elements.push_back(element); });
        return elements;
    }

  private:
    void check_items() const {
        if (!holds("O", sizeof(PyObject*))) raise_layout("an object array");
    }
    static Ref object_at(const char* item) {
        auto* object = load<PyObject*>(item);
        return Ref::borrow(object ? object : Py_None);
    }
};

// An array of one number type, of any shape: double for Float64View, int32_t for Int32View.
template <class T>
class NumberView : public StridedBuffer {
  public:
    explicit NumberView(PyObject* array) : StridedBuffer(array, false) { check_items(); }
    NumberView(PyObject* array, const Writable& writable) : StridedBuffer(array, true) {
        check_items();
        accept_writes(writable);
    }

    T operator[](Py_ssize_t i) const { return load<T>(address(i)); }
    void set(Py_ssize_t i, T value) {
        require_writable();
        store(address(i), value);
    }
    // Stores value_of(flat index) into every element, in row-major order.
    template <class F>
    void fill(F&& value_of) {
        require_writable();
        for_each_address(
            [&](Py_ssize_t i, char* item) { store(item, static_cast<T>(value_of(i))); });
    }

    // Calls visit(flat index, value) in row-major order.
    template <class F>
    void for_each(F&& visit) const {
        for_each_address([&](Py_ssize_t i, const char* item) { visit(i, load<T>(item)); });
    }
    // The elements in row-major order as plain memory, for loops that index them at random;
    // empty when they are not one after the other and aligned (or there are none).
    std::span<const T> items() const {
        const T* first = plain_items<T>();
        return first ? std::span<const T>(first, static_cast<size_t>(size()))
                     : std::span<const T>();
    }
    std::span<T> writable_items() {
        require_writable();
        T* first = plain_items<T>();
        return first ? std::span<T>(first, static_cast<size_t>(size())) : std::span<T>();
    }

  private:
    void check_items() const;
};

template <>
inline void NumberView<double>::check_items() const {
    if (!holds("d", sizeof(double))) raise_layout("a float64 array");
}
template <>
inline void NumberView<int32_t>::check_items() const {
    if (!holds("ilq", sizeof(int32_t))) raise_layout("an int32 array");
}

template <>
inline void NumberView<int64_t>::check_items() const {
    if (!holds("ilq", sizeof(int64_t))) raise_layout("an int64 array");
}

using Float64View = NumberView<double>;
using Int32View = NumberView<int32_t>;
using Int64View = NumberView<int64_t>;

// A one-dimensional array of int32 or int64, such as the indptr and indices of a SciPy sparse
// matrix; read-only.
class IndexView : public StridedBuffer {
  public:
    explicit IndexView(PyObject* array)
        : StridedBuffer(array, false), wide_(holds("ilq", sizeof(int64_t))) {
        if (!wide_ && !holds("ilq", sizeof(int32_t))) raise_layout("an index array");
        if (ndim() != 1) {
            raisef(PyExc_ValueError,
                   "expected a one-dimensional index array, not one of %d dimensions", ndim());
        }
    }

    int64_t operator[](Py_ssize_t i) const {
        const char* item = address(i);
        return wide_ ? load<int64_t>(item) : load<int32_t>(item);
    }
    // The items as plain memory when they are of T (int32_t or int64_t), one after the other
    // and aligned; empty otherwise (or when there are none).
    template <class T>
    std::span<const T> items() const {
        const T* first = (sizeof(T) == sizeof(int64_t)) == wide_ ? plain_items<T>() : nullptr;
        return first ? std::span<const T>(first, static_cast<size_t>(size()))
                     : std::span<const T>();
    }

  private:
    bool wide_;
};

// A float16's value, which a double holds exactly, as NumPy widens it: an infinity or a NaN
// keeps its sign and its payload.
inline double half_value(std::uint16_t bits) {
    const std::uint64_t sign = static_cast<std::uint64_t>(bits & 0x8000U) << 48;
    const unsigned exponent = (bits >> 10) & 0x1fU;
    const std::uint64_t mantissa = bits & 0x3ffU;
    if (exponent == 0) {  // zero or subnormal: mantissa * 2^-24
        double magnitude = static_cast<double>(mantissa) * 0x1p-24;
        return sign ? -magnitude : magnitude;
    }
    const std::uint64_t widened =
        exponent == 0x1f ? 0x7ffULL : exponent + 1023 - 15;  // 1023 and 15: the two biases
    return std::bit_cast<double>(sign | widened << 52 | mantissa << 42);
}

// An array of booleans, integers or reals of up to 64 bits (float16 to float64), in either byte
// order; read-only. Each element is handed out as a value of its own C type (a boolean as bool,
// a float16 as the double that holds it), so that a caller tests it in its own type, as NumPy
// does, and converts it as NumPy's cast does: every such value has a double, so the cast
// neither overflows nor warns. (A long double may do both, and is left to NumPy.)
class RealView : public StridedBuffer {
  public:
    // TypeError for items of another type.
    explicit RealView(PyObject* array) : StridedBuffer(array, false), item_(item_of(buffer())) {
        if (item_.type == Type::none) raise_layout("an array of booleans, integers or reals");
    }

    // Whether `array` is a NumPy array whose items such a view reads; no, with no error set, for
    // one that exports no buffer.
    static bool reads(PyObject* array) {
        Py_buffer view;
        if (!numpy_array(array)) return false;
        if (PyObject_GetBuffer(array, &view, PyBUF_RECORDS_RO) != 0) {
            PyErr_Clear();
            return false;
        }
        const bool readable = item_of(view).type != Type::none;
        PyBuffer_Release(&view);
        return readable;
    }

    // Calls visit(flat index, value) for every element, in row-major order.
    template <class F>
    void for_each(F&& visit) const {
        switch (item_.type) {
            case Type::boolean:
                return each<std::uint8_t>(visit, [](std::uint8_t byte) { return byte != 0; });
            case Type::int8:
                return each<std::int8_t>(visit);
            case Type::int16:
                return each<std::int16_t>(visit);
            case Type::int32:
                return each<std::int32_t>(visit);
            case Type::int64:
                return each<std::int64_t>(visit);
            case Type::uint8:
                return each<std::uint8_t>(visit);
            case Type::uint16:
                return each<std::uint16_t>(visit);
            case Type::uint32:
                return each<std::uint32_t>(visit);
            case Type::uint64:
                return each<std::uint64_t>(visit);
            case Type::float16:
                return each<std::uint16_t>(visit, half_value);
            case Type::float32:
                return each<float>(visit);
            case Type::float64:
                return each<double>(visit);
            case Type::none:
                return;
        }
    }

  private:
    enum class Type : std::uint8_t {
        none,
        boolean,
        int8,
        int16,
        int32,
        int64,
        uint8,
        uint16,
        uint32,
        uint64,
        float16,
        float32,
        float64
    };
    struct Item {
        Type type = Type::none;
        bool swapped = false;  // stored in the other byte order than the machine's
    };

    // The item type that a buffer's format names: one struct-module code, bare or after a
    // byte-order prefix, the width told by the item size.
    static Item item_of(const Py_buffer& buffer) {
        std::string_view format = buffer.format ? buffer.format : "B";
        constexpr char machine = std::endian::native == std::endian::little ? '<' : '>';
        Item item;
        if (format.size() == 2 &&
            std::string_view("@=<>!").find(format[0]) != std::string_view::npos) {
            item.swapped = format[0] != '@' && format[0] != '=' && format[0] != machine &&
                           !(format[0] == '!' && machine == '>');
            format.remove_prefix(1);
        }
        if (format.size() != 1) return {};
        item.type = type_of(format[0], buffer.itemsize);
        return item;
    }
    static Type type_of(char code, Py_ssize_t itemsize) {
        constexpr std::array<Type, 4> signed_types{Type::int8, Type::int16, Type::int32,
                                                   Type::int64};
        constexpr std::array<Type, 4> unsigned_types{Type::uint8, Type::uint16, Type::uint32,
                                                     Type::uint64};
        const int width = std::countr_zero(static_cast<std::uint64_t>(itemsize));
        const bool power =
            itemsize > 0 && std::has_single_bit(static_cast<std::uint64_t>(itemsize));
        if (std::string_view("bhilq").find(code) != std::string_view::npos) {
            return power && width < 4 ? signed_types[width] : Type::none;
        }
        if (std::string_view("BHILQ").find(code) != std::string_view::npos) {
            return power && width < 4 ? unsigned_types[width] : Type::none;
        }
        switch (code) {
            case '?':
                return itemsize == 1 ? Type::boolean : Type::none;
            case 'e':
                return itemsize == 2 ? Type::float16 : Type::none;
            case 'f':
                return itemsize == sizeof(float) ? Type::float32 : Type::none;
            case 'd':
                return itemsize == sizeof(double) ? Type::float64 : Type::none;
            default:
                return Type::none;
        }
    }

    // The items stored as `Stored`, each handed to visit as convert makes it a value.
    template <class Stored, class F, class Convert = std::identity>
    void each(F& visit, Convert convert = {}) const {
        if (item_.swapped) {
            for_each_address([&](Py_ssize_t i, const char* item) {
                std::array<char, sizeof(Stored)> bytes{};
                std::reverse_copy(item, item + sizeof(Stored), bytes.begin());
                visit(i, convert(load<Stored>(bytes.data())));
            });
            return;
        }
        for_each_address(
            [&](Py_ssize_t i, const char* item) { visit(i, convert(load<Stored>(item))); });
    }

    Item item_;
};

}  // namespace qx
