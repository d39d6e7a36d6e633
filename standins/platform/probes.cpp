// Probes of the shared runtime: native functions over a few signatures that return their bound
// arguments, to be compared with Python functions of the same signatures, and the array views
// reading and writing arrays as the native modules use them.
#include "buffer.hpp"
#include "params.hpp"
#include "platform.hpp"

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <type_traits>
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

// A parameter list holding another, whose arguments are read from their first slot on; the
// echo names each argument, so that a slot out of step with the text shows.
#define INNER_PARAMS(X) X(numvars) X(rhs, "None")
QX_PARAMS_STRUCT(InnerArguments, INNER_PARAMS);
#define LISTED_PARAMS(X) X(a) X(b, "'B'") QX_KEYWORD_ONLY(X) X(env) INNER_PARAMS(X) X(check, "True")
QX_PARAMS_STRUCT(ListedArguments, LISTED_PARAMS);

qx::Ref echo_listed(const qx::Args& a) {
    const ListedArguments listed(a);
    const auto inner = InnerArguments::within<ListedArguments>(a);
    return qx::Ref::own(
        PyTuple_Pack(6, listed.a, listed.b, listed.env, inner.numvars, inner.rhs, listed.check));
}

// A list with collectors, whose slots hold the tuple and the dict.
#define COLLECTING_PARAMS(X) X(self) QX_VARARGS(X, args) X(order, "'C'") QX_VARKW(X, kwargs)
QX_PARAMS_STRUCT(CollectingArguments, COLLECTING_PARAMS);

qx::Ref echo_collecting(const qx::Args& a) {
    const CollectingArguments p(a);
    return qx::Ref::own(PyTuple_Pack(4, p.self, p.args, p.order, p.kwargs));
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
    {"probe", Kind::function, ListedArguments::signature, echo_listed},
    {"probe", Kind::function, CollectingArguments::signature, echo_collecting},
};

// Defaults written as expressions, whose values the module body gives (the same objects as
// the expressions name, so that a Python function of the same text is a twin).
const qx::Member computed_probe = {"probe", Kind::function, "(a, b=ValueError, *, c=int.real, d=2)",
                                   echo<4>};
const qx::Member class_probes[] = {
    {"probe", Kind::method, "(self, a=ValueError)", echo<2>},
};

// ---- array views

enum class ViewKind { object, float64, int32, index };

ViewKind view_kind(PyObject* name) {
    std::optional<std::string> text = platform::text_arg(name);
    if (text == "object") return ViewKind::object;
    if (text == "float64") return ViewKind::float64;
    if (text == "int32") return ViewKind::int32;
    if (text == "index") return ViewKind::index;
    qx::raise(PyExc_ValueError, "unknown view kind");
}

qx::Ref box(qx::Ref item) {
    return item;
}
qx::Ref box(double value) {
    return qx::real(value);
}
qx::Ref box(int32_t value) {
    return qx::integer(value);
}
qx::Ref box(int64_t value) {
    return qx::integer(value);
}

// (elements by flat index, elements in the order for_each visits them, as (index, element)
// pairs; None for the index view, which has no for_each).
template <class View>
qx::Ref items_of(const View& view) {
    qx::Ref by_index = qx::Ref::own(PyList_New(view.size()));
    for (Py_ssize_t i = 0; i < view.size(); ++i) {
        PyList_SET_ITEM(by_index.get(), i, box(view[i]).release());
    }
    qx::Ref visited = qx::none();
    if constexpr (!std::is_same_v<View, qx::IndexView>) {
        visited = qx::Ref::own(PyList_New(0));
        view.for_each([&](Py_ssize_t i, auto item) {
            qx::Ref visit = qx::Ref::own(Py_BuildValue("(nN)", i, box(item).release()));
            qx::check(PyList_Append(visited.get(), visit.get()));
        });
    }
    return qx::Ref::own(PyTuple_Pack(2, by_index.get(), visited.get()));
}

qx::Ref view_items(const qx::Args& a) {
    switch (view_kind(a[0])) {
        case ViewKind::object:
            return items_of(qx::ObjectView(a[1]));
        case ViewKind::float64:
            return items_of(qx::Float64View(a[1]));
        case ViewKind::int32:
            return items_of(qx::Int32View(a[1]));
        case ViewKind::index:
            return items_of(qx::IndexView(a[1]));
    }
    return qx::none();
}

// Objects and doubles go in one by one through set(), int32 values through fill(). The view
// asks for `shape`, or for the shape the array gives.
qx::Ref view_store(const qx::Args& a) {
    qx::Ref shape = a[3] == Py_None ? qx::getattr(a[1], "shape") : qx::Ref::borrow(a[3]);
    const qx::Writable writable = qx::Writable::shape(shape.get());
    qx::Ref values = qx::Ref::own(PySequence_Fast(a[2], "values must be a sequence"));
    auto value = [&](Py_ssize_t i) { return PySequence_Fast_GET_ITEM(values.get(), i); };
    auto require_count = [&](Py_ssize_t size) {
        if (PySequence_Fast_GET_SIZE(values.get()) != size) {
            qx::raise(PyExc_ValueError, "one value per element");
        }
    };
    switch (view_kind(a[0])) {
        case ViewKind::object: {
            qx::ObjectView view(a[1], writable);
            require_count(view.size());
            for (Py_ssize_t i = 0; i < view.size(); ++i) view.set(i, value(i));
            break;
        }
        case ViewKind::float64: {
            qx::Float64View view(a[1], writable);
            require_count(view.size());
            for (Py_ssize_t i = 0; i < view.size(); ++i) view.set(i, platform::real_arg(value(i)));
            break;
        }
        case ViewKind::int32: {
            qx::Int32View view(a[1], writable);
            require_count(view.size());
            view.fill([&](Py_ssize_t i) { return platform::int_arg(value(i)); });
            break;
        }
        case ViewKind::index:
            qx::raise(PyExc_ValueError, "the index view is read-only");
    }
    return qx::none();
}

const qx::Member view_probes[] = {
    {"view_items", Kind::function, "(kind, array)", view_items,
     "The elements that the runtime's view of this kind ('object', 'float64', 'int32', "
     "'index') reads: (by flat index, [(index, element) as for_each visits them] or None)."},
    {"view_store", Kind::function, "(kind, array, values, shape=None)", view_store,
     "Writes one value per element, by flat index, through a writable view of this kind that "
     "asks for `shape` (None: the array's own shape)."},
};

}  // namespace

namespace platform {

void add_view_probes(qx::Module& module) {
    for (const qx::Member& probe : view_probes) module.add_function(probe);
}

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
