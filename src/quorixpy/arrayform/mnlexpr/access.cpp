// MNLExpr as an array: shape, the single element, indexing, element assignment and the text
// form.
#include "mnlexpr.hpp"

namespace arrayform::mnlexpr {
namespace {

// A view of the element array shares its NLExpr objects; any other selection holds copies.
// NumPy gives a base to the results of mixed basic and advanced keys too, so the base cannot
// tell them apart: memory can.
bool is_view_of(PyObject* sub, PyObject* nlearr) {
    return qx::is_true(qx::call(np_attr(names.may_share_memory).get(), sub, nlearr).get());
}

Ref copies_of(PyObject* sub) {
    Ref copy = global_attr(names.NLExpr, names.copy);
    return map_cells(sub, [&](PyObject* nle) { return qx::call(copy.get(), nle); });
}

// The trees an assigned value gives: a tree array for array operands (self's
// `_coerce_to_exprtree_array`), one tree for scalar ones.
Ref assigned_trees(PyObject* self, PyObject* value) {
    if (kind::ndarray(value) || kind::matrix(value)) {
        return qx::call_method(self, names.coerce_to_exprtree_array, value);
    }
    if (kind::scalar_expression(value) || kind::scalar(value)) {
        return qx::call_method(global(names.NLExpr).get(), names.coerce_to_exprtree, value);
    }
    Ref kind = Ref::own(PyObject_Str(reinterpret_cast<PyObject*>(Py_TYPE(value))));
    qx::raisef(PyExc_ValueError, "Cannot assign %U to MNLExpr", kind.get());
}

// The text of one element in the array's text form.
PyObject* element_text(PyObject*, PyObject* element) {
    return qx::boundary([&] {
        Ref text = Ref::own(PyObject_Str(element));
        return Ref::own(PyUnicode_FromFormat(" %U", text.get()));
    });
}

PyMethodDef element_text_def = {"element_text", element_text, METH_O, nullptr};

// `numpy.printoptions(formatter=...)`, entered.
Ref enter_print_options(PyObject* formatter) {
    PyObject* argv[] = {formatter};
    Ref kwnames = Ref::own(PyTuple_Pack(1, names.formatter));
    Ref manager =
        Ref::own(PyObject_Vectorcall(np_attr(names.printoptions).get(), argv, 0, kwnames.get()));
    qx::call_method(manager.get(), names.enter);
    return manager;
}

// repr() of the array with each element shown as " " + str(element); the print options hold
// for this call only and are restored on every exit, as a `with` block restores them.
Ref array_text(PyObject* nlearr) {
    Ref formatter = Ref::own(PyDict_New());
    Ref text_of = Ref::own(PyCFunction_New(&element_text_def, nullptr));
    qx::check(PyDict_SetItem(formatter.get(), names.object, text_of.get()));
    Ref manager = enter_print_options(formatter.get());
    Ref text = Ref::steal(PyObject_Repr(nlearr));
    if (!text) {
        Ref error = Ref::steal(PyErr_GetRaisedException());
        Ref traceback = Ref::steal(PyException_GetTraceback(error.get()));
        auto* type = reinterpret_cast<PyObject*>(Py_TYPE(error.get()));
        qx::call_method(manager.get(), names.exit, type, error.get(),
                        traceback ? traceback.get() : Py_None);
        PyErr_SetRaisedException(error.release());
        qx::fail();
    }
    qx::call_method(manager.get(), names.exit, Py_None, Py_None, Py_None);
    return text;
}

}  // namespace

Ref shape(const Args& a) {
    return shape_of(nlearr_of(a[0]).get());
}

Ref size(const Args& a) {
    return qx::getattr(nlearr_of(a[0]).get(), names.size);
}

Ref ndim(const Args& a) {
    return qx::getattr(nlearr_of(a[0]).get(), names.ndim);
}

Ref item(const Args& a) {
    Ref element = qx::call_method(nlearr_of(a[0]).get(), names.item);
    return qx::call_method(element.get(), names.copy);
}

Ref getitem(const Args& a) {
    import_numpy();
    Ref nlearr = nlearr_of(a[0]);
    Ref sub = Ref::own(PyObject_GetItem(nlearr.get(), a[1]));
    if (kind::nlexpr(sub.get())) return new_mnlexpr(zero_dim_holding(sub.get()).get());
    if (kind::ndarray(sub.get()) && !is_view_of(sub.get(), nlearr.get())) {
        return new_mnlexpr(copies_of(sub.get()).get());
    }
    return new_mnlexpr(sub.get());
}

// Assignment gives the selected NLExpr objects new trees; arrays are neither replaced nor
// written. Every value is converted and broadcast before the first tree changes.
Ref setitem(const Args& a) {
    import_numpy();
    Ref sub = Ref::own(PyObject_GetItem(nlearr_of(a[0]).get(), a[1]));
    Ref targets = kind::ndarray(sub.get()) ? sub : zero_dim_holding(sub.get());
    Ref trees = assigned_trees(a[0], a[2]);
    Ref tree_operand = kind::ndarray(trees.get()) ? trees : zero_dim_holding(trees.get());
    // The cells that are no NLExpr are written in a first pass, where a refusal changes nothing
    // else; the NLExpr cells in a second.
    auto store = [&](bool nlexpr_cells) {
        for_each_position(targets.get(), tree_operand.get(),
                          [&](const Ref& target, const Ref& tree) {
                              if (kind::nlexpr(target.get()) == nlexpr_cells) {
                                  qx::setattr(target.get(), names.root, tree.get());
                              }
                          });
    };
    store(false);
    store(true);
    return qx::none();
}

Ref repr(const Args& a) {
    import_numpy();
    Ref nlearr = nlearr_of(a[0]);
    Ref text = array_text(nlearr.get());
    Py_ssize_t length = PyUnicode_GET_LENGTH(text.get());
    Py_ssize_t lastidx = PyUnicode_FindChar(text.get(), ',', 0, length, -1);
    if (lastidx == -2) qx::fail();
    Ref head = Ref::own(PyUnicode_Substring(text.get(), 0, lastidx < 0 ? length - 1 : lastidx));
    Ref shape_text = Ref::own(PyObject_Str(shape_of(nlearr.get()).get()));
    return Ref::own(PyUnicode_FromFormat("<MNLExpr %U>\n%U)", shape_text.get(), head.get()));
}

}  // namespace arrayform::mnlexpr
