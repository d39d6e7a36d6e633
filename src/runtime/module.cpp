#include "module.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace qx {
namespace {

constexpr int compiled_major = 3;
constexpr int compiled_minor = 14;

long long current_interpreter() {
    return PyInterpreterState_GetID(PyInterpreterState_Get());
}

// Whether the interpreter still has its module registry, asked by a lookup that raises once the
// registry is gone (PyImport_GetModuleDict ends the process then). An interpreter drops it at
// its last clean-up, where code that objects' finalizers run can still call the modules.
bool has_registry() {
    static PyObject* absent = interned("<no module of this name>").release();
    Ref found = Ref::steal(PyImport_GetModule(absent));
    if (!PyErr_Occurred()) return true;
    if (!PyErr_ExceptionMatches(PyExc_RuntimeError)) fail();
    PyErr_Clear();
    return false;
}

// Whether a load of this module has run outside the main interpreter. Until one has, the
// module's code runs only in the main interpreter, which has its registry for certain until its
// finalization begins: that spares the lookup on every call.
bool loaded_outside_main = false;

// The interpreter's module registry, borrowed; ImportError naming `module` once the
// interpreter has dropped it.
PyObject* module_registry(PyObject* module) {
    bool certain = !loaded_outside_main && !Py_IsFinalizing();
    if (!certain && !has_registry()) {
        Ref message = Ref::own(PyUnicode_FromFormat(
            "cannot import %U: the interpreter has dropped its module registry", module));
        PyErr_SetImportError(message.get(), module, nullptr);
        fail();
    }
    return PyImport_GetModuleDict();
}

void warn_on_version_mismatch(PyObject* qualified_name) {
    int major = static_cast<int>((Py_Version >> 24) & 0xff);
    int minor = static_cast<int>((Py_Version >> 16) & 0xff);
    if (major == compiled_major && minor == compiled_minor) return;
    const char* name = PyUnicode_AsUTF8(qualified_name);
    if (!name) fail();
    check(PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                           "compile time Python version %d.%d of module '%.100s' %s runtime "
                           "version %d.%d",
                           compiled_major, compiled_minor, name, "does not match", major, minor));
}

// Copies an attribute of the import spec onto the module, where the spec has it.
void copy_spec_attribute(PyObject* spec, PyObject* module_dict, const char* from, const char* to) {
    Ref value = Ref::steal(PyObject_GetAttrString(spec, from));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) fail();
        PyErr_Clear();
        return;
    }
    if (value.get() != Py_None) check(PyDict_SetItemString(module_dict, to, value.get()));
}

// A table that Python code put in the module before its body ran is used as it is, through the
// mapping protocol: one that takes no items fails the load with the interpreter's TypeError.
//
// Several exports share a signature, and Python code can move a capsule to another name of the
// table; so each capsule also carries the name it is exported under, as its context, which
// Python code cannot set.
void publish_exports(PyObject* module, std::span<const NativeExport> exports) {
    if (exports.empty()) return;
    PyObject* found = nullptr;
    check(PyDict_GetItemStringRef(PyModule_GetDict(module), "__native_exports__", &found));
    Ref table = Ref::steal(found);
    if (!table) {
        table = Ref::own(PyDict_New());
        check(PyModule_AddObjectRef(module, "__native_exports__", table.get()));
    }
    for (const NativeExport& e : exports) {
        Ref capsule = Ref::own(PyCapsule_New(e.entry, e.signature, nullptr));
        // The capsule API takes the context as void* and never writes through it.
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast)
        check(PyCapsule_SetContext(capsule.get(), const_cast<char*>(e.name)));
        check(PyObject_SetItem(table.get(), text(e.name).get(), capsule.get()));
    }
}

// ImportError unless the capsule found under `imp.name` was exported under that name: one of
// another export of the same signature would call that function in its place.
void require_exported_name(PyObject* capsule, const NativeImport& imp) {
    const auto* exported = static_cast<const char*>(PyCapsule_GetContext(capsule));
    if (exported && std::strcmp(exported, imp.name) == 0) return;
    raisef(PyExc_ImportError, "%s does not export expected C function %s (its entry is %s%s)",
           imp.module, imp.name, exported ? "the export " : "another function",
           exported ? exported : "");
}

