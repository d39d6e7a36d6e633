// Stand-in for the shared runtime pieces still under way (interned names, buffer views, the
// scalar layout header, a few call helpers), spelled as they will be; removed once they land.
#pragma once

#include "../arrayform.hpp"
#include "buffer.hpp"

#if __has_include("scalar_layout.hpp")
#include "scalar_layout.hpp"
#else
#include "quorix_scalar.h"
#endif

#include <cstdint>
#include <cstring>

namespace qx {

inline bool is_true(PyObject* value) {
    return check(PyObject_IsTrue(value));
}

inline bool is_instance(PyObject* value, PyObject* cls) {
    return check(PyObject_IsInstance(value, cls));
}

template <class... A>
Ref call_method(PyObject* obj, PyObject* name, A... args) {
    PyObject* argv[] = {obj, static_cast<PyObject*>(args)...};
    return Ref::own(PyObject_VectorcallMethod(name, argv, (sizeof...(A) + 1), nullptr));
}

inline void setattr(PyObject* obj, PyObject* name, PyObject* value) {
    check(PyObject_SetAttr(obj, name, value));
}

// Row-major access to the elements of an array of any shape and strides.
class StridedView {
  public:
    StridedView(PyObject* array, int flags, const char* kind, bool (*format_ok)(const char*),
                Py_ssize_t itemsize)
        : buffer_(array, flags) {
        const Py_buffer& v = buffer_.view();
        if (v.itemsize != itemsize || !v.format || !format_ok(v.format)) {
            raisef(PyExc_TypeError, "expected an array of %s", kind);
        }
    }
    Py_ssize_t size() const { return buffer_.size(); }
    int ndim() const { return buffer_.view().ndim; }
    Py_ssize_t shape(int d) const { return buffer_.view().shape[d]; }

