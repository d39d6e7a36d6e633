// The native functions the modules exchange through their export tables: handle capsules of
// `_common` and the error texts of `_exception`.
#pragma once

#include "module.hpp"

namespace qx {

inline constexpr const char common_module[] = "quorixpy._common";
inline constexpr const char exception_module[] = "quorixpy._exception";
inline constexpr const char wrapptr_signature[] = "PyObject *(void *)";
inline constexpr const char ptr_signature[] = "void *(PyObject *)";
inline constexpr const char errormsg_signature[] = "PyObject *(void *)";

// A function bound from another module's export table; callable once bound.
template <class Signature>
class NativeFunction;

template <class R, class... A>
class NativeFunction<R(A...)> {
  public:
    R operator()(A... args) const { return reinterpret_cast<R (*)(A...)>(entry_)(args...); }
    NativeImport import_from(const char* module, const char* name, const char* signature) {
        return {module, name, signature, &entry_};
    }

  private:
    void* entry_ = nullptr;
};

using WrapPtr = NativeFunction<PyObject*(void*)>;
using Ptr = NativeFunction<void*(PyObject*)>;
using ErrorText = NativeFunction<PyObject*(void*)>;

// The import-table rows that bind these functions under their exported names.
inline NativeImport import_wrapptr(WrapPtr& f) {
    return f.import_from(common_module, "_wrapptr", wrapptr_signature);
}
inline NativeImport import_ptr(Ptr& f) {
    return f.import_from(common_module, "_ptr", ptr_signature);
}
inline NativeImport import_env_errormsg(ErrorText& f) {
    return f.import_from(exception_module, "_get_env_errormsg_string", errormsg_signature);
}
inline NativeImport import_model_errormsg(ErrorText& f) {
    return f.import_from(exception_module, "_get_model_errormsg_string", errormsg_signature);
}

// The raw handle in a handle capsule (null for None); fails when `_ptr` left an error.
inline void* handle_of(const Ptr& ptr, PyObject* capsule) {
    void* handle = ptr(capsule);
    if (!handle && PyErr_Occurred()) fail();
    return handle;
}

// A new handle capsule, or None for a null handle.
inline Ref wrap_handle(const WrapPtr& wrapptr, void* handle) {
    return Ref::own(wrapptr(handle));
}

}  // namespace qx
