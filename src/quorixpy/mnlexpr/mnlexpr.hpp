// What the sources of MNLExpr share: the member implementations that the member table names,
// the tree arrays every operation starts from, and helpers for object arrays.
//
// Layout: members.cpp holds the member table and the docstring; construction.cpp the
// constructor, the conversion of operands into tree arrays, the factories and the hand-over to
// the model; access.cpp shape, indexing, assignment and the text form; elementwise.cpp the
// dispatchers with the operators and comparisons over them; products.cpp the matrix products
// and `sum`.
//
// Every operator is a member of one line over one of the dispatchers, passing the node
// constructor of the expression tree it builds; the dispatchers' operand kinds are a constant
// array of qx::Case rows searched by qx::first_match, and a declined operand gets
// qx::not_implemented().
#pragma once

#include "../arrayform.hpp"
#include "buffer.hpp"
#include "dispatch.hpp"
#include "package.hpp"

#include <optional>
#include <utility>
#include <vector>

namespace arrayform::mnlexpr {

using qx::Args;
using qx::Ref;

extern qx::LazyModule scipy_sparse;

inline Ref np() {
    return numpy.get();
}

inline Ref np_attr(PyObject* name) {
    return qx::getattr(np().get(), name);
}

// A module global (NLExpr, _ExprTree, MVar, ...) looked up now, and an attribute of it.
inline Ref global_attr(PyObject* global_name, PyObject* attr) {
    return qx::getattr(global(global_name).get(), attr);
}

bool is_ndarray(PyObject* value);
bool is_scalar(PyObject* value);
Ref shape_of(PyObject* array);
std::vector<Py_ssize_t> ints_of(PyObject* sequence);
// The flat row-major indices of the elements of a buffer, in the order they lie in memory.
std::vector<Py_ssize_t> memory_order(const qx::StridedBuffer& view);

// A fresh object array of `shape` whose cells are filled in row-major order by make(i). With
// `source`, the cells match the elements of that view one to one (make(i) reads element i
// there): a shape of another size raises ValueError before any cell is made.
template <class Make>
Ref object_array(PyObject* shape, Make&& make, const qx::StridedBuffer* source = nullptr) {
    Ref out = qx::call(np_attr(names.empty).get(), shape, np_attr(names.object_).get());
    qx::ObjectView cells(out.get(), qx::writable);
    if (source) cells.require_size(source->size());
    for (Py_ssize_t i = 0, n = cells.size(); i < n; ++i) cells.set(i, make(i).get());
    return out;
}

// `value` as an array whose cells are Python objects, as NumPy hands them to the functions
// it vectorizes.
Ref as_object_array(PyObject* value);

// An object array of `source`'s shape holding f(cell) for every cell of `source`, whose
// numbers (an array of another dtype) come as Python objects. Each cell stays referenced
// while f runs.
template <class F>
Ref map_cells(PyObject* source, F&& f) {
    Ref objects = as_object_array(source);
    qx::ObjectView cells(objects.get());
    return object_array(
        shape_of(source).get(),
        [&](Py_ssize_t i) {
            Ref cell = Ref::borrow(cells[i]);
            return f(cell.get());
        },
        &cells);
}

// A zero-dimensional object array holding `element` itself.
Ref zero_dim_array(PyObject* element);

// The expression's NLExpr array, a new NLExpr around a tree, and an MNLExpr around an array.
Ref nlearr_of(PyObject* self);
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

// Calls visit(element, the other operand's tree there or null) for each position in turn; an
// NLExpr object held at two positions is visited twice. Nothing is visited before the
// operands are known to fit.
template <class Visit>
void for_each_position(PyObject* nlearr, PyObject* trees, Visit&& visit) {
    ClosingIterator iterator(positions_iterator(nlearr, trees));
    Ref chunks = Ref::own(PyObject_GetIter(iterator.get()));
    while (Ref chunk = Ref::steal(PyIter_Next(chunks.get()))) {
        Ref lhs = trees ? Ref::own(PySequence_GetItem(chunk.get(), 0)) : chunk;
        Ref rhs = trees ? Ref::own(PySequence_GetItem(chunk.get(), 1)) : Ref();
        qx::ObjectView elements(lhs.get());
        std::optional<qx::ObjectView> other;
        if (rhs) other.emplace(rhs.get());
        if (other) other->require_size(elements.size());
        for (Py_ssize_t i = 0, n = elements.size(); i < n; ++i) {
            visit(elements[i], other ? (*other)[i] : nullptr);
        }
    }
    qx::check_no_error();
}

// Members (construction.cpp).
Ref init(const Args& a);
Ref coerce_to_exprtree_array(const Args& a);
Ref from_ndarray(const Args& a);
Ref from_mvar(const Args& a);
Ref from_mlinexpr(const Args& a);
Ref from_mquadexpr(const Args& a);
Ref add_as_constr(const Args& a);

// Members (access.cpp).
Ref repr(const Args& a);
Ref shape(const Args& a);
Ref size(const Args& a);
Ref ndim(const Args& a);
Ref getitem(const Args& a);
Ref setitem(const Args& a);
Ref item(const Args& a);

// Members (elementwise.cpp).
Ref dispatch_unary_op(const Args& a);
Ref idispatch_unary_op(const Args& a);
Ref dispatch_binary_op(const Args& a);
Ref rdispatch_binary_op(const Args& a);
Ref idispatch_binary_op(const Args& a);
Ref eq(const Args& a);
Ref ne(const Args& a);
Ref le(const Args& a);
Ref ge(const Args& a);
Ref neg(const Args& a);
Ref add(const Args& a);
Ref radd(const Args& a);
Ref iadd(const Args& a);
Ref sub(const Args& a);
Ref rsub(const Args& a);
Ref isub(const Args& a);
Ref mul(const Args& a);
Ref rmul(const Args& a);
Ref imul(const Args& a);
Ref pow(const Args& a);
Ref rpow(const Args& a);
Ref ipow(const Args& a);
Ref truediv(const Args& a);
Ref rtruediv(const Args& a);
Ref itruediv(const Args& a);

// Members (products.cpp).
Ref sum_terms(const Args& a);
Ref multiply_term_sparse_right(const Args& a);
Ref multiply_term_sparse_left(const Args& a);
Ref matmul(const Args& a);
Ref rmatmul(const Args& a);
Ref sum(const Args& a);

}  // namespace arrayform::mnlexpr