// A table that is not a dict exports nothing; an error of the lookup (a key's `__eq__`) is
// the lookup's, not a missing name.
void bind_import(PyObject* table, const NativeImport& imp) {
    PyObject* found = nullptr;
    if (PyDict_Check(table)) check(PyDict_GetItemStringRef(table, imp.name, &found));
    Ref entry = Ref::steal(found);
    if (!entry) {
        raisef(PyExc_ImportError, "%s does not export expected C function %s", imp.module,
               imp.name);
    }
    bool capsule = PyCapsule_CheckExact(entry.get());
    const char* name = capsule ? PyCapsule_GetName(entry.get()) : nullptr;
    if (!name || std::strcmp(name, imp.signature) != 0) {
        const char* shown = name ? name : capsule ? "(unnamed capsule)" : "(not a capsule)";
        raisef(PyExc_TypeError, "C function %s.%s has wrong signature (expected %s, got %s)",
               imp.module, imp.name, imp.signature, shown);
    }
    require_exported_name(entry.get(), imp);
    *imp.slot = PyCapsule_GetPointer(entry.get(), name);
    if (!*imp.slot) fail();
}

// The size of an instance as this module was built to expect it: variable-sized types count
// with at least one item of pointer size.
void check_type_size(const NativeTypeImport& imp, PyTypeObject* type) {
    Py_ssize_t basic = type->tp_basicsize, item = type->tp_itemsize;
    Py_ssize_t found = basic + (item ? std::max<Py_ssize_t>(item, 8) : 0);
    const char* format =
        "%s.%s size changed, may indicate binary incompatibility. Expected %zd, found %zd";
    if (found < imp.size) raisef(PyExc_ValueError, format, imp.module, imp.name, imp.size, found);
    if (basic > imp.size) {
        check(PyErr_WarnFormat(PyExc_RuntimeWarning, 1, format, imp.module, imp.name, imp.size,
                               basic));
    }
}

void import_type(PyObject* module, const NativeTypeImport& imp) {
    Ref object = getattr(module, imp.name);
    if (!PyType_Check(object.get())) {
        raisef(PyExc_TypeError, "%.200s.%.200s is not a type object", imp.module, imp.name);
    }
    check_type_size(imp, reinterpret_cast<PyTypeObject*>(object.get()));
    *imp.slot = reinterpret_cast<PyTypeObject*>(object.release());
}

void import_types(std::span<const NativeTypeImport> types) {
    for (size_t i = 0; i < types.size();) {
        const char* source = types[i].module;
        Ref module = Ref::own(PyImport_ImportModule(source));
        for (; i < types.size() && std::strcmp(types[i].module, source) == 0; ++i) {
            import_type(module.get(), types[i]);
        }
    }
}

void bind_imports(std::span<const NativeImport> imports) {
    for (size_t i = 0; i < imports.size();) {
        const char* source = imports[i].module;
        Ref module = Ref::own(PyImport_ImportModule(source));
        Ref table = getattr(module.get(), "__native_exports__");
        for (; i < imports.size() && std::strcmp(imports[i].module, source) == 0; ++i) {
            bind_import(table.get(), imports[i]);
        }
    }
}

// The values of `from module import names...` taken straight from the loaded module, the
// common case; empty when the module is not loaded or lacks one of the names.
std::vector<Ref> names_of_loaded(const char* module, std::initializer_list<const char*> names) {
    Ref loaded = Ref::steal(PyImport_GetModule(text(module).get()));
    check_no_error();
    std::vector<Ref> values;
    if (!loaded) return values;
    for (const char* name : names) {
        PyObject* value = nullptr;
        if (!check(PyObject_GetOptionalAttrString(loaded.get(), name, &value))) return {};
        values.push_back(Ref::steal(value));
    }
    return values;
}

// The statement's own traceback entry, which names no source, is left out: the error comes
// from the native caller, as any other.
[[noreturn]] void fail_from_statement() {
    Ref raised = Ref::steal(PyErr_GetRaisedException());
    Ref entry = Ref::steal(PyException_GetTraceback(raised.get()));
    if (entry) check(PyException_SetTraceback(raised.get(), getattr(entry.get(), "tb_next").get()));
    PyErr_SetRaisedException(raised.release());
    fail();
}

