// Typed views over the buffers of arrays. A view settles the layout once, when it is made (the
// buffer is held until the view goes away, and its element type is checked), and then offers
// plain loops: elements by flat row-major index, last index fastest, whatever the shape,
// strides and alignment. Elements are copied in and out with memcpy, so the unaligned fields
// of packed structured arrays read as safely as any other array.
//
// A view is for an array whose element type the caller has settled (one it made through NumPy
// with that dtype, or one it tested); an array of another element type raises SystemError, an
// object without a buffer the interpreter's TypeError.
//
// A loop takes its bound from the view it walks. What an array says of itself through Python
// (its `shape`, `size`, `ndim`) may disagree with its buffer; a loop over two views checks
// them against each other with require_size first, and element access outside the buffer
// raises IndexError rather than reading or writing past it.
#pragma once

#include "ref.hpp"

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace qx {

// Asks a view for write access: `qx::ObjectView cells(array, qx::writable)`.
struct Writable {
    explicit constexpr Writable() = default;
};
inline constexpr Writable writable{};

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

// The buffer every view holds, and the address of each element.
class StridedBuffer {
  public:
    StridedBuffer(const StridedBuffer&) = delete;
    StridedBuffer& operator=(const StridedBuffer&) = delete;

    Py_ssize_t size() const { return size_; }
    int ndim() const { return buffer_.ndim; }
    Py_ssize_t shape(int d) const { return buffer_.shape[d]; }
    Py_ssize_t stride(int d) const { return buffer_.strides[d]; }

    // ValueError unless the buffer holds `expected` elements: those of another view walked
    // along with this one, or of an array made from a shape that Python code gave.
    void require_size(Py_ssize_t expected) const {
        if (size_ != expected) {
            raisef(PyExc_ValueError, "an array of size %zd where size %zd was expected", size_,
                   expected);
        }
    }
    // ValueError unless the buffer has the shape `dims`, one that Python code gave.
    void require_shape(std::span<const Py_ssize_t> dims) const {
        bool same = dims.size() == static_cast<size_t>(buffer_.ndim);
        for (size_t d = 0; same && d < dims.size(); ++d) same = dims[d] == buffer_.shape[d];
        if (!same) raise(PyExc_ValueError, "the shape of an array disagrees with its buffer");
    }

  protected:
    StridedBuffer(PyObject* array, bool writable) : writable_(writable) {
        int flags = writable ? PyBUF_RECORDS : PyBUF_RECORDS_RO;
        check(PyObject_GetBuffer(array, &buffer_, flags));
        Py_ssize_t expected_stride = buffer_.itemsize;
        for (int d = buffer_.ndim - 1; d >= 0; --d) {
            size_ *= buffer_.shape[d];
            if (buffer_.shape[d] != 1 && buffer_.strides[d] != expected_stride) {
                contiguous_ = false;
            }
            expected_stride *= buffer_.shape[d];
        }
    }
    ~StridedBuffer() { PyBuffer_Release(&buffer_); }

    // Whether the items are of one of the struct-module `codes`, `itemsize` bytes each, in the
    // machine's byte order.
    bool holds(const char* codes, Py_ssize_t itemsize) const {
        const char* format = buffer_.format;
        if (!format || buffer_.itemsize != itemsize) return false;
        if (*format == '@' || *format == '=' || *format == (PY_LITTLE_ENDIAN ? '<' : '>')) {
            ++format;
        }
        return format[0] != '\0' && format[1] == '\0' && std::strchr(codes, format[0]);
    }

    [[noreturn]] static void raise_layout(const char* what) {
        raisef(PyExc_SystemError, "unexpected layout of %s", what);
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
        char* item = static_cast<char*>(buffer_.buf);
        if (contiguous_) return item + i * buffer_.itemsize;
        for (int d = buffer_.ndim - 1; d > 0; --d) {
            item += (i % buffer_.shape[d]) * buffer_.strides[d];
            i /= buffer_.shape[d];
        }
        return item + i * buffer_.strides[0];
    }

    // Element (i, j) of a two-dimensional buffer.
    char* address(Py_ssize_t i, Py_ssize_t j) const {
        bool inside =
            buffer_.ndim == 2 && 0 <= i && i < buffer_.shape[0] && 0 <= j && j < buffer_.shape[1];
        if (!inside) [[unlikely]] {
            raise(PyExc_IndexError, "index out of bounds of a two-dimensional array");
        }
        return static_cast<char*>(buffer_.buf) + i * buffer_.strides[0] + j * buffer_.strides[1];
    }

    // Calls visit(flat index, address) for every element, in row-major order.
    template <class F>
    void for_each_address(F&& visit) const {
        char* base = static_cast<char*>(buffer_.buf);
        if (size_ == 0) return;
        if (contiguous_) {
            for (Py_ssize_t i = 0; i < size_; ++i) visit(i, base + i * buffer_.itemsize);
            return;
        }
        int ndim = buffer_.ndim;
        std::vector<Py_ssize_t> index(ndim, 0);
        Py_ssize_t inner = buffer_.shape[ndim - 1], step = buffer_.strides[ndim - 1];
        Py_ssize_t flat = 0;
        for (char* row = base;;) {
            for (Py_ssize_t k = 0; k < inner; ++k) visit(flat++, row + k * step);
            int d = ndim - 2;
            for (; d >= 0 && ++index[d] == buffer_.shape[d]; --d) {
                index[d] = 0;
                row -= (buffer_.shape[d] - 1) * buffer_.strides[d];
            }
            if (d < 0) return;
            row += buffer_.strides[d];
        }
    }

    // The items as plain memory when they lie one after the other, aligned for T; null
    // otherwise (an empty array gives null too).
    template <class T>
    T* plain_items() const {
        bool aligned = reinterpret_cast<std::uintptr_t>(buffer_.buf) % alignof(T) == 0;
        return contiguous_ && aligned && size_ > 0 ? static_cast<T*>(buffer_.buf) : nullptr;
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
    Py_buffer buffer_{};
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
    ObjectView(PyObject* array, Writable) : StridedBuffer(array, true) { check_items(); }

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
    NumberView(PyObject* array, Writable) : StridedBuffer(array, true) { check_items(); }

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

using Float64View = NumberView<double>;
using Int32View = NumberView<int32_t>;

// A one-dimensional array of int32 or int64, such as the indptr and indices of a SciPy sparse
// matrix; read-only.
class IndexView : public StridedBuffer {
  public:
    explicit IndexView(PyObject* array)
        : StridedBuffer(array, false), wide_(holds("ilq", sizeof(int64_t))) {
        if (ndim() != 1 || !(wide_ || holds("ilq", sizeof(int32_t)))) {
            raise_layout("an index array");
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

}  // namespace qx
