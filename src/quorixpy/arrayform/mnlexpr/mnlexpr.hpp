// MNLExpr: an array of nonlinear expressions, each an NLExpr around an expression tree.
//
// State (instance attribute):
//   _nlearr  an object array of NLExpr, of the expression's shape; there is no compact form.
// Words of the code: a `tree` is an _ExprTree; a `tree array` is an object array of trees of
// an operand's shape (every matrix object and ndarray converts to one).
//
// This header holds what the sources share: the member implementations the member table
// names, the tree arrays every operation starts from, and helpers for object arrays. Files
// follow the map in ../arrayform.hpp.
//
// Every operator is a member of one line that hands the node constructor of the tree it builds
// to one of the dispatchers (`_dispatch_binary_op`, ...), looked up on self; the dispatchers
// take the operand's trees by a constant array of qx::Case rows (operand kind, conversion to
// trees), and a declined operand gets NotImplemented.
#pragma once

#include "../workers.hpp"
#include "buffer.hpp"
#include "dispatch.hpp"
#include "package.hpp"
#include "params.hpp"

#include <optional>
#include <utility>
#include <vector>

namespace arrayform::mnlexpr {

using qx::Args;
using qx::Ref;

// A module global (NLExpr, _ExprTree, MVar, ...) looked up now, and an attribute of it.
inline Ref global_attr(PyObject* global_name, PyObject* attr) {
    return qx::getattr(global(global_name).get(), attr);
}

std::vector<Py_ssize_t> ints_of(PyObject* sequence);
// The flat row-major indices of the elements of a buffer, in the order they lie in memory.
std::vector<Py_ssize_t> memory_order(const qx::StridedBuffer& view);

// An object array of `source`'s shape holding f(cell) for every cell of `source`, whose
// numbers (an array of another dtype) come as Python objects. Each cell stays referenced
// while f runs.
template <class F>
Ref map_cells(PyObject* source, F&& f) {
    Ref objects = as_objects(source);
    qx::ObjectView cells(objects.get());
    return object_array(
        shape_of(source).get(), [&](Py_ssize_t i) { return f(cells[i].get()); }, &cells);
}

// A new NLExpr around a tree, and an MNLExpr around an array.
Ref new_nlexpr(PyObject* tree);
Ref new_mnlexpr(PyObject* nlearr);

// The tree array of an array operand (MNLExpr, MVar, MLinExpr, MQuadExpr, ndarray).
Ref tree_array(PyObject* value);

// numpy.nditer over the elements and, when given, the other operand's trees, which must
// broadcast to the elements' shape; it walks the positions in NumPy's order for the operands'
// layouts. Operands of size zero are allowed: they have no positions.
Ref positions_iterator(PyObject* nlearr, PyObject* trees);

// Closes the iterator on every exit, as its `with` block does.
class ClosingIterator {
  public:
    explicit ClosingIterator(Ref iterator) : iterator_(std::move(iterator)) {}
    ClosingIterator(const ClosingIterator&) = delete;
    ClosingIterator& operator=(const ClosingIterator&) = delete;
    ~ClosingIterator();
    PyObject* get() const { return iterator_.get(); }

  private:
    Ref iterator_;
};

// Calls visit(element, the other operand's tree there or null) for each position in turn,
// both held while visit runs (each a Ref of its own, which visit may keep); an NLExpr object
// held at two positions is visited twice.
// Nothing is visited before the operands are known to fit. `chunk` is told the count of each
// chunk's positions before they are visited.
template <class Visit, class Chunk>
void for_each_position(PyObject* nlearr, PyObject* trees, Visit&& visit, Chunk&& chunk) {
    ClosingIterator iterator(positions_iterator(nlearr, trees));
    Ref chunks = Ref::own(PyObject_GetIter(iterator.get()));
    while (Ref next = Ref::steal(PyIter_Next(chunks.get()))) {
        Ref lhs = trees ? Ref::own(PySequence_GetItem(next.get(), 0)) : next;
        Ref rhs = trees ? Ref::own(PySequence_GetItem(next.get(), 1)) : Ref();
        qx::ObjectView elements(lhs.get());
        std::optional<qx::ObjectView> other;
        if (rhs) other.emplace(rhs.get());
        if (other) other->require_size(elements.size());
        chunk(elements.size());
        for (Py_ssize_t i = 0, n = elements.size(); i < n; ++i) {
            visit(elements[i], other ? (*other)[i] : Ref());
        }
    }
    qx::check_no_error();
}

template <class Visit>
void for_each_position(PyObject* nlearr, PyObject* trees, Visit&& visit) {
    for_each_position(nlearr, trees, std::forward<Visit>(visit), [](Py_ssize_t) {});
}

// Members (construction.cpp).
Ref init(const Args& a);
Ref coerce_to_exprtree_array(const Args& a);
Ref from_ndarray(const Args& a);
Ref from_mvar(const Args& a);
Ref from_mlinexpr(const Args& a);
Ref from_mquadexpr(const Args& a);
#define ADD_AS_CONSTR_PARAMS(X) X(self) X(model) X(resvar) X(name)
QX_PARAMS_STRUCT(AddAsConstrArguments, ADD_AS_CONSTR_PARAMS);
Ref add_as_constr(const Args& a);

// Members (access.cpp).
Ref repr(const Args& a);
Ref shape(const Args& a);
Ref size(const Args& a);
Ref ndim(const Args& a);
Ref getitem(const Args& a);
Ref setitem(const Args& a);
Ref item(const Args& a);

// Members (values.cpp).
Ref sum(const Args& a);

// Members (elementwise.cpp).
Ref dispatch_unary_op(const Args& a);
Ref idispatch_unary_op(const Args& a);
Ref dispatch_binary_op(const Args& a);
Ref rdispatch_binary_op(const Args& a);
Ref idispatch_binary_op(const Args& a);
Ref op_eq(const Args& a);
Ref op_ne(const Args& a);
Ref op_le(const Args& a);
Ref op_ge(const Args& a);
Ref op_neg(const Args& a);
Ref op_add(const Args& a);
Ref op_radd(const Args& a);
Ref op_iadd(const Args& a);
Ref op_sub(const Args& a);
Ref op_rsub(const Args& a);
Ref op_isub(const Args& a);
Ref op_mul(const Args& a);
Ref op_rmul(const Args& a);
Ref op_imul(const Args& a);
Ref op_pow(const Args& a);
Ref op_rpow(const Args& a);
Ref op_ipow(const Args& a);
Ref op_truediv(const Args& a);
Ref op_rtruediv(const Args& a);
Ref op_itruediv(const Args& a);

// Members (multiplication.cpp).
Ref sum_terms(const Args& a);
Ref multiply_term_sparse_right(const Args& a);
Ref multiply_term_sparse_left(const Args& a);
Ref op_matmul(const Args& a);
Ref op_rmatmul(const Args& a);

}  // namespace arrayform::mnlexpr