// `from module import names...` run by the interpreter itself, so that the import, the
// loaded submodule standing in for a missing attribute and every error (an ImportError with
// the interpreter's message, `name`, `path` and `name_from`) are its own. The names are
// identifiers of the calling module's source.
std::vector<Ref> interpreted_from_import(const char* module,
                                         std::initializer_list<const char*> names) {
    std::string statement = std::string("from ") + module + " import ";
    const char* separator = "";
    for (const char* name : names) {
        statement.append(separator).append(name);
        separator = ", ";
    }
    Ref code = Ref::own(Py_CompileString(statement.c_str(), "<from-import>", Py_file_input));
    Ref scope = Ref::own(PyDict_New());
    if (!Ref::steal(PyEval_EvalCode(code.get(), scope.get(), scope.get()))) fail_from_statement();
    // Python code of the import (a module's `__getattr__`) can reach the statement's namespace
    // through its frame and take a name out again.
    std::vector<Ref> values;
    for (const char* name : names) {
        PyObject* value = nullptr;
        if (!check(PyDict_GetItemStringRef(scope.get(), name, &value))) {
            raisef(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
        }
        values.push_back(Ref::steal(value));
    }
    return values;
}

std::vector<Ref> from_import(const char* module, std::initializer_list<const char*> names) {
    std::vector<Ref> values = names_of_loaded(module, names);
    return values.empty() ? interpreted_from_import(module, names) : values;
}

}  // namespace

ModuleFrame::ModuleFrame(const char* name, NameTable names, std::span<const NativeExport> exports,
                         std::span<const NativeTypeImport> types,
                         std::span<const NativeImport> imports, void (*body)(Module&))
    : def_{},
      slots_{},
      name_(name),
      names_(names),
      exports_(exports),
      types_(types),
      imports_(imports),
      body_(body) {
    slots_[0] = {Py_mod_create, reinterpret_cast<void*>(&ModuleFrame::create)};
    slots_[1] = {Py_mod_exec, reinterpret_cast<void*>(&ModuleFrame::exec)};
    slots_[2] = {Py_mod_gil, Py_MOD_GIL_USED};
    slots_[3] = {0, nullptr};
    def_.m_base = PyModuleDef_HEAD_INIT;
    def_.m_name = name;
    def_.m_size = 0;
    def_.m_slots = slots_;
}

PyObject* ModuleFrame::init() {
    return PyModuleDef_Init(&def_);
}

ModuleFrame* ModuleFrame::of(PyModuleDef* def) {
    static_assert(offsetof(ModuleFrame, def_) == 0);
    return reinterpret_cast<ModuleFrame*>(def);
}

PyObject* ModuleFrame::create(PyObject* spec, PyModuleDef* def) {
    ModuleFrame* frame = of(def);
    return boundary([&] {
        frame->refuse_other_interpreter();
        if (frame->module_) return Ref::borrow(frame->module_);
        Ref name = getattr(spec, "name");
        Ref module = Ref::own(PyModule_NewObject(name.get()));
        PyObject* dict = PyModule_GetDict(module.get());
        copy_spec_attribute(spec, dict, "loader", "__loader__");
        copy_spec_attribute(spec, dict, "origin", "__file__");
        copy_spec_attribute(spec, dict, "parent", "__package__");
        copy_spec_attribute(spec, dict, "submodule_search_locations", "__path__");
        return module;
    });
}

// The interpreter is recorded when a load begins and forgotten when it fails, so that a load
// another interpreter could not complete locks no interpreter out.
void ModuleFrame::refuse_other_interpreter() const {
    if (interpreter_ != -1 && interpreter_ != current_interpreter()) {
        raise(PyExc_ImportError,
              "Interpreter change detected - this module can only be loaded into one "
              "interpreter per process.");
    }
}

