// The counter of bench/instructions.py, loaded through ctypes.PyDLL in a process that runs
// under `valgrind --tool=callgrind --collect-atstart=no`: callgrind collects from just before
// the call to just after its result is released, and dumps the count under `name`: nothing
// around the call (ctypes, the caller) is counted, and the caller takes off the count of an
// empty call for the call itself.
#include <Python.h>
#include <valgrind/callgrind.h>

// 0, or -1 with the call's exception set.
extern "C" __attribute__((visibility("default"))) int count_call(PyObject* call, const char* name) {
    CALLGRIND_ZERO_STATS;
    CALLGRIND_TOGGLE_COLLECT;
    PyObject* result = PyObject_CallNoArgs(call);
    const bool failed = result == nullptr;
    Py_XDECREF(result);
    CALLGRIND_TOGGLE_COLLECT;
    CALLGRIND_DUMP_STATS_AT(name);
    return failed ? -1 : 0;
}
