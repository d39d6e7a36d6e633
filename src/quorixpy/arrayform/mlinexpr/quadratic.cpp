// MLinExpr products that give quadratic results: elementwise with linear objects, and matrix
// products with MVar and MLinExpr on either side; and the QuadExpr cells they sum.
#include "mlinexpr.hpp"

#include <vector>

namespace arrayform::mlinexpr {

QuorixQuadExprObject* quadexpr_fields(PyObject* obj) {
    return native_fields<QuorixQuadExprObject>(obj, kind::quadexpr, quadexpr_type);
}

// Calls the type without arguments, which gives the empty sum that a gathered cell starts from
// before add_quadexpr adds its terms.
Ref new_quadexpr() {
    auto* type = reinterpret_cast<PyObject*>(quadexpr_type);
    return Ref::own(PyObject_Vectorcall(type, nullptr, 0, nullptr));
}

// The three fields run in parallel: entry k of coeffs belongs to entry k of vars1 and of vars2.
// They must all be extended together from the same source, or coefficients would pair up with the
// wrong variables. The linear part is left to the caller.
void extend_terms(PyObject* dst, PyObject* src) {
    QuorixQuadExprObject* from = quadexpr_fields(src);
    QuorixQuadExprObject* to = quadexpr_fields(dst);
    extend_field(to->coeffs, from->coeffs);
    extend_field(to->vars1, from->vars1);
    extend_field(to->vars2, from->vars2);
}

// Adds term into total in place. A term whose pending field is set goes through the Python-level
// add method instead, so its lists are not read directly here; otherwise the linear parts are
// merged first and the quadratic lists appended after.
void add_quadexpr(PyObject* total, PyObject* term) {
    QuorixQuadExprObject* from = quadexpr_fields(term);
    if (from->pending != Py_None) {
        qx::call_method(total, names.add, term);
        return;
    }
    Ref mine = Ref::borrow(quadexpr_fields(total)->linexpr), theirs = Ref::borrow(from->linexpr);
    add_linexpr(mine.get(), theirs.get());
    extend_terms(total, term);
}

const Gathering quadexpr_sums = {new_quadexpr, add_quadexpr};

namespace {

Ref new_mquadexpr(PyObject* keyword, PyObject* quadratic, PyObject* ndle) {
    return call_kw(global(names.MQuadExpr).get(), {},
                   {{keyword, quadratic}, {names.ndle_kw, ndle}});
}

// The quadratic cells of a product become the quadratic part, their linear parts and
// constants a full MLinExpr beside it.
Ref split_into_mquadexpr(PyObject* mixarr) {
    // The call returns the linear cells, which go into ndle; mixarr itself, not a result of the
    // split, is handed on as the quadratic cells.
    Ref learr = qx::call_method(global(names.MLinExpr).get(), names.split_lin_quad, mixarr);
    Ref ndle = wrap_full(global(names.MLinExpr).get(), learr.get());
    return new_mquadexpr(names.qearr_kw, mixarr, ndle.get());
}

// The matmul of two one-dimensional arrays is a bare scalar; asarray turns it into a
// zero-dimensional array, so callers can rely on having an array with a shape.
Ref as_array(PyObject* product) {
    return qx::call(np_attr(names.asarray).get(), product);
}

Ref quadratic_zeros(PyObject* shape) {
    return qx::call_method(global(names.MQuadExpr).get(), names.zeros, shape);
}

// The triple (y flattened, A, x) of y'(A x) for a compact b + A x; none without pairs or
// without elements.
Ref compact_triples(PyObject* A, PyObject* x, PyObject* y, PyObject* res_shape) {
    Ref parts = Ref::own(PyList_New(0));
    if (A == Py_None || has_zero_entry(res_shape)) return parts;
    // Row variables must form one vector to match the rows of A, so a y of shape (1, 3) becomes
    // (3,).
    Ref flat =
        qx::call_method(qx::getattr(y, names.vararr).get(), names.reshape, qx::integer(-1).get());
    Ref y_flat = new_mvar(flat.get());
    // An empty result means the direct copy was not made, and scipy's constructor does the work
    // instead. Either way the triple gets a matrix of its own, which later changes to A do not
    // reach.
    Ref Q = coo_copy_of_csr(A);
    if (!Q) {
        Q = call_kw(qx::getattr(sparse().get(), names.coo_matrix).get(), {A},
                    {{names.copy, Py_True}});
    }
    Ref x_copy = qx::call_method(x, names.copy);
    Ref triple = Ref::own(PyTuple_Pack(3, y_flat.get(), Q.get(), x_copy.get()));
    qx::check(PyList_Append(parts.get(), triple.get()));
    return parts;
}

// self @ y (self_left) or y @ self for a compact self and an MVar y.
Ref compact_mvar_product(PyObject* self, PyObject* y, bool self_left) {
    // Both operand orders can share compact_triples, because y'(A x) and (A x)'y are the same
    // number; only the shape and the linear part depend on the side.
    Ref mine = shape_of(self), theirs = shape_of(y);
    Ref res_shape = self_left ? product_shape(mine.get(), theirs.get())
                              : product_shape(theirs.get(), mine.get());
    // Falls back to the full product on a converted copy, so self stays compact.
    if (!allows_compact_form(global(names.MQuadExpr).get(), res_shape.get())) {
        Ref tmp = qx::call_method(self, names.to_full);
        return qx::call_method(tmp.get(),
                               self_left ? names.matmul_full_mvar : names.rmatmul_full_mvar, y);
    }
    std::vector<Ref> Axb = qx::unpack(qx::call_method(self, names.extract_Axb).get(), 3);
    // The constant b times y is linear in y, so it goes beside the quadratic part: y'(b + A x) =
    // y'b + y'(A x).
    Ref ndle = self_left ? qx::matmul(Axb[2].get(), y) : qx::matmul(y, Axb[2].get());
    Ref parts = compact_triples(Axb[0].get(), Axb[1].get(), y, res_shape.get());
    return new_mquadexpr(names.quadparts_kw, parts.get(), ndle.get());
}

}  // namespace

// The gathered path sums cells natively and is taken only if both arrays hold nothing but the
// stated types. A single other element in either one sends the whole product through the ordinary
// matmul, whose result is then brought to res_shape.
Ref quadratic_matmul(PyObject* left, PyObject* left_type, PyObject* right, PyObject* right_type,
                     PyObject* res_shape) {
    if (holds_only(left, left_type) && holds_only(right, right_type)) {
        return gathered_matmul(left, right, res_shape, quadexpr_sums);
    }
    return of_settled_shape(as_array(qx::matmul(left, right).get()), res_shape);
}

namespace {

// E @ V or V @ E of the LinExpr cells of a full self and the variables of y.
Ref full_mvar_product(PyObject* self, PyObject* y, bool self_left) {
    // Shapes follow operand order, not self and y. With self of shape (2, 3), a y of (3, 4) on the
    // right gives (2, 4), while a y of (4, 2) on the left gives (4, 3).
    Ref mine = shape_of(self), theirs = shape_of(y);
    PyObject* left = self_left ? mine.get() : theirs.get();
    PyObject* right = self_left ? theirs.get() : mine.get();
    Ref res_shape = product_shape(left, right);
    // A product can have cells but nothing to sum: (2, 0) by (0, 3) has six cells without a term.
    // Such results are built as zeros directly.
    if (has_no_terms(left, right, res_shape.get())) return quadratic_zeros(res_shape.get());
    Ref cells = qx::getattr(self, names.learr), vars = qx::getattr(y, names.vararr);
    auto* linexpr = reinterpret_cast<PyObject*>(linexpr_type);
    Ref var = global(names.Var);
    Ref product =
        self_left ? quadratic_matmul(cells.get(), linexpr, vars.get(), var.get(), res_shape.get())
                  : quadratic_matmul(vars.get(), var.get(), cells.get(), linexpr, res_shape.get());
    return split_into_mquadexpr(product.get());
}

Ref transposed(PyObject* obj) {
    return qx::getattr(obj, names.T);
}

}  // namespace

Ref mul_full_mlinexpr_mvar(const Args& a) {
    PyObject *self = a[0], *other = a[1];
    Ref factors;
    if (kind::mlinexpr(other)) {
        // The cells in learr are needed, so a compact factor is expanded into a copy and other
        // itself keeps its form.
        Ref full = is_compact(other) ? qx::call_method(other, names.to_full) : Ref::borrow(other);
        factors = qx::getattr(full.get(), names.learr);
    } else {
        factors = qx::getattr(other, names.vararr);
    }
    Ref product = qx::multiply(qx::getattr(self, names.learr).get(), factors.get());
    // Multiplying two zero-dimensional arrays gives a single QuadExpr rather than an array, which
    // cannot be split cell by cell.
    if (kind::quadexpr(product.get())) {
        return qx::call_method(global(names.MQuadExpr).get(), names.from_quad_expr, product.get());
    }
    return split_into_mquadexpr(product.get());
}

Ref matmul_compact_mvar(const Args& a) {
    return compact_mvar_product(a[0], a[1], true);
}

Ref matmul_full_mvar(const Args& a) {
    return full_mvar_product(a[0], a[1], true);
}

// Stays compact only if both the other operand and the result shape permit it. Otherwise self
// itself is converted, unlike in compact_mvar_product, and matmul_full_mlinexpr converts a compact
// ndle in turn.
Ref matmul_compact_mlinexpr(const Args& a) {
    PyObject *self = a[0], *ndle = a[1];
    Ref res_shape = product_shape(shape_of(self).get(), shape_of(ndle).get());
    if (is_compact(ndle) && allows_compact_form(global(names.MQuadExpr).get(), res_shape.get())) {
        return qx::call_method(self, names.matmul_compact_mlinexpr_compact, ndle);
    }
    qx::call_method(self, names.convert_to_full);
    return qx::call_method(self, names.matmul_full_mlinexpr, ndle);
}

// (b + A x) @ (d + M y) = b.d + (b M) y + (d'A) x + x'(A'M) y.
Ref matmul_compact_mlinexpr_compact(const Args& a) {
    PyObject *self = a[0], *other = a[1];
    Ref res_shape = product_shape(shape_of(self).get(), shape_of(other).get());
    std::vector<Ref> Axb = qx::unpack(qx::call_method(self, names.extract_Axb).get(), 3);
    std::vector<Ref> Myd = qx::unpack(qx::call_method(other, names.extract_Axb).get(), 3);
    PyObject *A = Axb[0].get(), *x = Axb[1].get(), *b = Axb[2].get();
    PyObject *M = Myd[0].get(), *y = Myd[1].get(), *d = Myd[2].get();
    Ref b_out = as_array(qx::matmul(b, d).get());
    // Without elements both lists stay empty, and the result carries just b_out.
    bool has_elements = !has_zero_entry(res_shape.get());
    Ref pairs = Ref::own(PyList_New(0));
    // Each pair stands for one linear term, matrix @ mvar. The product of a vector and a matrix
    // may be one-dimensional, so as_csr puts it in matrix form first.
    auto append_pair = [&](const Ref& matrix, PyObject* mvar) {
        Ref pair = Ref::own(PyTuple_Pack(2, as_csr(matrix.get()).get(), mvar));
        qx::check(PyList_Append(pairs.get(), pair.get()));
    };
    if (has_elements && M != Py_None) append_pair(qx::matmul(b, M), y);
    if (has_elements && A != Py_None) {
        // (A x) @ d is rewritten as (d'A) x to bring the variables to the right. With d = [3, 4]
        // and A = [[1, 0], [0, 2]], d'A is [3, 8], giving 3 x0 + 8 x1.
        append_pair(qx::matmul(transposed(d).get(), A), x);
    }
    Ref linear = call_kw(global(names.MLinExpr).get(), {},
                         {{names.matmulparts_kw, pairs.get()}, {names.b, b_out.get()}});
    Ref parts = Ref::own(PyList_New(0));
    if (has_elements && A != Py_None && M != Py_None) {
        // Rows of A'M belong to x and columns to y, hence the order of the triple below. With A =
        // [[1, 0], [0, 2]] and M = [[1], [1]], A'M is [[1], [2]], that is x0 y0 + 2 x1 y0.
        Ref AtM = qx::matmul(transposed(A).get(), M);
        // AtM is a fresh product that nothing else holds, so its storage can be shared without a
        // copy.
        Ref Q = call_kw(qx::getattr(sparse().get(), names.coo_matrix).get(), {AtM.get()},
                        {{names.copy, Py_False}});
        Ref triple = Ref::own(PyTuple_Pack(3, x, Q.get(), y));
        qx::check(PyList_Append(parts.get(), triple.get()));
    }
    return new_mquadexpr(names.quadparts_kw, parts.get(), linear.get());
}

Ref matmul_full_mlinexpr(const Args& a) {
    PyObject *self = a[0], *other = a[1];
    Ref mine = shape_of(self), theirs = shape_of(other);
    Ref res_shape = product_shape(mine.get(), theirs.get());
    if (has_no_terms(mine.get(), theirs.get(), res_shape.get())) {
        return quadratic_zeros(res_shape.get());
    }
    warn_if_large(mine.get(), theirs.get());
    // Converts other in place, so the caller's object is full afterwards; the early return for
    // products without terms leaves it as it was.
    if (is_compact(other)) qx::call_method(other, names.convert_to_full);
    auto* linexpr = reinterpret_cast<PyObject*>(linexpr_type);
    Ref mixprod = quadratic_matmul(qx::getattr(self, names.learr).get(), linexpr,
                                   qx::getattr(other, names.learr).get(), linexpr, res_shape.get());
    check_invariant([&] { return equal(shape_of(mixprod.get()).get(), res_shape.get()); });
    return split_into_mquadexpr(mixprod.get());
}

// Reflected product: a[0] is the right operand and a[1] the left, which the false flag passes on.
Ref rmatmul_full_mvar(const Args& a) {
    return full_mvar_product(a[0], a[1], false);
}

Ref rmatmul_compact_mvar(const Args& a) {
    return compact_mvar_product(a[0], a[1], false);
}

}  // namespace arrayform::mlinexpr
