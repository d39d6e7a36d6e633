#include "function.hpp"

#include <array>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qx {
namespace {

constexpr size_t max_params = 32;

// The parameters a signature text names: positional ones, an optional `*args`, keyword-only
// ones, an optional `**kwargs`. Slots are numbered in that order.
struct Params {
    std::vector<Ref> names;  // one per slot; the `*args` and `**kwargs` slots too
    Py_ssize_t npositional = 0;
    Py_ssize_t varargs = -1;  // slot of `*args`, or -1
    Py_ssize_t varkw = -1;    // slot of `**kwargs`, or -1
    bool collects(Py_ssize_t slot) const { return slot == varargs || slot == varkw; }
    Py_ssize_t size() const { return static_cast<Py_ssize_t>(names.size()); }
};

// A default as the signature writes it: a literal's value, or the text of an expression whose
// value the module body gives.
struct WrittenDefault {
    Ref literal;
    std::string expression;
    bool present() const { return literal || !expression.empty(); }
};

struct Signature {
    Params params;
    std::vector<WrittenDefault> defaults;  // one per slot
};

[[noreturn]] void bad_signature(std::string_view text, const std::string& why) {
    raisef(PyExc_SystemError, "bad native signature %s: %s", std::string(text).c_str(),
           why.c_str());
}

class SignatureParser {
  public:
    explicit SignatureParser(std::string_view text) : s_(text) {}

    Signature parse() {
        Signature signature;
        Params& params = signature.params;
        expect('(');
        bool keyword_only = false;
        bool positional_default = false;
        while (skip_space(), peek() != ')') {
            if (params.varkw >= 0) bad("parameter after **kwargs");
            bool star = accept('*');
            bool double_star = star && accept('*');
            std::string name = identifier();
            if (double_star) {
                if (name.empty()) bad("unnamed **kwargs");
                params.varkw = params.size();
                params.names.push_back(interned(name.c_str()));
                signature.defaults.emplace_back();
            } else if (star && name.empty()) {
                keyword_only = true;
            } else if (star) {
                params.varargs = params.size();
                keyword_only = true;
                params.names.push_back(interned(name.c_str()));
                signature.defaults.emplace_back();
            } else {
                params.names.push_back(interned(name.c_str()));
                signature.defaults.push_back(accept('=') ? written_default() : WrittenDefault());
                bool has_default = signature.defaults.back().present();
                if (!keyword_only && positional_default && !has_default) {
                    bad("parameter without a default follows a parameter with a default");
                }
                if (!keyword_only) positional_default = has_default;
                if (!keyword_only) ++params.npositional;
            }
            skip_space();
            if (!accept(',')) break;
        }
        expect(')');
        if (params.names.size() > max_params) bad("too many parameters");
        return signature;
    }

  private:
    [[noreturn]] void bad(const char* why) { bad_signature(s_, why); }
    void skip_space() {
        while (pos_ < s_.size() && s_[pos_] == ' ') ++pos_;
    }
    char peek() { return pos_ < s_.size() ? s_[pos_] : '\0'; }
    bool accept(char c) {
        skip_space();
        if (peek() != c) return false;
        ++pos_;
        return true;
    }
    void expect(char c) {
        if (!accept(c)) bad("unexpected character");
    }
    std::string identifier() {
        skip_space();
        size_t start = pos_;
        while (pos_ < s_.size() &&
               (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_')) {
            ++pos_;
        }
        return std::string(s_.substr(start, pos_ - start));
    }
    WrittenDefault written_default() {
        skip_space();
        if (peek() == '\'' || peek() == '"') return {quoted(), {}};
        std::string word;
        while (pos_ < s_.size() && s_[pos_] != ',' && s_[pos_] != ')' && s_[pos_] != ' ') {
            word += s_[pos_++];
        }
        if (word.empty()) bad("missing default");
        if (word == "None") return {none(), {}};
        if (word == "True") return {boolean(true), {}};
        if (word == "False") return {boolean(false), {}};
        // A name such as QRX.MINIMIZE, or inf and nan, which are names in Python too.
        if (std::isalpha(static_cast<unsigned char>(word[0])) || word[0] == '_') {
            return {Ref(), word};
        }
        char* end = nullptr;
        long long as_int = std::strtoll(word.c_str(), &end, 10);
        if (*end == '\0') return {integer(as_int), {}};
        double as_real = std::strtod(word.c_str(), &end);
        if (*end == '\0') return {real(as_real), {}};
        bad("unsupported default");
    }
    Ref quoted() {
        char quote = s_[pos_++];
        size_t start = pos_;
        while (pos_ < s_.size() && s_[pos_] != quote) ++pos_;
        if (pos_ == s_.size()) bad("unterminated string");
        std::string value(s_.substr(start, pos_ - start));
        ++pos_;
        return text(value.c_str());
    }

    std::string_view s_;
    size_t pos_ = 0;
};

struct Function {
    PyObject_HEAD vectorcallfunc vectorcall;
    Impl impl;
    Params* params;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* signature;
    PyObject* globals;
    PyObject* dict;
    PyObject* defaults;    // tuple for the last positional parameters, or null
    PyObject* kwdefaults;  // dict for keyword-only parameters, or null
};

// "a", "a and b", "a, b, and c": the interpreter's way of listing missing arguments.
std::string name_list(const std::vector<PyObject*>& names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += names.size() > 2 ? ", " : " ";
        if (i > 0 && i + 1 == names.size()) out += "and ";
        out += "'";
        out += PyUnicode_AsUTF8(names[i]);
        out += "'";
    }
    return out;
}

class Binder {
  public:
    Binder(Function* f, PyObject* const* args, size_t nargsf, PyObject* kwnames)
        : f_(f),
          p_(*f->params),
          args_(args),
          nargs_(PyVectorcall_NARGS(nargsf)),
          kwnames_(kwnames),
          defaults_(Ref::borrow(f->defaults)),
          kwdefaults_(Ref::borrow(f->kwdefaults)) {}

