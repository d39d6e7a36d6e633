// The test platform module: conversions shared by its thin library calls and its test control.
#pragma once

#include "module.hpp"
#include "quorix130.h"

#include <optional>
#include <string>
#include <vector>

namespace platform {

// The raw handle in a handle capsule; None gives null.
template <class T>
T* handle(PyObject* capsule) {
    if (capsule == Py_None) return nullptr;
    void* raw = PyCapsule_GetPointer(capsule, nullptr);
    if (!raw) qx::fail();
    return static_cast<T*>(raw);
}

// An unnamed capsule without destructor, as the system's handle capsules are; null gives None.
qx::Ref capsule(void* handle);

// A text for the library: str as UTF-8, bytes as they are, None as null.
std::optional<std::string> text_arg(PyObject* obj);
inline const char* c_text(const std::optional<std::string>& text) {
    return text ? text->c_str() : nullptr;
}
int int_arg(PyObject* obj);
double real_arg(PyObject* obj);
// One 8-bit character: a str of one character below 256, a bytes object of one byte, or an int.
char char_arg(PyObject* obj);
std::vector<int> int_list(PyObject* obj);
std::vector<double> real_list(PyObject* obj);

// A text from the library: str when it is valid UTF-8, else the bytes themselves.
qx::Ref text_object(const std::string& text);

// Members of the test control, added to the module after the thin calls.
void add_control(qx::Module& module);

// `binding_probes` and the class `BindingProbe`: native functions that return their bound
// arguments as a tuple.
void add_binding_probes(qx::Module& module);

// `view_items` and `view_store`: the runtime's array views at work on a given array.
void add_view_probes(qx::Module& module);

}  // namespace platform
