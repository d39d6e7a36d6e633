// The load frame of every extension module of the package: multi-phase initialisation, one
// interpreter per process, no re-initialisation, the interpreter-version warning, the
// module's interned names, the native export table, native imports, then the module body.
//
// A module's state lives in statics of its shared object (the frame, its names table, the
// entries bound from other modules, the types taken at load), not in per-module state: the
// frame admits the module into one interpreter of the process (the one whose load is under way
// or done; a failed load leaves none admitted) and refuses every other, and a loaded module
// refuses a second initialisation, so there is only ever one module object to hold state for.
// Interned names and imported types are held for the life of the process.
//
// A member can outlive a load that failed: Python code that runs in the body (a base class's
// `__init_subclass__`, a metaclass, a GC callback) can take it before the failure. The frame
// then holds no module, and every use of the module's state through the frame (its namespace,
// its globals) raises ImportError naming the module, never reads what the failed load left. A
// later load that succeeds gives every member, old or new, the state of the module it made.
#pragma once

#include "function.hpp"
#include "names.hpp"

#include <initializer_list>
#include <span>
#include <utility>

namespace qx {

// An entry of a module's native export table (`__native_exports__`).
struct NativeExport {
    const char* name;
    const char* signature;
    void* entry;
};

// A function bound from another module's export table at load; `slot` receives its entry.
struct NativeImport {
    const char* module;
    const char* name;
    const char* signature;
    void** slot;
};

// A type taken from another module at load and checked against the instance size this
// module was built for; `slot` receives a reference held for the life of the process.
struct NativeTypeImport {
    const char* module;
    const char* name;
    Py_ssize_t size;
    PyTypeObject** slot;
};

class Module;

// A class to create in a module body: its attributes come first in the namespace, then the
// members in table order. `defaults` gives, by member name, the values of the defaults that
// the members' signatures write as expressions.
struct ClassSpec {
    const char* name;
    const char* doc;  // null: no docstring
    std::initializer_list<PyObject*> bases;
    std::initializer_list<std::pair<const char*, PyObject*>> attributes;
    std::span<const Member> members;
    std::initializer_list<std::pair<const char*, ComputedDefaults>> defaults = {};
};

class ModuleFrame {
  public:
    // `names` is interned at load, before the exports, imports and body.
    ModuleFrame(const char* name, NameTable names, std::span<const NativeExport> exports,
                std::span<const NativeTypeImport> types, std::span<const NativeImport> imports,
                void (*body)(Module&));
    ModuleFrame(const char* name, NameTable names, std::span<const NativeExport> exports,
                std::span<const NativeImport> imports, void (*body)(Module&))
        : ModuleFrame(name, names, exports, {}, imports, body) {}
    // For a module that looks no names up.
    ModuleFrame(const char* name, std::span<const NativeExport> exports,
                std::span<const NativeImport> imports, void (*body)(Module&))
        : ModuleFrame(name, {}, exports, {}, imports, body) {}

    PyObject* init();  // for PyInit_<name>

    // The module's namespace, from the start of the body on; ImportError once the load failed.
    Ref globals() const;
    // A global of the module, else a builtin of the calling frame (looked up as Python code
    // looks its builtins up, whatever mapping they are), looked up now; NameError when neither
    // exists, ImportError once the load failed. The value is a new reference, so that Python
    // code that rebinds the name while the caller uses the value frees nothing the caller holds.
    //
    // The lookup may run Python code (the `__eq__` of a key that Python code put in the
    // namespace). While a load is under way, that code may let the load fail (in another
    // thread) and the namespace go, so the lookup holds it. Once a load has succeeded, the
    // frame holds the module, and the module its namespace, for the life of the process (no load
    // runs again, and a module's `__dict__` cannot be rebound): the namespace needs no
    // reference of its own, and comparisons, which look up two globals at every call, pay none.
    Ref global(PyObject* name) const {
        if (!loaded_) return global_while_loading(name);
        PyObject* value = nullptr;
        const int found = PyDict_GetItemRef(globals_, name, &value);
        if (found > 0) return Ref::steal(value);
        check(found);
        return builtin(name);
    }

  private:
    static PyObject* create(PyObject* spec, PyModuleDef* def);
    static int exec(PyObject* module);
    static ModuleFrame* of(PyModuleDef* def);
    void refuse_other_interpreter() const;
    void run_body(PyObject* module);
    void forget_failed_load(PyObject* module);
    void forget_registry_entry(PyObject* module);
    [[noreturn]] void not_loaded() const;
    Ref global_while_loading(PyObject* name) const;
    // The builtin `name` of the calling frame, for a name that the module does not bind.
    static Ref builtin(PyObject* name);

    PyModuleDef def_;  // first member: the frame is found from its definition
    PyModuleDef_Slot slots_[4];
    const char* name_;
    NameTable names_;
    std::span<const NativeExport> exports_;
    std::span<const NativeTypeImport> types_;
    std::span<const NativeImport> imports_;
    void (*body_)(Module&);
    PyObject* module_ = nullptr;   // owned while loading and once loaded
    PyObject* globals_ = nullptr;  // borrowed from module_; null when there is none
    bool loaded_ = false;          // a load succeeded: module_ and globals_ stand from then on
    // The dotted name of the last load, owned: the registry entry it made and the messages of
    // a failed load use it.
    PyObject* qualified_name_ = nullptr;
    bool registered_ = false;
    long long interpreter_ = -1;  // of the load under way or done; -1 for none
};

// What a module body works with.
class Module {
  public:
    Module(ModuleFrame& frame, PyObject* module, PyObject* qualified_name)
        : frame_(frame), module_(module), qualified_name_(qualified_name) {}

    PyObject* object() const { return module_; }
    PyObject* qualified_name() const { return qualified_name_; }

    void set(const char* name, PyObject* value);
    // `import module` bound as `as`.
    void import_module(const char* module, const char* as);
    // `from module import names...`.
    void import_from(const char* module, std::initializer_list<const char*> names);
    // `computed`: the values of the defaults that the signature writes as expressions.
    void add_function(const Member& member, ComputedDefaults computed = {});
    // Creates the class through its metaclass, binds it as a global and returns it.
    Ref add_class(const ClassSpec& spec);

  private:
    ModuleFrame& frame_;
    PyObject* module_;
    PyObject* qualified_name_;
};

// `from module import name`, at the time of the call.
Ref import_name(const char* module, const char* name);

// Binds a native import at its first use, for a module that its source imports at load (so it
// cannot import the source at its own): the lookups and errors of a binding at load.
void bind_at_use(const NativeImport& import);

// Reads the interpreter's assertion mode (assertions are off under -O).
bool assertions_enabled();

// Raises `type(message)` with the exception being handled as its context.
[[noreturn]] void raise_with_context(PyObject* type, PyObject* message);
// `raise type(message) from <the exception being handled>`.
[[noreturn]] void raise_from_current(PyObject* type, PyObject* message);

// A module imported on first use, never at load (NumPy, SciPy), and looked up in the
// interpreter's module registry at each use, as `import numpy` in a function would; ImportError
// once the interpreter has dropped its registry (finalizers that its last clean-up runs).
class LazyModule {
  public:
    explicit constexpr LazyModule(const char* name) : name_(name) {}
    Ref get();
    // The module if it is loaded, else an empty Ref, without importing it: for a test that no
    // object passes while the module is not loaded (none of its classes has an instance).
    Ref loaded();

  private:
    const char* name_;
    PyObject* key_ = nullptr;  // the interned name, kept for the life of the process
};

}  // namespace qx
