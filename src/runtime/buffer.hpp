// Buffers of arrays, walked element by element in row-major order whatever their strides.
#pragma once

#include "ref.hpp"

#include <vector>

namespace qx {

class Buffer {
  public:
    // `flags` as for PyObject_GetBuffer; strides and format are always asked for.
    Buffer(PyObject* obj, int flags) {
        check(PyObject_GetBuffer(obj, &view_, flags | PyBUF_STRIDES | PyBUF_FORMAT));
    }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() { PyBuffer_Release(&view_); }

    const Py_buffer& view() const { return view_; }
    Py_ssize_t size() const {
        Py_ssize_t n = 1;
        for (int d = 0; d < view_.ndim; ++d) n *= view_.shape[d];
        return n;
    }

    // Calls visit(pointer to the element) for every element, last index fastest.
    template <class F>
    void for_each(F&& visit) const {
        int ndim = view_.ndim;
        char* base = static_cast<char*>(view_.buf);
        if (ndim == 0) return visit(base);
        if (size() == 0) return;
        std::vector<Py_ssize_t> index(ndim, 0);
        Py_ssize_t inner = view_.shape[ndim - 1], step = view_.strides[ndim - 1];
        for (char* row = base;;) {
            for (Py_ssize_t i = 0; i < inner; ++i) visit(row + i * step);
            int d = ndim - 2;
            for (; d >= 0 && ++index[d] == view_.shape[d]; --d) {
                index[d] = 0;
                row -= (view_.shape[d] - 1) * view_.strides[d];
            }
            if (d < 0) return;
            row += view_.strides[d];
        }
    }

  private:
    Py_buffer view_{};
};

}  // namespace qx
