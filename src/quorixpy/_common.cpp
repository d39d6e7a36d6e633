// Handle capsules, the native export table, text and scalar helpers, shape rules and the
// matrix-product kernels.
#include "module.hpp"

namespace {

PyObject* wrapptr(void* handle) {
    if (!handle) return Py_NewRef(Py_None);
    return PyCapsule_New(handle, nullptr, nullptr);
}

void* ptr(PyObject* obj) {
    if (obj == Py_None) return nullptr;
    return PyCapsule_GetPointer(obj, nullptr);
}

const qx::NativeExport exports[] = {
    {"_wrapptr", "PyObject *(void *)", reinterpret_cast<void*>(&wrapptr)},
    {"_ptr", "void *(PyObject *)", reinterpret_cast<void*>(&ptr)},
};

void body(qx::Module&) {}

qx::ModuleFrame frame("_common", exports, {}, body);

}  // namespace

PyMODINIT_FUNC PyInit__common() {
    return frame.init();
}
