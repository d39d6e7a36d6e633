// Stand-in for the buffer views of the shared runtime still under way, spelled as they will
// be; removed once they land.
#pragma once

#include "buffer.hpp"

#include <cstdint>
#include <cstring>

namespace qx {

// Row-major access to the elements of an array of any shape and strides.
class StridedView {
  public:
    StridedView(PyObject* array, int flags, const char* kind, bool (*format_ok)(const char*),
                Py_ssize_t itemsize)
        : buffer_(array, flags) {
        // Item size and format are both checked up front, since the accessors below copy raw bytes
        // and do no checks of their own.
        const Py_buffer& v = buffer_.view();
        if (v.itemsize != itemsize || !v.format || !format_ok(v.format)) {
            raisef(PyExc_TypeError, "expected an array of %s", kind);
        }
    }
    Py_ssize_t size() const { return buffer_.size(); }
    int ndim() const { return buffer_.view().ndim; }
    Py_ssize_t shape(int d) const { return buffer_.view().shape[d]; }

  protected:
    // visit(i, address of element i) for every element in row-major order.
    template <class F>
    void for_each_address(F&& visit) const {
        // The counter follows the row-major walk, so i is the same flat index that `address`
        // accepts.
        Py_ssize_t i = 0;
        buffer_.for_each([&](char* p) { visit(i++, p); });
    }
    // Peels the flat index apart from the last dimension, which varies fastest. With shape (2, 3)
    // and strides (24, 8), index 4 gives 4 % 3 = 1, adding 8 bytes, then 4 / 3 = 1, adding 24, so
    // 32 in total. A zero-dimensional array skips the loop and yields its only element. The index
    // must lie in [0, size): there is no range check, and an extent of zero would divide by zero.
    char* address(Py_ssize_t flat) const {
        const Py_buffer& v = buffer_.view();
        char* p = static_cast<char*>(v.buf);
        for (int d = v.ndim - 1; d >= 0; --d) {
            Py_ssize_t n = v.shape[d];
            p += (flat % n) * v.strides[d];
            flat /= n;
        }
        return p;
    }

  private:
    Buffer buffer_;
};

// An empty tag that picks the writable constructors, so that write access shows at the place where
// a view is made.
inline constexpr struct Writable {
} writable;

class ObjectView : public StridedView {
  public:
    explicit ObjectView(PyObject* array)
        : StridedView(array, PyBUF_RECORDS_RO, "objects", is_object, sizeof(PyObject*)) {}
    // PyBUF_RECORDS requests a writable buffer, so a read-only array, such as a broadcast view, is
    // refused here and not at the first `set`.
    ObjectView(PyObject* array, Writable)
        : StridedView(array, PyBUF_RECORDS, "objects", is_object, sizeof(PyObject*)) {}
    // The reference is borrowed from the slot: a caller that runs Python code while using the
    // element must hold its own reference, since that code may overwrite the slot.
    PyObject* operator[](Py_ssize_t i) const {
        PyObject* item;
        std::memcpy(&item, address(i), sizeof item);
        return item ? item : Py_None;
    }
    // visit(i, element i) in row-major order; a null slot reads as None.
    template <class F>
    void for_each(F&& visit) const {
        for_each_address([&](Py_ssize_t i, char* p) {
            PyObject* item;
            std::memcpy(&item, p, sizeof item);
            visit(i, item ? item : Py_None);
        });
    }
    void set(Py_ssize_t i, PyObject* value) const {
        PyObject* old;
        char* p = address(i);
        std::memcpy(&old, p, sizeof old);
        // The new reference is taken before the old one is dropped, so storing the same object
        // again cannot free it. The release comes last because it may run Python code, which must
        // find the slot already updated. The old slot may be null, hence Py_XDECREF.
        PyObject* stored = Py_NewRef(value);
        std::memcpy(p, &stored, sizeof stored);
        Py_XDECREF(old);
    }

  private:
    static bool is_object(const char* f) { return std::strcmp(f, "O") == 0; }
};

class Float64View : public StridedView {
  public:
    explicit Float64View(PyObject* array)
        : StridedView(array, PyBUF_RECORDS_RO, "float64", is_double, sizeof(double)) {}
    Float64View(PyObject* array, Writable)
        : StridedView(array, PyBUF_RECORDS, "float64", is_double, sizeof(double)) {}
    double operator[](Py_ssize_t i) const {
        double value;
        std::memcpy(&value, address(i), sizeof value);
        return value;
    }
    void set(Py_ssize_t i, double value) const { std::memcpy(address(i), &value, sizeof value); }

  private:
    // Big-endian data, spelled ">d", is refused because the bytes are copied without swapping.
    static bool is_double(const char* f) {
        return std::strcmp(f, "d") == 0 || std::strcmp(f, "<d") == 0 || std::strcmp(f, "=d") == 0;
    }
};

class IndexView {
  public:
    explicit IndexView(PyObject* array) : buffer_(array, PyBUF_RECORDS_RO) {
        const Py_buffer& v = buffer_.view();
        // Only the last format character is compared, so a byte-order prefix as in "<i" passes,
        // while unsigned codes such as "I" fail. The width comes from itemsize, since "l" is 4 or
        // 8 bytes depending on the platform.
        if (v.ndim != 1 || !v.format || (v.itemsize != 4 && v.itemsize != 8) ||
            !std::strchr("ilqn", v.format[std::strlen(v.format) - 1])) {
            raise(PyExc_TypeError, "expected a one-dimensional array of int32 or int64");
        }
    }
    Py_ssize_t size() const { return buffer_.view().shape[0]; }
    int64_t operator[](Py_ssize_t i) const {
        const Py_buffer& v = buffer_.view();
        // Stepping by the stride and not by the item size lets slices work: every second element
        // of an int32 array has stride 8, so index 3 is read at byte 24.
        const char* p = static_cast<const char*>(v.buf) + i * v.strides[0];
        // Four-byte items are read as int32_t first, so that negative values keep their sign when
        // widened to 64 bits.
        if (v.itemsize == 4) {
            int32_t value;
            std::memcpy(&value, p, sizeof value);
            return value;
        }
        int64_t value;
        std::memcpy(&value, p, sizeof value);
        return value;
    }

  private:
    Buffer buffer_;
};

}  // namespace qx