    // The interpreter's order: positional arguments, keywords, then the count of positional
    // arguments, then defaults and missing arguments.
    std::span<PyObject* const> bind() {
        bind_positional();
        if (p_.varkw >= 0) {
            varkw_ = Ref::own(PyDict_New());
            slots_[p_.varkw] = varkw_.get();
        }
        if (kwnames_) bind_keywords();
        if (p_.varargs < 0 && nargs_ > p_.npositional) too_many_positional();
        fill_defaults();
        return {slots_.data(), static_cast<size_t>(p_.size())};
    }

  private:
    PyObject* qualname() { return f_->qualname; }

    void bind_positional() {
        Py_ssize_t taken = nargs_ < p_.npositional ? nargs_ : p_.npositional;
        for (Py_ssize_t i = 0; i < taken; ++i) slots_[i] = args_[i];
        if (p_.varargs >= 0) {
            varargs_ = Ref::own(PyTuple_New(nargs_ - taken));
            for (Py_ssize_t i = taken; i < nargs_; ++i) {
                PyTuple_SET_ITEM(varargs_.get(), i - taken, Py_NewRef(args_[i]));
            }
            slots_[p_.varargs] = varargs_.get();
        }
    }

    Py_ssize_t ndefaults() const { return defaults_ ? PyTuple_GET_SIZE(defaults_.get()) : 0; }

    [[noreturn]] void too_many_positional() {
        Py_ssize_t required = p_.npositional - ndefaults();
        std::string takes = ndefaults() == 0 ? std::to_string(p_.npositional)
                                             : "from " + std::to_string(required) + " to " +
                                                   std::to_string(p_.npositional);
        Py_ssize_t keyword_only_given = 0;
        for (Py_ssize_t i = p_.npositional; i < p_.size(); ++i) {
            keyword_only_given += !p_.collects(i) && slots_[i];
        }
        std::string given = std::to_string(nargs_);
        if (keyword_only_given) {
            given += " positional argument" + std::string(nargs_ == 1 ? "" : "s") + " (and " +
                     std::to_string(keyword_only_given) + " keyword-only argument" +
                     (keyword_only_given == 1 ? "" : "s") + ")";
        }
        raisef(PyExc_TypeError, "%U() takes %s positional argument%s but %s %s given", qualname(),
               takes.c_str(), p_.npositional == 1 && ndefaults() == 0 ? "" : "s", given.c_str(),
               nargs_ == 1 && !keyword_only_given ? "was" : "were");
    }

    // The interpreter's "Did you mean" candidate among the parameter names, or null.
    Ref suggestion_for(PyObject* key) {
        try {
            Ref candidates = Ref::own(PyList_New(0));
            for (Py_ssize_t i = 0; i < p_.size(); ++i) {
                if (!p_.collects(i)) check(PyList_Append(candidates.get(), p_.names[i].get()));
            }
            Ref suggestions = Ref::own(PyImport_ImportModule("_suggestions"));
            Ref suggestion =
                call_method(suggestions.get(), "_generate_suggestions", candidates.get(), key);
            if (PyUnicode_Check(suggestion.get())) return suggestion;
        } catch (const Error&) {
            PyErr_Clear();  // without a suggestion the message is still right
        }
        return Ref();
    }

