// MLinExpr addition: the shared in-place adding worker for full expressions; the operators
// +, += and their compact and full workers (the reflected + and subtraction are the shared
// workers of workers.hpp).
#include "mlinexpr.hpp"

namespace arrayform::mlinexpr {
namespace {

// Resets a cell to constant 0.0 without terms, through its own `clear`.
void clear_cell(PyObject* cell) {
    linexpr_fields(cell);
    qx::call_method(cell, names.clear);
}

void check_list(PyObject* field) {
    if (!PyList_Check(field)) qx::raise(PyExc_TypeError, "a term list of a LinExpr is no list");
}

}  // namespace

void extend_field(PyObject* field, PyObject* items) {
    check_list(field);
    // One term, the common case of a sum of variables, goes without the slice machinery.
    if (PyList_Check(items) && PyList_GET_SIZE(items) == 1 && items != field) {
        qx::check(PyList_Append(field, PyList_GET_ITEM(items, 0)));
        return;
    }
    Py_ssize_t end = PyList_GET_SIZE(field);
    qx::check(PyList_SetSlice(field, end, end, items));
}

void append_term(QuorixLinExprObject* le, PyObject* coeff, PyObject* var) {
    check_list(le->coeffs);
    check_list(le->vars);
    qx::check(PyList_Append(le->coeffs, coeff));
    qx::check(PyList_Append(le->vars, var));
}

void add_linexpr(PyObject* dst, PyObject* src) {
    QuorixLinExprObject* lhs = linexpr_fields(dst);
    QuorixLinExprObject* rhs = linexpr_fields(src);
    if (rhs->pending != Py_None) {
        qx::call_method(dst, names.add, src);
        return;
    }
    // The constant goes last and both lists are tested first, so that a refusal leaves dst's
    // fields as they were and in step.
    check_list(lhs->vars);
    extend_field(lhs->coeffs, rhs->coeffs);
    extend_field(lhs->vars, rhs->vars);
    lhs->constant += rhs->constant;
}

Addend Addend::number(PyObject* value) {
    require_representable(value);
    double number = PyFloat_AsDouble(value);
    if (number == -1.0) qx::check_no_error();
    return Addend(Kind::number, number, Ref());
}

Addend Addend::constants(PyObject* values, PyObject* shape) {
    return Addend(Kind::constants, 0.0, broadcast_to(safe_float64(values).get(), shape));
}

Addend Addend::expressions(PyObject* learr, PyObject* shape) {
    return Addend(Kind::expressions, 0.0, broadcast_to(learr, shape));
}

void Addend::add_into(PyObject* cells, bool replace) const {
    auto start = [&](PyObject* cell) {
        if (replace) clear_cell(cell);
        return linexpr_fields(cell);
    };
    qx::ObjectView targets(as_objects(cells).get());
    // Every cell, and every cell added, is tested before the first changes; each is tested again
    // at its turn, as a cell's own `clear` or `add` may change the arrays.
    targets.for_each([](Py_ssize_t, const Ref& cell) { linexpr_fields(cell.get()); });
    if (kind_ == Kind::number) {
        targets.for_each(
            [&](Py_ssize_t, const Ref& cell) { start(cell.get())->constant += number_; });
    } else if (kind_ == Kind::constants) {
        qx::Float64View values(values_.get());
        values.require_size(targets.size());
        targets.for_each(
            [&](Py_ssize_t i, const Ref& cell) { start(cell.get())->constant += values[i]; });
    } else {
        qx::ObjectView values(as_objects(values_.get()).get());
        values.require_size(targets.size());
        values.for_each([](Py_ssize_t, const Ref& value) { linexpr_fields(value.get()); });
        targets.for_each([&](Py_ssize_t i, const Ref& cell) {
            Ref addend = values[i];
            start(cell.get());
            add_linexpr(cell.get(), addend.get());
        });
    }
}

// ---- operand kinds and dispatch

namespace {

Ref rows_of(PyObject* A) {
    return Ref::own(PySequence_GetItem(shape_of(A).get(), 0));
}

// MLinExpr._from_mvar(x), or with force_full=True.
Ref expression_of_mvar(PyObject* x, bool force_full) {
    Ref factory = qx::getattr(global(names.MLinExpr).get(), names.from_mvar);
    if (!force_full) return qx::call(factory.get(), x);
    return call_kw(factory.get(), {x}, {{names.force_full, Py_True}});
}

Ref constants_only(PyObject* b) {
    Ref factory = qx::getattr(global(names.MLinExpr).get(), names.from_compact_affine_expr);
    return call_kw(factory.get(), {}, {{names.b, b}});
}

// A compact operand is read through a full copy; it keeps its form.
Ref full_form_of(PyObject* expr) {
    if (is_compact(expr)) return qx::call_method(expr, names.to_full);
    return Ref::borrow(expr);
}

// self._const += value, tested now; commit writes the sum.
PendingProduct pending_constants(PyObject* self, PyObject* value) {
    return PendingProduct(qx::getattr(self, names.const_).get(), value, product_refused,
                          qx::in_place_add);
}

// self._const += value, as the statement does it (the result is stored back).
Ref add_to_constants(PyObject* self, PyObject* value) {
    Ref sum = qx::in_place_add(qx::getattr(self, names.const_).get(), value);
    qx::setattr(self, names.const_, sum.get());
    return Ref::borrow(self);
}

Ref copy_plus(PyObject* self, PyObject* other) {
    Ref copy = qx::call_method(self, names.copy);
    return qx::in_place_add(copy.get(), other);
}

// The cells of NumPy's object arithmetic as a plain object array (plain_cells).
Ref result_cells(Ref result) {
    return plain_cells(std::move(result));
}

Ref wrap_result(Ref result) {
    return wrap_full(global(names.MLinExpr).get(), result_cells(std::move(result)).get());
}

// Element i of `array` broadcast to `shape`, as an object.
Ref broadcast_element(PyObject* array, PyObject* shape, Py_ssize_t i) {
    Ref spread = as_objects(broadcast_to(array, shape).get());
    return qx::ObjectView(spread.get())[i];
}

// Cell i of NumPy's object sum is no LinExpr: a cell of self that is none is refused as typed
// access refuses it, the element of the array as the compact form's float conversion does.
[[noreturn]] void refuse_element(PyObject* sums, PyObject* learr, PyObject* values, Py_ssize_t i) {
    Ref shape = shape_of(sums);
    linexpr_fields(broadcast_element(learr, shape.get(), i).get());
    Ref element = broadcast_element(values, shape.get(), i);
    qx::raisef(PyExc_TypeError, "float() argument must be a string or a real number, not '%.200s'",
               Py_TYPE(element.get())->tp_name);
}

// NumPy's object sum holds whatever each cell's + gives: an element that leaves a cell of
// another class (a QuadExpr, an NLExpr) is refused.
void require_linear_sums(PyObject* sums, PyObject* learr, PyObject* values) {
    Ref objects = as_objects(sums);
    qx::ObjectView(objects.get()).for_each([&](Py_ssize_t i, const Ref& cell) {
        if (!kind::linexpr(cell.get())) refuse_element(sums, learr, values, i);
    });
}

// ---- + and +=

// A QuadExpr makes the sum quadratic: the expression as an MQuadExpr, the operand added in.
Ref quadratic_sum(PyObject* self, PyObject* other) {
    Ref retval = qx::call_method(global(names.MQuadExpr).get(), names.from_mlinexpr, self);
    return qx::in_place_add(retval.get(), other);
}

Ref compact_expression_of_mvar(PyObject* x) {
    return expression_of_mvar(x, false);
}

Ref full_expression_of_mvar(PyObject* x) {
    return expression_of_mvar(x, true);
}

Ref dense_constants_only(PyObject* spmatrix) {
    return constants_only(dense(spmatrix).get());
}

Ref copy_plus_number(PyObject* self, PyObject* number) {
    return copy_plus(self, as_float(number).get());
}

const qx::BranchCase add_before_form[] = {
    {kind::nlexpr, by_nonlinear<&Names::from_mlinexpr, qx::add>},
};

// The compact form tests Var and LinExpr before QuadExpr and numbers, the full form after.
const qx::FormCase add_cases[] = {
    {kind::mlinexpr, call_variant<&Names::add_compact_mlinexpr>,
     call_variant<&Names::add_full_mlinexpr, full_form_of>},
    {kind::mvar, call_variant<&Names::add_compact_mlinexpr, compact_expression_of_mvar>,
     call_variant<&Names::add_full_mlinexpr, full_expression_of_mvar>},
    {kind::ndarray, call_variant<&Names::add_compact_mlinexpr, constants_only>,
     call_variant<&Names::add_full_ndarray>},
    {kind::spmatrix, call_variant<&Names::add_compact_mlinexpr, dense_constants_only>,
     call_variant<&Names::add_full_ndarray, dense>},
    qx::in_compact_form(kind::var_or_linexpr, copy_plus),
    qx::either_form(kind::quadexpr, quadratic_sum),
    {kind::scalar, copy_plus_number, copy_plus},
    qx::in_full_form(kind::var_or_linexpr, copy_plus),
};

Ref zero_d_of_var(PyObject* var) {
    return qx::call_method(global(names.MLinExpr).get(), names.from_var, var);
}

Ref add_dense_to_constants(PyObject* self, PyObject* spmatrix) {
    return add_to_constants(self, dense(spmatrix).get());
}

// The compact form tests Var, LinExpr, MVar and MLinExpr in that order, the full form in the
// reverse order.
const qx::FormCase iadd_cases[] = {
    qx::in_compact_form(kind::var, call_variant<&Names::iadd_compact_var>),
    qx::in_compact_form(kind::linexpr, call_variant<&Names::iadd_compact_linexpr>),
    qx::in_compact_form(kind::mvar,
                        call_variant<&Names::iadd_compact_mlinexpr, compact_expression_of_mvar>),
    {kind::mlinexpr, call_variant<&Names::iadd_compact_mlinexpr>,
     call_variant<&Names::iadd_full_mlinexpr, full_form_of>},
    qx::in_full_form(kind::mvar, call_variant<&Names::iadd_full_mlinexpr, full_expression_of_mvar>),
    qx::in_full_form(kind::linexpr, call_variant<&Names::iadd_full_mlinexpr, linexpr_as_mlinexpr>),
    qx::in_full_form(kind::var, call_variant<&Names::iadd_full_mlinexpr, zero_d_of_var>),
    {kind::ndarray, add_to_constants, call_variant<&Names::iadd_full_ndarray>},
    {kind::spmatrix, add_dense_to_constants, call_variant<&Names::iadd_full_ndarray, dense>},
    {kind::scalar, add_to_constants, call_variant<&Names::iadd_full_scalar>},
};

// The operand's cells, or copies of them when some are also cells of self.
Ref unshared_cells(PyObject* learr, PyObject* operand) {
    if (!holds_cells_of(operand, learr)) return Ref::borrow(operand);
    Ref operand_cells = as_objects(operand);
    qx::ObjectView items(operand_cells.get());
    return object_array(
        shape_of(operand).get(),
        [&](Py_ssize_t i) {
            Ref item = items[i];
            linexpr_fields(item.get());
            return qx::call_method(item.get(), names.copy);
        },
        &items);
}

}  // namespace

Ref op_add(const Args& a) {
    return dispatched_by_kind_then_form<add_before_form, settle_form, add_cases, import_numeric>(a);
}

Ref add_compact_mlinexpr(const Args& a) {
    PyObject *self = a[0], *other = a[1];
    Ref result_shape = broadcast_shapes(shape_of(self).get(), shape_of(other).get());
    if (!is_compact(other)) {
        Ref tmp = qx::call_method(self, names.to_full);
        PyObject* worker = equal(result_shape.get(), shape_of(tmp.get()).get())
                               ? names.iadd_full_mlinexpr
                               : names.add_full_mlinexpr;
        return qx::call_method(tmp.get(), worker, other);
    }
    if (!allows_compact_form(global(names.MLinExpr).get(), result_shape.get())) {
        Ref left = qx::call_method(self, names.to_full);
        Ref right = qx::call_method(other, names.to_full);
        return qx::call_method(left.get(), names.add_full_mlinexpr, right.get());
    }
    return qx::call_method(self, names.add_compact_mlinexpr_compact, other);
}

// One stacked part: each operand's parts merged, a one-element operand's row repeated for
// every element, the matrices side by side with self's columns first.
Ref add_compact_mlinexpr_compact(const Args& a) {
    PyObject *self = a[0], *other = a[1];
    import_numeric();
    Ref b = qx::call(np_attr(names.asarray).get(), qx::add(qx::getattr(self, names.const_).get(),
                                                           qx::getattr(other, names.const_).get())
                                                       .get());
    Py_ssize_t m = ssize_of(qx::getattr(b.get(), names.size).get());
    check_invariant([&] { return native_allows_compact(shape_of(b.get()).get()); });
    // An empty sum, (2, 1) + (0,) say, takes no part from either operand.
    for (PyObject* s : {self, other}) {
        check_invariant([&] {
            Py_ssize_t adim = leading_adim_of(s);
            return adim == 1 || adim == m || m == 0;
        });
    }
    std::vector<Ref> matrices, vararrs;
    bool built = false;  // the single matrix is new already
    for (PyObject* s : {self, other}) {
        if (part_count(s) == 0) continue;
        std::vector<Ref> part = merged_part(s);
        if (m == 0) continue;
        built = leading_adim_of(s) != m;
        matrices.push_back(built ? repeated_row(m, part[0].get()) : part[0]);
        vararrs.push_back(qx::getattr(part[1].get(), names.vararr));
    }
    Ref parts = Ref::own(PyList_New(0));
    if (!matrices.empty() && m > 0) {
        Ref A;
        if (matrices.size() == 1) {
            A = built ? matrices[0] : qx::call_method(matrices[0].get(), names.copy);
        } else {
            A = side_by_side(matrices, m);
        }
        Ref arrays = Ref::own(PyList_New(0));
        for (Ref& vararr : vararrs) qx::check(PyList_Append(arrays.get(), vararr.get()));
        Ref x = new_mvar(qx::call(np_attr(names.concatenate).get(), arrays.get()).get());
        Ref part = Ref::own(PyTuple_Pack(2, A.get(), x.get()));
        qx::check(PyList_Append(parts.get(), part.get()));
    }
    return call_kw(global(names.MLinExpr).get(), {},
                   {{names.matmulparts_kw, parts.get()}, {names.b, b.get()}});
}

Ref add_full_mlinexpr(const Args& a) {
    return wrap_result(qx::add(learr_of(a[0]).get(), learr_of(a[1]).get()));
}

Ref add_full_ndarray(const Args& a) {
    PyObject *self = a[0], *other = a[1];
    Ref learr = learr_of(self);
    Ref sums = result_cells(qx::add(learr.get(), other));
    require_linear_sums(sums.get(), learr.get(), other);
    return wrap_full(global(names.MLinExpr).get(), sums.get());
}

Ref op_iadd(const Args& a) {
    return dispatched_by_form<settle_form, iadd_cases, import_numeric>(a);
}

// The operand's constants are added in place, and its merged part appended as a copy (its
// row repeated for every element when it has one element). A part whose rows fit neither is
// refused before self changes.
Ref iadd_compact_mlinexpr_compact(const Args& a) {
    PyObject *self = a[0], *other = a[1];
    import_numeric();
    check_invariant([&] { return is_compact(self); });
    check_invariant([&] { return is_compact(other); });
    broadcast_shapes(shape_of(self).get(), shape_of(other).get());
    Ref other_const = qx::getattr(other, names.const_);
    std::vector<Ref> part;
    if (part_count(other) > 0) part = merged_part(other);
    Py_ssize_t m = leading_adim_of(self);
    Py_ssize_t rows = part.empty() ? m : ssize_of(rows_of(part[0].get()).get());
    // Constants NumPy refuses raise NumPy's own error first, as the in-place addition would.
    PendingProduct constants = pending_constants(self, other_const.get());
    if (m > 0 && rows != m && rows != 1) {
        qx::raisef(PyExc_ValueError, "a matrix part of %zd rows cannot be added to %zd elements",
                   rows, m);
    }
    // The part is built and added before the constants change, so that a part refused leaves
    // self as it was.
    if (!part.empty() && m > 0) {
        Ref A =
            rows == m ? qx::call_method(part[0].get(), names.copy) : repeated_row(m, part[0].get());
        Ref x = qx::call_method(part[1].get(), names.copy);
        qx::call_method(self, names.add_matmul_part, A.get(), x.get());
    }
    constants.commit();
    return Ref::borrow(self);
}

Ref iadd_compact_var(const Args& a) {
    PyObject *self = a[0], *other = a[1];
    Py_ssize_t m = leading_adim_of(self);
    if (m == 0) return Ref::borrow(self);
    Ref A = call_kw(np_attr(names.ones).get(), {Ref::own(Py_BuildValue("(ni)", m, 1)).get()},
                    {{names.dtype, np_attr(names.float64).get()}});
    Ref one =
        qx::call(np_attr(names.empty).get(), qx::integer(1).get(), np_attr(names.object_).get());
    qx::ObjectView(one.get(), qx::Writable(1)).set(0, other);
    Ref x = new_mvar(one.get());
    qx::call_method(self, names.add_matmul_part, A.get(), x.get());
    return Ref::borrow(self);
}

// Every element gains the LinExpr: its coefficient row repeated once per element, built as
// a sparse outer product so that memory follows the stored entries.
Ref iadd_compact_linexpr(const Args& a) {
    PyObject *self = a[0], *other = a[1];
    import_numeric();
    QuorixLinExprObject* le = linexpr_fields(other);
    qx::call_method(other, names.flatten);
    Ref coeffs = Ref::borrow(le->coeffs), vars = Ref::borrow(le->vars);
    double constant = le->constant;
    Py_ssize_t m = leading_adim_of(self);
    Py_ssize_t k = qx::check(PyObject_Length(vars.get()));
    Ref row = qx::call(np_attr(names.broadcast_to).get(), coeffs.get(),
                       Ref::own(Py_BuildValue("(in)", 1, k)).get());
    Ref x = qx::call(qx::getattr(global(names.MVar).get(), names.fromlist).get(), vars.get());
    Ref row_matrix = call_kw(qx::getattr(sparse().get(), names.csr_matrix).get(), {row.get()},
                             {{names.dtype, np_attr(names.float64).get()}});
    PendingProduct constants = pending_constants(self, qx::real(constant).get());
    if (m > 0 && k > 0) {
        qx::call_method(self, names.add_matmul_part, repeated_row(m, row_matrix.get()).get(),
                        x.get());
    }
    constants.commit();
    return Ref::borrow(self);
}

Ref iadd_compact_mlinexpr(const Args& a) {
    PyObject *self = a[0], *other = a[1];
    if (is_compact(other)) return qx::call_method(self, names.iadd_compact_mlinexpr_compact, other);
    Ref tmp = qx::call_method(self, names.to_full);
    qx::call_method(tmp.get(), names.iadd_full_mlinexpr, other);
    qx::setattr(self, names.learr, learr_of(tmp.get()).get());
    qx::setattr(self, names.matmulparts, Py_None);
    qx::setattr(self, names.const_, Py_None);
    return Ref::borrow(self);
}

Ref iadd_full_scalar(const Args& a) {
    PyObject *self = a[0], *other = a[1];
    Addend addend = Addend::number(other);
    if (equal(other, qx::real(0.0).get())) return Ref::borrow(self);
    addend.add_into(learr_of(self).get(), false);
    return Ref::borrow(self);
}

Ref iadd_full_ndarray(const Args& a) {
    PyObject *self = a[0], *other = a[1];
    Ref learr = learr_of(self);
    Addend::constants(other, shape_of(learr.get()).get()).add_into(learr.get(), false);
    return Ref::borrow(self);
}

Ref iadd_full_mlinexpr(const Args& a) {
    PyObject *self = a[0], *other = a[1];
    Ref learr = learr_of(self);
    Ref operand = unshared_cells(learr.get(), learr_of(other).get());
    Addend::expressions(operand.get(), shape_of(learr.get()).get()).add_into(learr.get(), false);
    return Ref::borrow(self);
}

}  // namespace arrayform::mlinexpr
