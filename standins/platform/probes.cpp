// Probes of the shared runtime's argument binding: native functions over a few signatures that
// return their bound arguments, to be compared with Python functions of the same signatures.
#include "platform.hpp"

#include <iterator>
#include <utility>

namespace {

template <size_t... I>
qx::Ref bound(const qx::Args& a, std::index_sequence<I...>) {
    return qx::Ref::own(PyTuple_Pack(sizeof...(I), a[I]...));
}

// The bound arguments, one per parameter in signature order.
template <size_t N>
qx::Ref echo(const qx::Args& a) {
    return bound(a, std::make_index_sequence<N>{});
}

using qx::Kind;
const qx::Member probes[] = {
    {"probe", Kind::function, "()", echo<0>},
    {"probe", Kind::function, "(a)", echo<1>},
    {"probe", Kind::function, "(self, x, y=None, z='C')", echo<4>},
    {"probe", Kind::function, "(a, b=2, *args, c, d=4, **kwargs)", echo<6>},
    {"probe", Kind::function, "(a, *, b, c=3)", echo<3>},
    {"probe", Kind::function, "(*, numvars, sense, check=True)", echo<3>},
    {"probe", Kind::function, "(*args, **kwargs)", echo<2>},
    {"probe", Kind::function, "(a, b, c, d)", echo<4>},
};

// Defaults written as expressions, whose values the module body gives (the same objects as
// the expressions name, so that a Python function of the same text is a twin).
const qx::Member computed_probe = {"probe", Kind::function, "(a, b=ValueError, *, c=int.real, d=2)",
                                   echo<4>};
const qx::Member class_probes[] = {
    {"probe", Kind::method, "(self, a=ValueError)", echo<2>},
};

}  // namespace

namespace platform {

void add_binding_probes(qx::Module& module) {
    PyObject* globals = PyModule_GetDict(module.object());
    qx::Ref functions = qx::Ref::own(PyTuple_New(std::size(probes) + 1));
    for (size_t i = 0; i < std::size(probes); ++i) {
        qx::Ref probe = qx::make_function(probes[i], module.qualified_name(), nullptr, globals);
        PyTuple_SET_ITEM(functions.get(), static_cast<Py_ssize_t>(i), probe.release());
    }
    qx::Ref int_real = qx::getattr(reinterpret_cast<PyObject*>(&PyLong_Type), "real");
    qx::Ref computed = qx::make_function(computed_probe, module.qualified_name(), nullptr, globals,
                                         {{"b", PyExc_ValueError}, {"c", int_real.get()}});
    PyTuple_SET_ITEM(functions.get(), std::size(probes), computed.release());
    module.set("binding_probes", functions.get());
    module.add_class(
        {"BindingProbe", nullptr, {}, {}, class_probes, {{"probe", {{"a", PyExc_ValueError}}}}});
}

}  // namespace platform