    [[noreturn]] void unexpected_keyword(PyObject* key) {
        if (Ref suggestion = suggestion_for(key)) {
            raisef(PyExc_TypeError,
                   "%U() got an unexpected keyword argument '%S'. Did you mean '%S'?", qualname(),
                   key, suggestion.get());
        }
        raisef(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", qualname(), key);
    }

    Py_ssize_t slot_of(PyObject* key) {
        for (Py_ssize_t i = 0; i < p_.size(); ++i) {
            if (!p_.collects(i) && p_.names[i].get() == key) return i;
        }
        for (Py_ssize_t i = 0; i < p_.size(); ++i) {
            if (!p_.collects(i) && PyUnicode_Compare(p_.names[i].get(), key) == 0) return i;
        }
        return -1;
    }

    void bind_keywords() {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames_);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames_, k);
            if (!PyUnicode_Check(key)) {
                raisef(PyExc_TypeError, "%U() keywords must be strings", qualname());
            }
            Py_ssize_t i = slot_of(key);
            if (i < 0 && varkw_) {
                check(PyDict_SetItem(varkw_.get(), key, args_[nargs_ + k]));
                continue;
            }
            if (i < 0) unexpected_keyword(key);
            if (slots_[i]) {
                raisef(PyExc_TypeError, "%U() got multiple values for argument '%S'", qualname(),
                       key);
            }
            slots_[i] = args_[nargs_ + k];
        }
    }

    // As the interpreter does: the defaults tuple covers the last positional parameters, the
    // keyword-only ones are looked up in the dict by name, both as the function holds them now.
    void fill_defaults() {
        std::vector<PyObject*> missing;
        Py_ssize_t first_default = p_.npositional - ndefaults();
        for (Py_ssize_t i = 0; i < p_.npositional; ++i) {
            if (slots_[i]) continue;
            if (i >= first_default) {
                slots_[i] = PyTuple_GET_ITEM(defaults_.get(), i - first_default);
            } else {
                missing.push_back(p_.names[i].get());
            }
        }
        report_missing(missing, "positional");
        for (Py_ssize_t i = p_.npositional; i < p_.size(); ++i) {
            if (slots_[i] || p_.collects(i)) continue;
            if (Ref value = keyword_default(p_.names[i].get())) {
                slots_[i] = value.get();
                held_.push_back(std::move(value));
            } else {
                missing.push_back(p_.names[i].get());
            }
        }
        report_missing(missing, "keyword-only");
    }

    Ref keyword_default(PyObject* name) {
        if (!kwdefaults_) return Ref();
        PyObject* value = nullptr;
        check(PyDict_GetItemRef(kwdefaults_.get(), name, &value));
        return Ref::steal(value);
    }

    void report_missing(const std::vector<PyObject*>& missing, const char* kind) {
        if (missing.empty()) return;
        raisef(PyExc_TypeError, "%U() missing %zu required %s argument%s: %s", qualname(),
               missing.size(), kind, missing.size() == 1 ? "" : "s", name_list(missing).c_str());
    }

    Function* f_;
    const Params& p_;
    PyObject* const* args_;
    Py_ssize_t nargs_;
    PyObject* kwnames_;
    std::array<PyObject*, max_params> slots_{};
    Ref varargs_;
    Ref varkw_;
    Ref defaults_;
    Ref kwdefaults_;
    std::vector<Ref> held_;  // keyword-only defaults, which the dict may drop during the call
};

// This module's native calls under way, on every thread: the interpreter's lock, which the
// modules keep (Py_MOD_GIL_USED), orders the counts.
Py_ssize_t calls_under_way = 0;

// A call made with the interpreter's recursion check, as its own C functions make it: native
// members may call one another through data alone (an expression whose field holds another
// expression), with no Python frame between the calls, and a deep chain of them must raise
// RecursionError rather than overflow the C stack. Such a chain is calls made while another is
// under way; a call made while none is adds one native frame to a stack that its caller (the
// interpreter, before any Python code it runs) has checked, so it goes without the check.
template <class F>
PyObject* checked_call(F&& body) {
    const bool nested = calls_under_way > 0;
    if (nested && Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    ++calls_under_way;
    PyObject* result = boundary(std::forward<F>(body));
    --calls_under_way;
    if (nested) Py_LeaveRecursiveCall();
    return result;
}

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
    auto* f = reinterpret_cast<Function*>(self);
    return checked_call([&] {
        Binder binder(f, args, nargsf, kwnames);
        return f->impl(Args(binder.bind()));
    });
}