int ModuleFrame::exec(PyObject* module) {
    ModuleFrame* frame = of(PyModule_GetDef(module));
    if (frame->module_ == module) return 0;
    if (boundary_status([&] { frame->refuse_other_interpreter(); }) < 0) return -1;
    if (frame->module_) {
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not "
                     "supported.",
                     frame->name_);
        return -1;
    }
    int status = boundary_status([&] { frame->run_body(module); });
    if (status < 0) {
        frame->forget_failed_load(module);
    } else {
        frame->loaded_ = true;
    }
    return status;
}

void ModuleFrame::run_body(PyObject* module) {
    interpreter_ = current_interpreter();
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) loaded_outside_main = true;
    module_ = Py_NewRef(module);
    globals_ = PyModule_GetDict(module);
    Py_XSETREF(qualified_name_, check(PyModule_GetNameObject(module)));
    warn_on_version_mismatch(qualified_name_);
    PyObject* registry = module_registry(qualified_name_);
    if (!check(PyDict_Contains(registry, qualified_name_))) {
        check(PyDict_SetItem(registry, qualified_name_, module));
        registered_ = true;
    }
    runtime_names.intern();
    names_.intern();
    publish_exports(module, exports_);
    import_types(types_);
    bind_imports(imports_);
    Module context(*this, module, qualified_name_);
    body_(context);
}

// A failed load leaves nothing behind, so that a later import starts afresh. The module's state
// goes first: Python code that runs from here on (a registry key's `__eq__`, the release of the
// module) may call a member taken during the load. The registry entry is the one the load
// made, under the name it had then.
//
// The name is held: the registry's lookup may run Python code (the `__hash__` of a str subclass)
// that loads the module afresh, which gives the frame the new load's name.
void ModuleFrame::forget_failed_load(PyObject* module) {
    Ref pending = Ref::steal(PyErr_GetRaisedException());
    globals_ = nullptr;
    Ref failed = Ref::steal(std::exchange(module_, nullptr));
    interpreter_ = -1;
    if (std::exchange(registered_, false)) {
        boundary_status([&] { forget_registry_entry(module); });  // an error is cleared below
    }
    failed = Ref();
    PyErr_Clear();
    PyErr_SetRaisedException(pending.release());
}

void ModuleFrame::forget_registry_entry(PyObject* module) {
    Ref name = Ref::borrow(qualified_name_);
    PyObject* registry = module_registry(name.get());
    PyObject* found = nullptr;
    PyDict_GetItemRef(registry, name.get(), &found);
    Ref entry = Ref::steal(found);
    if (entry.get() == module) PyDict_DelItem(registry, name.get());
}

[[noreturn]] void ModuleFrame::not_loaded() const {
    Ref name = qualified_name_ ? Ref::borrow(qualified_name_) : text(name_);
    Ref message = Ref::own(PyUnicode_FromFormat("%U is not loaded: its import failed", name.get()));
    PyErr_SetImportError(message.get(), name.get(), nullptr);
    fail();
}

Ref ModuleFrame::globals() const {
    if (!globals_) not_loaded();
    return Ref::borrow(globals_);
}

Ref ModuleFrame::builtin(PyObject* name) {
    PyObject* value = nullptr;
    Ref builtins = Ref::own(PyEval_GetFrameBuiltins());
    if (check(PyMapping_GetOptionalItem(builtins.get(), name, &value))) return Ref::steal(value);
    raisef(PyExc_NameError, "name '%U' is not defined", name);
}

Ref ModuleFrame::global_while_loading(PyObject* name) const {
    Ref globals = this->globals();
    PyObject* value = nullptr;
    if (check(PyDict_GetItemRef(globals.get(), name, &value))) return Ref::steal(value);
    return builtin(name);
}

void Module::set(const char* name, PyObject* value) {
    check(PyModule_AddObjectRef(module_, name, value));
}

void Module::import_module(const char* module, const char* as) {
    Ref imported = Ref::own(PyImport_ImportModule(module));
    set(as, imported.get());
}

void Module::import_from(const char* module, std::initializer_list<const char*> names) {
    std::vector<Ref> values = from_import(module, names);
    auto value = values.begin();
    for (const char* name : names) set(name, (value++)->get());
}

void Module::add_function(const Member& member, ComputedDefaults computed) {
    Ref function =
        make_function(member, qualified_name_, nullptr, frame_.globals().get(), computed);
    set(member.name, function.get());
}