  protected:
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

inline constexpr struct Writable {
} writable;

class ObjectView : public StridedView {
  public:
    explicit ObjectView(PyObject* array)
        : StridedView(array, PyBUF_RECORDS_RO, "objects", is_object, sizeof(PyObject*)) {}
    ObjectView(PyObject* array, Writable)
        : StridedView(array, PyBUF_RECORDS, "objects", is_object, sizeof(PyObject*)) {}
    PyObject* operator[](Py_ssize_t i) const {
        PyObject* item;
        std::memcpy(&item, address(i), sizeof item);
        return item ? item : Py_None;
    }
    void set(Py_ssize_t i, PyObject* value) const {
        PyObject* old;
        char* p = address(i);
        std::memcpy(&old, p, sizeof old);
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
    static bool is_double(const char* f) {
        return std::strcmp(f, "d") == 0 || std::strcmp(f, "<d") == 0 || std::strcmp(f, "=d") == 0;
    }
};

class IndexView {
  public:
    explicit IndexView(PyObject* array) : buffer_(array, PyBUF_RECORDS_RO) {
        const Py_buffer& v = buffer_.view();
        if (v.ndim != 1 || !v.format || (v.itemsize != 4 && v.itemsize != 8) ||
            !std::strchr("ilqn", v.format[std::strlen(v.format) - 1])) {
            raise(PyExc_TypeError, "expected a one-dimensional array of int32 or int64");
        }
    }
    Py_ssize_t size() const { return buffer_.view().shape[0]; }
    int64_t operator[](Py_ssize_t i) const {
        const Py_buffer& v = buffer_.view();
        const char* p = static_cast<const char*>(v.buf) + i * v.strides[0];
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

namespace arrayform {

#define MLINEXPR_NAMES(X)                                                                        \
    X(learr, "_learr") X(const_, "_const") X(matmulparts, "_matmulparts")                       \
    X(is_compact, "_is_compact") X(keep_compact, "_keep_compact")                               \
    X(allows_compact, "_allows_compact") X(zeros, "zeros") X(zeros_full, "_zeros_full")         \
    X(concat_matmulparts, "_concat_matmulparts") X(to_full, "_to_full")                         \
    X(from_compact_affine_expr, "_from_compact_affine_expr")                                    \
    X(from_matmul_right_ndarray, "_from_matmul_right_ndarray")                                  \
    X(from_matmul_right_spmatrix, "_from_matmul_right_spmatrix")                                \
    X(from_matmul_left_ndarray, "_from_matmul_left_ndarray")                                    \
    X(from_matmul_left_spmatrix, "_from_matmul_left_spmatrix")                                  \
    X(from_matmul_left, "_from_matmul_left") X(from_matmul_right, "_from_matmul_right")         \
    X(from_mvar, "_from_mvar") X(from_mvar_compact, "_from_mvar_compact")                       \
    X(from_mvar_full, "_from_mvar_full") X(vararr, "_vararr") X(MVar, "MVar")                   \
    X(MLinExpr, "MLinExpr") X(Var, "Var") X(broadcast_shapes, "_broadcast_shapes")              \
    X(matmul_shape, "_matmul_shape") X(isscalar, "_isscalar") X(shape, "shape") X(ndim, "ndim") \
    X(size, "size") X(data, "data") X(indptr, "indptr") X(indices, "indices") X(T, "T")         \
    X(reshape, "reshape") X(copy, "copy") X(item, "item") X(dtype, "dtype")                     \
    X(sort_indices, "sort_indices") X(sorted_indices, "sorted_indices")                         \
    X(has_sorted_indices, "has_sorted_indices") X(matmulparts_kw, "matmulparts") X(b, "b")      \
    X(A, "A") X(x, "x") X(x_left, "x_left") X(x_right, "x_right") X(format, "format")           \
    X(csr, "csr") X(float64, "float64") X(ndarray, "ndarray") X(matrix, "matrix")              \
    X(imul_compact_scalar, "_imul_compact_scalar") X(imul_compact_ndarray, "_imul_compact_ndarray") \
    X(imul_compact_spmatrix, "_imul_compact_spmatrix") X(imul_full_spmatrix, "_imul_full_spmatrix") \
    X(imul_scalar, "_imul_scalar") X(imul_ndarray, "_imul_ndarray")                            \
    X(mul_compact_ndarray, "_mul_compact_ndarray") X(mul_ndarray_numpy, "_mul_ndarray_numpy")   \
    X(matmul_compact_spmatrix_or_ndarray, "_matmul_compact_spmatrix_or_ndarray")                \
    X(matmul_full_spmatrix_or_ndarray, "_matmul_full_spmatrix_or_ndarray")                      \
    X(rmatmul_compact_spmatrix_or_ndarray, "_rmatmul_compact_spmatrix_or_ndarray")              \
    X(rmatmul_full_spmatrix_or_ndarray, "_rmatmul_full_spmatrix_or_ndarray")                    \
    X(convert_to_full, "_convert_to_full") X(extract_Axb, "_extract_Axb")                      \
    X(add_matmul_part, "_add_matmul_part") X(leading_adim, "_leading_adim") X(mul, "_mul")     \
    X(normalize, "_normalize") X(issparse, "issparse") X(isfinite, "isfinite") X(all, "all")   \
    X(multiply, "multiply") X(out, "out") X(copyto, "copyto") X(require, "require")            \
    X(astype, "astype") X(casting, "casting") X(safe, "safe") X(broadcast_to, "broadcast_to")  \
    X(array, "array") X(asarray, "asarray") X(ones, "ones") X(kron, "kron")                    \
    X(csr_matrix, "csr_matrix") X(toarray, "toarray") X(QRX, "QRX")                            \
    X(ERROR_INVALID_ARGUMENT, "ERROR_INVALID_ARGUMENT")

struct Names {
#define MLINEXPR_NAME_FIELD(field, text) PyObject* field = PyUnicode_InternFromString(text);
    MLINEXPR_NAMES(MLINEXPR_NAME_FIELD)
#undef MLINEXPR_NAME_FIELD
};

inline const Names names;

inline qx::Ref global(PyObject* name) {
    return frame().global(PyUnicode_AsUTF8(name));
}

}  // namespace arrayform