// For signatures of positional parameters without defaults: a call that gives exactly those
// by position is already bound. Any other call goes through the binder, which words the error.
PyObject* function_vectorcall_positional(PyObject* self, PyObject* const* args, size_t nargsf,
                                         PyObject* kwnames) {
    auto* f = reinterpret_cast<Function*>(self);
    if (kwnames || PyVectorcall_NARGS(nargsf) != f->params->npositional) {
        return function_vectorcall(self, args, nargsf, kwnames);
    }
    return checked_call(
        [&] { return f->impl(Args({args, static_cast<size_t>(f->params->npositional)})); });
}

// Chosen when the function is made and again when its positional defaults change.
vectorcallfunc vectorcall_for(const Function* f) {
    const Params& p = *f->params;
    bool positional_only = p.varargs < 0 && p.varkw < 0 && p.size() == p.npositional;
    bool no_defaults = !f->defaults || PyTuple_GET_SIZE(f->defaults) == 0;
    return positional_only && no_defaults ? function_vectorcall_positional : function_vectorcall;
}

// The name and qualified name are visited as well: Python code may set them to instances of a
// str subclass, whose own fields can lead back to the function. They are not cleared, as the
// messages and the repr read them; the collector breaks such a cycle at the instance.
int function_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* f = reinterpret_cast<Function*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->globals);
    Py_VISIT(f->dict);
    Py_VISIT(f->doc);
    Py_VISIT(f->module);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    return 0;
}

int function_clear(PyObject* self) {
    auto* f = reinterpret_cast<Function*>(self);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->module);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    return 0;
}