Ref Module::add_class(const ClassSpec& spec) {
    Ref bases = Ref::own(PyTuple_New(static_cast<Py_ssize_t>(spec.bases.size())));
    Py_ssize_t i = 0;
    for (PyObject* base : spec.bases) PyTuple_SET_ITEM(bases.get(), i++, Py_NewRef(base));
    // Held: `__prepare__` may give the base another class, which can drop the one it had.
    Ref metaclass =
        Ref::borrow(spec.bases.size() ? reinterpret_cast<PyObject*>(Py_TYPE(*spec.bases.begin()))
                                      : reinterpret_cast<PyObject*>(&PyType_Type));
    Ref name = text(spec.name);
    Ref ns = call_method(metaclass.get(), "__prepare__", name.get(), bases.get());
    check(PyObject_SetItem(ns.get(), text("__module__").get(), qualified_name_));
    check(PyObject_SetItem(ns.get(), text("__qualname__").get(), name.get()));
    if (spec.doc) check(PyObject_SetItem(ns.get(), text("__doc__").get(), text(spec.doc).get()));
    for (const auto& [attr, value] : spec.attributes) {
        check(PyObject_SetItem(ns.get(), text(attr).get(), value));
    }
    for (const Member& member : spec.members) {
        ComputedDefaults computed;
        for (const auto& [name, values] : spec.defaults) {
            if (std::strcmp(name, member.name) == 0) computed = values;
        }
        Ref object =
            make_member(member, qualified_name_, spec.name, frame_.globals().get(), computed);
        check(PyObject_SetItem(ns.get(), text(member.name).get(), object.get()));
    }
    Ref cls = call(metaclass.get(), name.get(), bases.get(), ns.get());
    set(spec.name, cls.get());
    return cls;
}

Ref import_name(const char* module, const char* name) {
    return std::move(from_import(module, {name}).front());
}

void bind_at_use(const NativeImport& import) {
    if (!*import.slot) bind_imports({&import, 1});
}

// From the interpreter's configuration, which `-O` sets, not from `sys.flags`, which Python code
// can replace.
bool assertions_enabled() {
    static int optimize = -1;
    if (optimize < 0) {
        int level = 0;
        check(PyConfig_GetInt("optimization_level", &level));
        optimize = level;
    }
    return optimize == 0;
}

namespace {
// Sets what `raise type(*message)` for a tuple, else `raise type(message)`, sets: the type is
// called as Python code would call it (a module global may name any callable), and what it
// returns is raised only when it is an exception. False when the error set is not the one made.
bool set_made(PyObject* type, PyObject* message) {
    Ref made = Ref::steal(PyTuple_Check(message) ? PyObject_Call(type, message, nullptr)
                                                 : PyObject_CallOneArg(type, message));
    if (made) set_raised(made.get());
    return made && PyExceptionInstance_Check(made.get());
}

[[noreturn]] void raise_chained(PyObject* type, PyObject* message, bool as_cause) {
    Ref handled = Ref::steal(PyErr_GetRaisedException());
    bool made = set_made(type, message);
    Ref raised = Ref::steal(PyErr_GetRaisedException());
    if (handled) {
        if (as_cause && made) PyException_SetCause(raised.get(), Py_NewRef(handled.get()));
        PyException_SetContext(raised.get(), handled.release());
    }
    PyErr_SetRaisedException(raised.release());
    fail();
}
}  // namespace

void raise_with_context(PyObject* type, PyObject* message) {
    raise_chained(type, message, false);
}

void raise_from_current(PyObject* type, PyObject* message) {
    raise_chained(type, message, true);
}

Ref LazyModule::get() {
    Ref module = loaded();
    if (module) return module;
    return Ref::own(PyImport_ImportModule(name_));
}

Ref LazyModule::loaded() {
    if (!key_) key_ = interned(name_).release();
    PyObject* found = nullptr;
    check(PyDict_GetItemRef(module_registry(key_), key_, &found));
    Ref module = Ref::steal(found);
    if (module.get() == Py_None) return Ref();
    return module;
}

}  // namespace qx
