// MNLExpr elementwise: the dispatchers that apply a tree constructor position by position,
// the arithmetic operators over them, and the comparisons.
#include "mnlexpr.hpp"

#include "identity.hpp"

#include <algorithm>
#include <vector>

namespace arrayform::mnlexpr {
namespace {

// The other operand of a two-operand operator: a tree array, or one tree used at every position.
struct Operand {
    Ref trees;
    bool is_array;
};

Operand array_operand(PyObject* self, PyObject* other) {
    return {qx::call_method(self, names.coerce_to_exprtree_array, other), true};
}

// A constant's tree takes its float: a NumPy complex scalar would lose its imaginary part.
Operand scalar_operand(PyObject*, PyObject* other) {
    require_representable(other);
    return {qx::call_method(global(names.NLExpr).get(), names.coerce_to_exprtree, other), false};
}

// A sparse matrix is refused rather than declined: the reflected `*` of SciPy's *_matrix
// classes would take the expression for one scalar of the matrix.
[[noreturn]] Operand refuse_sparse(PyObject*, PyObject* other) {
    qx::raisef(PyExc_TypeError,
               "MNLExpr takes no sparse matrix (%.200s) elementwise; use its dense array "
               "(toarray())",
               Py_TYPE(other)->tp_name);
}

using ToOperand = Operand (*)(PyObject* self, PyObject* other);

// The operand kinds, in the order they are tested; the reflected forms leave MNLExpr out, as
// a product of two of them is the left one's.
const qx::Case<ToOperand> classify_cases[] = {
    {kind::ndarray, array_operand},  {kind::mvar, array_operand},
    {kind::mlinexpr, array_operand}, {kind::mquadexpr, array_operand},
    {kind::mnlexpr, array_operand},  {kind::var, scalar_operand},
    {kind::linexpr, scalar_operand}, {kind::quadexpr, scalar_operand},
    {kind::nlexpr, scalar_operand},  {kind::scalar, scalar_operand},
    {kind::spmatrix, refuse_sparse},
};

const qx::Case<ToOperand> classify_reflected_cases[] = {
    {kind::ndarray, array_operand},   {kind::mvar, array_operand},
    {kind::mlinexpr, array_operand},  {kind::mquadexpr, array_operand},
    {kind::var, scalar_operand},      {kind::linexpr, scalar_operand},
    {kind::quadexpr, scalar_operand}, {kind::nlexpr, scalar_operand},
    {kind::scalar, scalar_operand},   {kind::spmatrix, refuse_sparse},
};

// Where self stands: the left operand, the right one (a reflected operator), or the target of
// an in-place operator.
enum class Side : std::uint8_t { forward, reflected, inplace };

// The operand's trees, or nothing when the operator on that side declines its kind.
std::optional<Operand> classify(PyObject* self, PyObject* other, Side side) {
    std::span<const qx::Case<ToOperand>> kinds = classify_cases;
    if (side == Side::reflected) kinds = classify_reflected_cases;
    const ToOperand* to_operand = qx::first_match(kinds, other);
    if (!to_operand) return std::nullopt;
    return (*to_operand)(self, other);
}

// func of an element's tree and the other operand's tree, in the order they stand.
Ref apply(PyObject* func, PyObject* element, PyObject* tree, Side side) {
    Ref root = qx::getattr(element, names.root);
    if (side == Side::reflected) return qx::call(func, tree, root.get());
    return qx::call(func, root.get(), tree);
}

// The pair of arrays of the two operands, broadcast against each other.
std::pair<Ref, Ref> broadcast_pair(PyObject* left, PyObject* right) {
    Ref pair = qx::call(np_attr(names.broadcast_arrays).get(), left, right);
    return {Ref::own(PySequence_GetItem(pair.get(), 0)),
            Ref::own(PySequence_GetItem(pair.get(), 1))};
}

Ref binary_result(PyObject* self, const Operand& other, PyObject* func, Side side) {
    Ref nlexpr = global(names.NLExpr);
    auto wrap = [&](PyObject* element, PyObject* tree) {
        return qx::call(nlexpr.get(), apply(func, element, tree, side).get());
    };
    if (!other.is_array) {
        return map_cells(nlearr_of(self).get(),
                         [&](PyObject* element) { return wrap(element, other.trees.get()); });
    }
    auto [elements, trees] = broadcast_pair(as_objects(nlearr_of(self).get()).get(),
                                            as_objects(other.trees.get()).get());
    qx::ObjectView e(elements.get()), t(trees.get());
    t.require_size(e.size());
    return object_array(
        shape_of(elements.get()).get(), [&](Py_ssize_t i) { return wrap(e[i].get(), t[i].get()); },
        &e);
}

Ref unary(PyObject* self, PyObject* func) {
    Ref nlexpr = global(names.NLExpr);
    Ref resarr = map_cells(nlearr_of(self).get(), [&](PyObject* element) {
        Ref root = qx::getattr(element, names.root);
        return qx::call(nlexpr.get(), qx::call(func, root.get()).get());
    });
    return new_mnlexpr(resarr.get());
}

Ref binary(PyObject* self, PyObject* other, PyObject* func, Side side) {
    import_numpy();
    std::optional<Operand> operand = classify(self, other, side);
    if (!operand) return qx::not_implemented();
    return new_mnlexpr(binary_result(self, *operand, func, side).get());
}

// An element of an in-place operand, the newest tree made for it, and whether it is an NLExpr.
struct Made {
    Ref element;
    Ref tree;
    bool nlexpr = false;
};

// Each position gets the tree new_tree makes of its current tree and the other operand's tree
// there, each time from the tree the previous visit left. Every tree is made before the first
// is set, so that a position refused late changes nothing; the elements that are no NLExpr
// are set first, as assignment sets them, so that one refusing its tree changes nothing else.
// The record and the table take room for each chunk's positions as it comes, which is as many
// as it adds when no element stands twice.
template <class NewTree>
void transform_each(PyObject* nlearr, PyObject* trees, NewTree&& new_tree) {
    std::vector<Made> made;  // each element once, in the order first met
    qx::IdentityIndex slot_of;
    // A tree made again stays held in the record until the newer one replaces it.
    auto visit = [&](Ref element, const Ref& tree) {
        auto [slot, first] = slot_of.try_emplace(element.get(), made.size());
        if (!first) {
            made[slot].tree = new_tree(made[slot].tree.get(), tree.get());
            return;
        }
        Ref root = qx::getattr(element.get(), names.root);
        Ref next = new_tree(root.get(), tree.get());
        made.push_back({std::move(element), std::move(next)});
    };
    auto chunk = [&](Py_ssize_t positions) {
        const size_t wanted = made.size() + static_cast<size_t>(positions);
        if (wanted > made.capacity()) made.reserve(std::max(wanted, 2 * made.capacity()));
        slot_of.reserve(static_cast<size_t>(positions));
    };
    for_each_position(nlearr, trees, visit, chunk);
    // Told apart once, before the first is set, by the class bound once the trees are made.
    kind::Held nlexpr_element(global(names.NLExpr));
    size_t others = 0;
    for (Made& entry : made) {
        entry.nlexpr = nlexpr_element(entry.element.get());
        others += !entry.nlexpr;
    }
    auto set_each = [&](bool nlexpr_elements) {
        for (const Made& entry : made) {
            if (entry.nlexpr == nlexpr_elements) {
                qx::setattr(entry.element.get(), names.root, entry.tree.get());
            }
        }
    };
    if (others > 0) set_each(false);
    set_each(true);
}

Ref inplace_unary(PyObject* self, PyObject* func) {
    import_numpy();
    transform_each(nlearr_of(self).get(), nullptr,
                   [&](PyObject* root, PyObject*) { return qx::call(func, root); });
    return Ref::borrow(self);
}

// The other operand's trees are all taken before the first element changes. The one tree of a
// scalar operand, which a zero-dimensional array would give every position, is given to each
// directly: the iterator walks self's elements alone, in the same order.
Ref inplace_binary(PyObject* self, PyObject* other, PyObject* func) {
    import_numpy();
    std::optional<Operand> operand = classify(self, other, Side::inplace);
    if (!operand) return qx::not_implemented();
    PyObject* trees = operand->trees.get();
    if (!operand->is_array) {
        transform_each(nlearr_of(self).get(), nullptr,
                       [&](PyObject* root, PyObject*) { return qx::call(func, root, trees); });
        return Ref::borrow(self);
    }
    transform_each(nlearr_of(self).get(), trees,
                   [&](PyObject* root, PyObject* tree) { return qx::call(func, root, tree); });
    return Ref::borrow(self);
}

// The node constructor `name` of the expression tree, looked up at each use.
Ref tree_constructor(PyObject* name) {
    return global_attr(names.ExprTree, name);
}

// The operators hand their node constructor to a dispatcher, looked up on self.
Ref unary_op(PyObject* self, PyObject* dispatcher, PyObject* name) {
    return qx::call_method(self, dispatcher, tree_constructor(name).get());
}
Ref binary_op(const Args& a, PyObject* dispatcher, PyObject* name) {
    return qx::call_method(a[0], dispatcher, a[1], tree_constructor(name).get());
}
Ref forward_op(const Args& a, PyObject* name) {
    return binary_op(a, names.dispatch_binary_op, name);
}
Ref reflected_op(const Args& a, PyObject* name) {
    return binary_op(a, names.rdispatch_binary_op, name);
}
Ref inplace_op(const Args& a, PyObject* name) {
    return binary_op(a, names.idispatch_binary_op, name);
}

bool is_scalar_two(PyObject* value) {
    return kind::scalar(value) && equals_two(value);
}

bool is_array_two(PyObject* value) {
    return kind::ndarray(value) && holds_one_two(value);
}

// The branches of the powers: a square node (an exponent array of one 2 also broadcasts x to
// its shape), in place or not, and the power node of any other exponent.
Ref broadcast_square(PyObject* self, PyObject* exponent) {
    Ref shape = broadcast_shapes(qx::getattr(self, names.shape).get(), shape_of(exponent).get());
    Ref reshaped = qx::call_method(nlearr_of(self).get(), names.reshape, shape.get());
    Ref base = new_mnlexpr(reshaped.get());
    return unary_op(base.get(), names.dispatch_unary_op, names.from_square);
}

Ref square_node(PyObject* self, PyObject*) {
    return unary_op(self, names.dispatch_unary_op, names.from_square);
}

Ref square_in_place(PyObject* self, PyObject*) {
    return unary_op(self, names.idispatch_unary_op, names.from_square);
}

template <Ref (*op)(const Args&, PyObject*)>
Ref power_node(PyObject* self, PyObject* exponent) {
    PyObject* operands[] = {self, exponent};
    return op(Args(operands), names.from_pow);
}

const qx::BranchCase pow_cases[] = {
    {is_array_two, broadcast_square},
    {is_scalar_two, square_node},
    {kind::anything, power_node<forward_op>},
};

const qx::BranchCase ipow_cases[] = {
    {is_scalar_two, square_in_place},
    {kind::anything, power_node<inplace_op>},
};

// y == f(x): the variable side builds the constraint.
Ref variable_side_equality(PyObject* self, PyObject* other) {
    return Ref::own(PyObject_RichCompare(other, self, Py_EQ));
}

[[noreturn]] void raise_invalid_argument(const char* message) {
    Ref code = global_attr(names.QRX, names.ERROR_INVALID_ARGUMENT);
    raise_quorix_error(code.get(), message);
}

const char not_of_the_form[] = "Nonlinear constraints must take the form y=f(x)";

Ref refuse_side(PyObject*, PyObject*) {
    raise_invalid_argument(not_of_the_form);
}

// Any other side is refused, not handed to the interpreter.
const qx::BranchCase eq_cases[] = {
    {kind::mvar, variable_side_equality},
    {kind::var, variable_side_equality},
    {kind::anything, refuse_side},
};

}  // namespace

Ref dispatch_unary_op(const Args& a) {
    import_numpy();
    return unary(a[0], a[1]);
}

Ref idispatch_unary_op(const Args& a) {
    return inplace_unary(a[0], a[1]);
}

Ref dispatch_binary_op(const Args& a) {
    return binary(a[0], a[1], a[2], Side::forward);
}

Ref rdispatch_binary_op(const Args& a) {
    return binary(a[0], a[1], a[2], Side::reflected);
}

Ref idispatch_binary_op(const Args& a) {
    return inplace_binary(a[0], a[1], a[2]);
}

Ref op_eq(const Args& a) {
    return dispatched<eq_cases, import_nothing>(a);
}

Ref op_ne(const Args&) {
    raise_invalid_argument("Inequality constraints not supported");
}

Ref op_le(const Args&) {
    raise_invalid_argument(not_of_the_form);
}

Ref op_ge(const Args&) {
    raise_invalid_argument(not_of_the_form);
}

Ref op_neg(const Args& a) {
    return unary_op(a[0], names.dispatch_unary_op, names.from_uminus);
}

Ref op_add(const Args& a) {
    return forward_op(a, names.from_plus);
}
Ref op_radd(const Args& a) {
    return reflected_op(a, names.from_plus);
}
Ref op_iadd(const Args& a) {
    return inplace_op(a, names.from_plus);
}
Ref op_sub(const Args& a) {
    return forward_op(a, names.from_minus);
}
Ref op_rsub(const Args& a) {
    return reflected_op(a, names.from_minus);
}
Ref op_isub(const Args& a) {
    return inplace_op(a, names.from_minus);
}
Ref op_mul(const Args& a) {
    return forward_op(a, names.from_multiply);
}
Ref op_rmul(const Args& a) {
    return reflected_op(a, names.from_multiply);
}
Ref op_imul(const Args& a) {
    return inplace_op(a, names.from_multiply);
}
Ref op_truediv(const Args& a) {
    return forward_op(a, names.from_divide);
}
Ref op_rtruediv(const Args& a) {
    return reflected_op(a, names.from_divide);
}
Ref op_itruediv(const Args& a) {
    return inplace_op(a, names.from_divide);
}

// x ** 2 is a square node.
Ref op_pow(const Args& a) {
    return dispatched<pow_cases, import_numpy>(a);
}

Ref op_rpow(const Args& a) {
    return reflected_op(a, names.from_pow);
}

Ref op_ipow(const Args& a) {
    return dispatched<ipow_cases, import_nothing>(a);
}

}  // namespace arrayform::mnlexpr