void function_dealloc(PyObject* self) {
    auto* f = reinterpret_cast<Function*>(self);
    PyObject_GC_UnTrack(self);
    PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_XDECREF(f->name);
    Py_XDECREF(f->qualname);
    Py_XDECREF(f->signature);
    delete f->params;
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
    auto* f = reinterpret_cast<Function*>(self);
    return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

// Pickled and copied by reference, under the module and qualified name, as Python functions are.
PyObject* function_reduce(PyObject* self, PyObject*) {
    return Py_NewRef(reinterpret_cast<Function*>(self)->qualname);
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* get_signature(PyObject* self, void*) {
    return Py_NewRef(reinterpret_cast<Function*>(self)->signature);
}

// The default of `slot` as the function holds it now, or null.
Ref current_default(const Function* f, Py_ssize_t slot) {
    const Params& p = *f->params;
    if (slot < p.npositional) {
        Py_ssize_t ndefaults = f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0;
        Py_ssize_t index = slot - (p.npositional - ndefaults);
        return index >= 0 ? Ref::borrow(PyTuple_GET_ITEM(f->defaults, index)) : Ref();
    }
    // Held: a key's `__eq__` may give the function other keyword defaults during the lookup.
    Ref kwdefaults = Ref::borrow(f->kwdefaults);
    if (p.collects(slot) || !kwdefaults) return Ref();
    PyObject* value = nullptr;
    check(PyDict_GetItemRef(kwdefaults.get(), p.names[slot].get(), &value));
    return Ref::steal(value);
}

const char* parameter_kind(const Params& p, Py_ssize_t slot) {
    if (slot < p.npositional) return "POSITIONAL_OR_KEYWORD";
    if (slot == p.varargs) return "VAR_POSITIONAL";
    if (slot == p.varkw) return "VAR_KEYWORD";
    return "KEYWORD_ONLY";
}

// What inspect reports: the parameters of the text signature with the defaults the function
// holds, so that a computed default shows its value and a changed `__defaults__` shows too.
PyObject* get_signature_object(PyObject* self, void*) {
    auto* f = reinterpret_cast<Function*>(self);
    return boundary([&] {
        Ref inspect = Ref::own(PyImport_ImportModule("inspect"));
        Ref parameter = getattr(inspect.get(), "Parameter");
        const Params& p = *f->params;
        Ref parameters = Ref::own(PyList_New(0));
        for (Py_ssize_t i = 0; i < p.size(); ++i) {
            Ref kind = getattr(parameter.get(), parameter_kind(p, i));
            Ref args = Ref::own(PyTuple_Pack(2, p.names[i].get(), kind.get()));
            Ref kwargs = Ref::own(PyDict_New());
            if (Ref value = current_default(f, i)) {
                check(PyDict_SetItemString(kwargs.get(), "default", value.get()));
            }
            Ref entry = Ref::own(PyObject_Call(parameter.get(), args.get(), kwargs.get()));
            check(PyList_Append(parameters.get(), entry.get()));
        }
        return call(getattr(inspect.get(), "Signature").get(), parameters.get());
    });
}

// `__defaults__` and `__kwdefaults__`: None reads and writes as absent, as for Python functions.
PyObject* get_optional(PyObject* field) {
    return Py_NewRef(field ? field : Py_None);
}
int set_optional(PyObject** field, PyObject* value, bool (*valid)(PyObject*), const char* what) {
    if (value == Py_None) value = nullptr;
    if (value && !valid(value)) {
        PyErr_SetString(PyExc_TypeError, what);
        return -1;
    }
    Py_XSETREF(*field, Py_XNewRef(value));
    return 0;
}
bool is_tuple(PyObject* value) {
    return PyTuple_Check(value);
}
bool is_dict(PyObject* value) {
    return PyDict_Check(value);
}

PyObject* get_defaults(PyObject* self, void*) {
    return get_optional(reinterpret_cast<Function*>(self)->defaults);
}
int set_defaults(PyObject* self, PyObject* value, void*) {
    auto* f = reinterpret_cast<Function*>(self);
    int status =
        set_optional(&f->defaults, value, is_tuple, "__defaults__ must be set to a tuple object");
    f->vectorcall = vectorcall_for(f);
    return status;
}
PyObject* get_kwdefaults(PyObject* self, void*) {
    return get_optional(reinterpret_cast<Function*>(self)->kwdefaults);
}
int set_kwdefaults(PyObject* self, PyObject* value, void*) {
    return set_optional(&reinterpret_cast<Function*>(self)->kwdefaults, value, is_dict,
                        "__kwdefaults__ must be set to a dict object");
}

// Name, qualified name and module: strings, as for Python functions.
int set_string_field(PyObject** field, PyObject* value, const char* what) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_SETREF(*field, Py_NewRef(value));
    return 0;
}

PyObject* get_name(PyObject* self, void*) {
    return Py_NewRef(reinterpret_cast<Function*>(self)->name);
}
int set_name(PyObject* self, PyObject* value, void*) {
    return set_string_field(&reinterpret_cast<Function*>(self)->name, value, "__name__");
}
PyObject* get_qualname(PyObject* self, void*) {
    return Py_NewRef(reinterpret_cast<Function*>(self)->qualname);
}
int set_qualname(PyObject* self, PyObject* value, void*) {
    return set_string_field(&reinterpret_cast<Function*>(self)->qualname, value, "__qualname__");
}

PyGetSetDef function_getset[] = {
    {"__text_signature__", get_signature, nullptr, nullptr, nullptr},
    {"__signature__", get_signature_object, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef function_members[] = {
    {"__module__", Py_T_OBJECT_EX, offsetof(Function, module), 0, nullptr},
    {"__doc__", Py_T_OBJECT_EX, offsetof(Function, doc), 0, nullptr},
    {"__globals__", Py_T_OBJECT_EX, offsetof(Function, globals), Py_READONLY, nullptr},
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(Function, vectorcall), Py_READONLY, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(Function, dict), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_methods, function_methods},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {0, nullptr},
};

PyType_Spec function_spec = {
    "function",
    sizeof(Function),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_MANAGED_WEAKREF |
        Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    function_slots,
};

// One per extension module; kept for the life of the process.
PyTypeObject* function_type() {
    static PyObject* type = nullptr;
    if (!type) type = check(PyType_FromSpec(&function_spec));
    return reinterpret_cast<PyTypeObject*>(type);
}

// Gives each default written as an expression the value the module body computed.
void supply_computed(Signature& signature, const char* text, ComputedDefaults computed) {
    const Params& p = signature.params;
    for (const auto& [name, value] : computed) {
        Py_ssize_t slot = 0;
        while (slot < p.size() &&
               (PyUnicode_CompareWithASCIIString(p.names[slot].get(), name) ||
                signature.defaults[slot].expression.empty() || signature.defaults[slot].literal)) {
            ++slot;
        }
        if (slot == p.size()) {
            bad_signature(text, std::string("a value for '") + name +
                                    "', which has no default written as an expression");
        }
        signature.defaults[slot].literal = Ref::borrow(value);
    }
    for (Py_ssize_t slot = 0; slot < p.size(); ++slot) {
        const WrittenDefault& d = signature.defaults[slot];
        if (d.present() && !d.literal) {
            bad_signature(text, "no value for the default " + d.expression + " of '" +
                                    PyUnicode_AsUTF8(p.names[slot].get()) + "'");
        }
    }
}

// The defaults of the last positional parameters as a tuple, null when none has one.
Ref positional_defaults(const Signature& signature) {
    Py_ssize_t first = signature.params.npositional;
    while (first > 0 && signature.defaults[first - 1].present()) --first;
    Py_ssize_t count = signature.params.npositional - first;
    if (count == 0) return Ref();
    Ref tuple = Ref::own(PyTuple_New(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyTuple_SET_ITEM(tuple.get(), i, Py_NewRef(signature.defaults[first + i].literal.get()));
    }
    return tuple;
}

// The defaults of keyword-only parameters by name, null when none has one.
Ref keyword_defaults(const Signature& signature) {
    const Params& p = signature.params;
    Ref dict;
    for (Py_ssize_t i = p.npositional; i < p.size(); ++i) {
        if (!signature.defaults[i].present()) continue;
        if (!dict) dict = Ref::own(PyDict_New());
        check(PyDict_SetItem(dict.get(), p.names[i].get(), signature.defaults[i].literal.get()));
    }
    return dict;
}

// The house layout: a line break, then each section as its heading indented by 8 and its
// lines by 10 (empty lines stay empty), a blank line between sections, and a line break and
// 8 spaces at the end.
std::string layout(const DocSections& d) {
    const std::pair<const char*, const char*> sections[] = {
        {"ROUTINE", d.routine},     {"PROPERTY", d.property},    {"PURPOSE", d.purpose},
        {"ARGUMENTS", d.arguments}, {"RETURN VALUE", d.returns}, {"EXAMPLE", d.example},
        {"NOTES", d.notes},
    };
    std::string out = "\n";
    const char* separator = "";
    for (const auto& [heading, lines] : sections) {
        if (!lines) continue;
        out += separator;
        out += std::string(8, ' ') + heading + ":\n";
        for (std::string_view rest = lines;;) {
            size_t end = rest.find('\n');
            std::string_view line = rest.substr(0, end);
            if (!line.empty()) out += std::string(10, ' ');
            out += line;
            out += '\n';
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
        separator = "\n";
    }
    return out + std::string(8, ' ');
}

}  // namespace

Ref Doc::render() const {
    if (sections_) return text(layout(*sections_).c_str());
    return text_ ? text(text_) : none();
}

Ref make_function(const Member& member, PyObject* module_name, const char* qualprefix,
                  PyObject* globals, ComputedDefaults computed) {
    std::string qualname = qualprefix ? std::string(qualprefix) + "." + member.name : member.name;
    Signature signature = SignatureParser(member.signature).parse();
    supply_computed(signature, member.signature, computed);
    Ref defaults = positional_defaults(signature);
    Ref kwdefaults = keyword_defaults(signature);
    auto params = std::make_unique<Params>(std::move(signature.params));
    Ref doc = member.doc.render();
    Ref result = Ref::own(PyType_GenericAlloc(function_type(), 0));
    auto* f = reinterpret_cast<Function*>(result.get());
    f->impl = member.impl;
    f->params = params.release();
    f->name = interned(member.name).release();
    f->qualname = text(qualname.c_str()).release();
    f->module = Py_NewRef(module_name);
    f->doc = doc.release();
    f->signature = text(member.signature).release();
    f->globals = Py_XNewRef(globals);
    f->defaults = defaults.release();
    f->kwdefaults = kwdefaults.release();
    f->vectorcall = vectorcall_for(f);
    return result;
}

Ref make_member(const Member& member, PyObject* module_name, const char* qualprefix,
                PyObject* globals, ComputedDefaults computed) {
    Ref function = make_function(member, module_name, qualprefix, globals, computed);
    switch (member.kind) {
        // Through the types, as the decorators do: they copy name, module and docstring.
        case Kind::staticmethod:
            return call(reinterpret_cast<PyObject*>(&PyStaticMethod_Type), function.get());
        case Kind::classmethod:
            return call(reinterpret_cast<PyObject*>(&PyClassMethod_Type), function.get());
        case Kind::property:
            return call(reinterpret_cast<PyObject*>(&PyProperty_Type), function.get());
        default:
            return function;
    }
}

}  // namespace qx
