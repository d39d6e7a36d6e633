// MNLExpr as an array: shape, the single element, indexing, element assignment and the text
// form.
#include "mnlexpr.hpp"

#include "../mlinexpr/mlinexpr.hpp"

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
    Ref text = mlinexpr::elements_text(nlearr.get());
    Py_ssize_t length = PyUnicode_GET_LENGTH(text.get());
    Py_ssize_t lastidx = PyUnicode_FindChar(text.get(), ',', 0, length, -1);
    if (lastidx == -2) qx::fail();
    Ref head = Ref::own(PyUnicode_Substring(text.get(), 0, lastidx < 0 ? length - 1 : lastidx));
    Ref shape_text = Ref::own(PyObject_Str(shape_of(nlearr.get()).get()));
    return Ref::own(PyUnicode_FromFormat("<MNLExpr %U>\n%U)", shape_text.get(), head.get()));
}

}  // namespace arrayform::mnlexpr
