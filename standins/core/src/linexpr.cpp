// LinExpr: constant + coefficient list x variable list + a pending part.
#include "scalar.hpp"

#include <unordered_map>

namespace scalar {
namespace {

// A LinExpr's terms that have not been merged into its lists: None, or the tuple
// (constant, coefficient tuple, variable tuple). Tuples, so that expressions can share one.
struct LinPending {
    // Stays 0 when nothing is pending, so callers add it to the constant field without a test.
    double constant = 0.0;
    PyObject* coeffs = nullptr;  // borrowed tuples; null when there is none
    PyObject* vars = nullptr;
};

[[noreturn]] void bad_pending() {
    qx::raise(PyExc_TypeError, "the pending part of a LinExpr is malformed");
}

// Returns a borrowed list, looked up in the field at each call because the field may be given
// another list.
PyObject* lin_coeffs(PyObject* le) {
    return checked_list(lin(le)->coeffs, "coefficient list of a LinExpr");
}

PyObject* lin_vars(PyObject* le) {
    return checked_list(lin(le)->vars, "variable list of a LinExpr");
}

// Null coeffs in the result mean that nothing is pending. A pending part that holds just a
// constant still has tuples, though empty ones, so callers test the pointer and not the length.
// The tuples are borrowed from the field and last only while it keeps them.
LinPending lin_pending(PyObject* le) {
    PyObject* pending = lin(le)->pending;
    if (pending == Py_None) return {};
    if (!pending || !PyTuple_CheckExact(pending) || PyTuple_GET_SIZE(pending) != 3) bad_pending();
    PyObject* constant = PyTuple_GET_ITEM(pending, 0);
    PyObject* coeffs = PyTuple_GET_ITEM(pending, 1);
    PyObject* vars = PyTuple_GET_ITEM(pending, 2);
    // Exact types and equal lengths are required here because the callers read the items with
    // unchecked macros and one shared index.
    if (!PyFloat_CheckExact(constant) || !PyTuple_CheckExact(coeffs) || !PyTuple_CheckExact(vars) ||
        PyTuple_GET_SIZE(coeffs) != PyTuple_GET_SIZE(vars)) {
        bad_pending();
    }
    return {PyFloat_AS_DOUBLE(constant), coeffs, vars};
}

// Takes over all four references. They are released into the fields only once the allocation has
// succeeded; if it fails, the Ref parameters free them. The result is a plain LinExpr, also when
// the value came from an instance of a subclass.
Ref lin_alloc(double constant, Ref coeffs, Ref vars, Ref pending) {
    Ref result = Ref::own(types.linexpr->tp_alloc(types.linexpr, 0));
    QuorixLinExprObject* le = lin(result.get());
    le->constant = constant;
    le->coeffs = coeffs.release();
    le->vars = vars.release();
    le->pending = pending.release();
    return result;
}

// Both lists grow together, since a coefficient belongs to the variable at the same position. A
// variable that is already there gets a second term; only lin_normalize joins them.
void append_term(PyObject* le, double coeff, PyObject* variable) {
    qx::check(PyList_Append(lin_coeffs(le), qx::real(coeff).get()));
    qx::check(PyList_Append(lin_vars(le), variable));
}

Py_ssize_t parallel_size(PyObject* le) {
    Py_ssize_t size = PyList_GET_SIZE(lin_coeffs(le));
    if (PyList_GET_SIZE(lin_vars(le)) != size) {
        qx::raise(PyExc_ValueError,
                  "the coefficient and variable lists of a LinExpr differ in length");
    }
    return size;
}

// Counts the pending terms without merging them: 3 listed and 40 pending give 43. Repeated
// variables and zero coefficients count as terms of their own.
Py_ssize_t lin_size(PyObject* le) {
    LinPending pending = lin_pending(le);
    return parallel_size(le) + (pending.coeffs ? PyTuple_GET_SIZE(pending.coeffs) : 0);
}

// src added to dst as it is, its pending part into dst's lists; src may be dst.
void add_unscaled(PyObject* dst, PyObject* src) {
    parallel_size(src);
    LinPending pending = lin_pending(src);
    // Read before dst changes. When src is dst with constant 1 and pending constant 4, the field
    // becomes 1 + 5 = 6 and the pending 4 stays, which makes 10, twice the old value of 5.
    double constant = lin(src)->constant + pending.constant;
    extend(lin_coeffs(dst), lin_coeffs(src));
    extend(lin_vars(dst), lin_vars(src));
    if (pending.coeffs) {
        extend(lin_coeffs(dst), pending.coeffs);
        extend(lin_vars(dst), pending.vars);
    }
    lin(dst)->constant += constant;
}

// The terms are a snapshot, so dst may be the expression they came from. Taking 2x + 3 from itself
// (mult -1) leaves the coefficients 2 and -2 on x and the constant 0: the terms cancel but stay
// listed.
void add_scaled(PyObject* dst, const LinTerms& terms, double mult) {
    for (Py_ssize_t i = 0; i < terms.size(); ++i)
        append_term(dst, mult * terms.coeff(i), terms.var(i));
    lin(dst)->constant += mult * terms.constant();
}

// The whole value of a linear operand as a pending part.
Ref pending_part(const Operand& operand) {
    // LinTerms has already joined the operand's lists with its own pending part, so a pending part
    // never nests another. The tuples are new, and later changes to the operand's lists do not
    // reach them.
    LinTerms terms(operand);
    Ref coeffs = Ref::own(PyTuple_New(terms.size()));
    Ref vars = Ref::own(PyTuple_New(terms.size()));
    for (Py_ssize_t i = 0; i < terms.size(); ++i) {
        PyTuple_SET_ITEM(coeffs.get(), i, qx::real(terms.coeff(i)).release());
        PyTuple_SET_ITEM(vars.get(), i, Py_NewRef(terms.var(i)));
    }
    Ref constant = qx::real(terms.constant());
    return Ref::own(PyTuple_Pack(3, constant.get(), coeffs.get(), vars.get()));
}

}  // namespace

// Gives the three linear kinds one form: a constant and terms read by index. A LinExpr is copied
// with its pending part merged into the copy, so the expression itself is not changed and may be
// altered while the terms are read. A variable is kept as a bare pointer without a reference, so
// the operand's object must outlive this one.
LinTerms::LinTerms(const Operand& operand) {
    switch (operand.kind) {
        case Kind::number:
            constant_ = operand.number;
            return;
        case Kind::var:
            single_ = operand.object;
            size_ = 1;
            return;
        case Kind::linexpr:
            break;
        default:
            qx::raise(PyExc_SystemError, "LinTerms of a non-linear operand");
    }
    PyObject* le = operand.object;
    // The size is later taken from the coefficients alone, so the lengths must agree before the
    // lists are copied.
    parallel_size(le);
    LinPending pending = lin_pending(le);
    coeffs_ = list_slice(lin_coeffs(le));
    vars_ = list_slice(lin_vars(le));
    if (pending.coeffs) {
        extend(coeffs_.get(), pending.coeffs);
        extend(vars_.get(), pending.vars);
    }
    // Counted after the merge: 2 listed and 3 pending terms give 5.
    size_ = PyList_GET_SIZE(coeffs_.get());
    constant_ = lin(le)->constant + pending.constant;
}

// A lone variable has no stored coefficient and counts as 1. The index is not checked, so callers
// keep it from 0 to size() - 1.
double LinTerms::coeff(Py_ssize_t i) const {
    return single_ ? 1.0 : to_double(PyList_GET_ITEM(coeffs_.get(), i));
}

PyObject* LinTerms::var(Py_ssize_t i) const {
    return single_ ? single_ : PyList_GET_ITEM(vars_.get(), i);
}

Ref lin_new() {
    return lin_alloc(0.0, empty_list(), empty_list(), qx::none());
}

// The result is a new object for every linear kind, which is why callers such as the sum in
// arith.cpp can go on to change it in place without touching the operand.
Ref lin_from(const Operand& operand) {
    switch (operand.kind) {
        case Kind::linexpr:
            return lin_copy(operand.object);
        case Kind::var: {
            Ref result = lin_new();
            append_term(result.get(), 1.0, operand.object);
            return result;
        }
        case Kind::number:
            return lin_alloc(operand.number, empty_list(), empty_list(), qx::none());
        default:
            qx::raise(PyExc_SystemError, "LinExpr of a non-linear operand");
    }
}

// The lists are copied because each expression changes its own in place. The pending tuple is
// shared, which works because nothing alters it: an expression merges it into its own lists or
// drops its reference.
Ref lin_copy(PyObject* le) {
    return lin_alloc(lin(le)->constant, list_slice(lin_coeffs(le)), list_slice(lin_vars(le)),
                     Ref::borrow(lin(le)->pending));
}

// Moves the pending part into the lists and the constant: constant 1 with one term, and pending 2
// with 40 terms, become constant 3 with 41 terms. The value stays the same, and a second call does
// nothing.
void lin_flatten(PyObject* le) {
    LinPending pending = lin_pending(le);
    if (!pending.coeffs) return;
    extend(lin_coeffs(le), pending.coeffs);
    extend(lin_vars(le), pending.vars);
    lin(le)->constant += pending.constant;
    // Comes last, because the tuples read above are borrowed from this field and may be freed once
    // it lets go of them.
    Py_SETREF(lin(le)->pending, Py_NewRef(Py_None));
}

// Adds mult times the operand to the lists and the constant of dst. A pending part of dst can stay
// where it is, as it is a separate summand of the value.
void lin_add(PyObject* dst, const Operand& operand, double mult) {
    switch (operand.kind) {
        case Kind::number:
            lin(dst)->constant += mult * operand.number;
            return;
        case Kind::var:
            append_term(dst, mult, operand.object);
            return;
        case Kind::linexpr:
            // With a factor of 1 the coefficient objects go over as they are, with no new float
            // for each. add_unscaled also copes with an operand that is dst itself.
            if (mult == 1.0) return add_unscaled(dst, operand.object);
            return add_scaled(dst, LinTerms(operand), mult);
        default:
            qx::raise(PyExc_SystemError, "LinExpr plus a non-linear operand");
    }
}

// Adds in place, but sets a long linear expression aside as the pending part instead of extending
// the lists. That needs a factor of 1, since a pending part stores no factor; subtraction and
// short operands go through lin_add.
void lin_iadd(PyObject* dst, const Operand& operand, double mult) {
    bool long_expression =
        operand.kind == Kind::linexpr && lin_size(operand.object) >= deferred_terms;
    if (!long_expression || mult != 1.0) return lin_add(dst, operand, mult);
    Ref part = pending_part(operand);  // before dst changes: operand may be dst
    // There is room for one pending part, so an earlier one is merged into the lists before the
    // new one takes its place. Without this step its terms would be lost.
    lin_flatten(dst);
    Py_SETREF(lin(dst)->pending, part.release());
}

void lin_scale(PyObject* le, double factor) {
    // The pending tuple may be shared with copies of this expression, so it cannot be scaled where
    // it is; its terms go into this object's own list first.
    lin_flatten(le);
    PyObject* coeffs = lin_coeffs(le);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(coeffs); ++i) {
        double scaled = to_double(PyList_GET_ITEM(coeffs, i)) * factor;
        // PyList_SetItem takes over the new float, even when it fails, and releases the old one. A
        // factor of 0 leaves the terms in place with zero coefficients.
        qx::check(PyList_SetItem(coeffs, i, qx::real(scaled).release()));
    }
    lin(le)->constant *= factor;
}

// Empties the lists in place but only lets go of the pending tuple, so a copy that shares the
// tuple keeps its terms.
void lin_clear(PyObject* le) {
    qx::check(PyList_Clear(lin_coeffs(le)));
    qx::check(PyList_Clear(lin_vars(le)));
    lin(le)->constant = 0.0;
    Py_SETREF(lin(le)->pending, Py_NewRef(Py_None));
}

// Joins the terms of each variable (by identity) into the first one and drops zero terms.
void lin_normalize(PyObject* le) {
    // Merging first leaves nothing pending, so the lists written back at the end hold the whole
    // value. A part still pending would be counted twice.
    lin_flatten(le);
    // This snapshot also keeps the variables alive, as the map and the vector below hold bare
    // pointers to them.
    LinTerms terms({Kind::linexpr, le});
    std::unordered_map<PyObject*, size_t> position;
    std::vector<PyObject*> vars;
    std::vector<double> coeffs;
    for (Py_ssize_t i = 0; i < terms.size(); ++i) {
        // Inserts the next free position only for a variable not met before; otherwise slot leads
        // to its first position. 2x + 3y - 2x gives the variables x, y with coefficients 0, 3. The
        // key is the pointer, because == on variables builds a constraint.
        auto [slot, fresh] = position.try_emplace(terms.var(i), vars.size());
        if (fresh) {
            vars.push_back(terms.var(i));
            coeffs.push_back(terms.coeff(i));
        } else {
            coeffs[slot->second] += terms.coeff(i);
        }
    }
    Ref new_coeffs = empty_list(), new_vars = empty_list();
    for (size_t k = 0; k < vars.size(); ++k) {
        // Tested after joining, so terms that cancel go too. The comparison is exact: 0.1 + 0.2 -
        // 0.3 leaves a tiny remainder, and its term stays.
        if (coeffs[k] == 0.0) continue;
        qx::check(PyList_Append(new_coeffs.get(), qx::real(coeffs[k]).get()));
        qx::check(PyList_Append(new_vars.get(), vars[k]));
    }
    // Both new lists are complete before the old ones are touched, so a failure while building
    // them leaves the merged expression as it was.
    replace_items(lin_coeffs(le), new_coeffs.get());
    replace_items(lin_vars(le), new_vars.get());
}

// The caller looks up getattr_function once and it serves all the terms. For 2x + 3 with x at 4
// the result is 3 + 2 * 4 = 11.
double lin_value(PyObject* le, PyObject* getattr_function) {
    LinTerms terms({Kind::linexpr, le});
    double value = terms.constant();
    for (Py_ssize_t i = 0; i < terms.size(); ++i) {
        value += terms.coeff(i) * solution_value(getattr_function, terms.var(i));
    }
    return value;
}

// Writes the terms in stored order without joining repeated variables. The constant is left to the
// caller, and text_of adds it after the terms.
void lin_text_terms(TermText& text, const LinTerms& terms) {
    for (Py_ssize_t i = 0; i < terms.size(); ++i) text.add(terms.coeff(i), terms.var(i));
}

// ---- the type

namespace {

Ref construct_from_sequences(PyObject* coeffs, PyObject* vars) {
    // PySequence_Fast returns a list or tuple as it is and collects any other iterable into a
    // list, so the sizes can be compared before a term is made.
    Ref cs = Ref::own(PySequence_Fast(coeffs, "LinExpr coefficients must be a sequence"));
    Ref vs = Ref::own(PySequence_Fast(vars, "LinExpr variables must be a sequence"));
    Py_ssize_t size = PySequence_Fast_GET_SIZE(cs.get());
    if (PySequence_Fast_GET_SIZE(vs.get()) != size) {
        qx::raise(PyExc_ValueError, "LinExpr coefficients and variables differ in length");
    }
    Ref result = lin_new();
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject* variable = PySequence_Fast_GET_ITEM(vs.get(), i);
        if (!is_var(variable)) {
            qx::raisef(PyExc_TypeError, "LinExpr variables must be Var objects, not '%.200s'",
                       Py_TYPE(variable)->tp_name);
        }
        append_term(result.get(), to_double(PySequence_Fast_GET_ITEM(cs.get(), i)), variable);
    }
    return result;
}

// LinExpr(), LinExpr(x) for a number, Var or LinExpr x, LinExpr(c, v), LinExpr(coeffs, vars).
Ref construct(PyObject* const* args, Py_ssize_t nargs) {
    if (nargs == 0) return lin_new();
    if (nargs == 1) {
        Operand x = argument_operand(args[0]);
        if (!x.linear()) {
            qx::raisef(PyExc_TypeError,
                       "LinExpr() argument must be a number, a Var or a LinExpr, not '%.200s'",
                       Py_TYPE(args[0])->tp_name);
        }
        return lin_from(x);
    }
    if (nargs > 2)
        qx::raisef(PyExc_TypeError, "LinExpr() takes at most 2 arguments (%zd given)", nargs);
    // The second argument decides the form: LinExpr(2, x) has a Var there and makes one term,
    // while LinExpr([2, 3], [x, y]) is read as two sequences of equal length.
    if (!is_var(args[1])) return construct_from_sequences(args[0], args[1]);
    Operand coeff = classify(args[0]);
    if (coeff.kind != Kind::number) {
        qx::raisef(PyExc_TypeError, "LinExpr() coefficient must be a number, not '%.200s'",
                   Py_TYPE(args[0])->tp_name);
    }
    Ref result = lin_new();
    append_term(result.get(), coeff.number, args[1]);
    return result;
}

void refuse_keywords(bool has_keywords) {
    if (has_keywords) qx::raise(PyExc_TypeError, "LinExpr() takes no keyword arguments");
}

// Fills every field with an empty value, so the object is a valid zero expression even when a
// subclass never calls the base `__init__`. It allocates through the type asked for, which lets
// instances of subclasses have their own size.
PyObject* tp_new(PyTypeObject* type, PyObject*, PyObject*) {
    return qx::boundary([&] {
        Ref result = Ref::own(type->tp_alloc(type, 0));
        QuorixLinExprObject* le = lin(result.get());
        le->coeffs = empty_list().release();
        le->vars = empty_list().release();
        le->pending = Py_NewRef(Py_None);
        return result;
    });
}

int tp_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    return qx::boundary_status([&] {
        refuse_keywords(kwargs && PyDict_GET_SIZE(kwargs) > 0);
        // The new value is built in full before self is touched, so bad arguments leave self
        // unchanged. The swaps then hand the old fields to this temporary, which frees them;
        // calling `__init__` again thus replaces the value.
        Ref made = construct(PySequence_Fast_ITEMS(args), PyTuple_GET_SIZE(args));
        std::swap(lin(self)->constant, lin(made.get())->constant);
        std::swap(lin(self)->coeffs, lin(made.get())->coeffs);
        std::swap(lin(self)->vars, lin(made.get())->vars);
        std::swap(lin(self)->pending, lin(made.get())->pending);
    });
}

// LinExpr(...) without an argument tuple (subclasses, which do not inherit it, go through
// tp_new and tp_init): the matrix classes make one LinExpr per element.
PyObject* tp_vectorcall(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return qx::boundary([&] {
        refuse_keywords(kwnames && PyTuple_GET_SIZE(kwnames) > 0);
        // The count must go through PyVectorcall_NARGS, because nargsf can carry a flag bit beside
        // the number of arguments.
        return construct(args, PyVectorcall_NARGS(nargsf));
    });
}

int tp_traverse(PyObject* self, visitproc visit, void* arg) {
    // An instance of a heap type holds a reference to its type, and the collector must see it to
    // free types that are part of a cycle.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(lin(self)->coeffs);
    Py_VISIT(lin(self)->vars);
    Py_VISIT(lin(self)->pending);
    return 0;
}

// Lets the collector break reference cycles. The fields are null afterwards, which the other
// functions here do not expect, so this is no way to empty an expression; lin_clear does that.
int tp_clear(PyObject* self) {
    Py_CLEAR(lin(self)->coeffs);
    Py_CLEAR(lin(self)->vars);
    Py_CLEAR(lin(self)->pending);
    return 0;
}

// Works on a merged copy, so printing an expression does not flatten it.
Ref text_of(PyObject* self) {
    LinTerms terms({Kind::linexpr, self});
    TermText text;
    lin_text_terms(text, terms);
    text.add_constant(terms.constant());
    return text.finish();
}

Ref value_of(PyObject* le) {
    Ref getattr_function = propaccess("_getattr");
    return qx::real(lin_value(le, getattr_function.get()));
}

// The field alone may fall short: with 1 in it and 4 pending, the constant is 5.
Ref constant_of(PyObject* le) {
    return qx::real(LinTerms({Kind::linexpr, le}).constant());
}

Ref size_of(PyObject* le) {
    return qx::integer(lin_size(le));
}

// Term i, found in the lists or else in the pending part.
std::pair<PyObject*, PyObject*> term_at(PyObject* le, PyObject* index) {
    // The size given here includes the pending terms. With 3 listed and 4 pending terms, index 5
    // is past the lists and reads pending item 5 - 3 = 2. Both pointers returned are borrowed from
    // the expression, so callers convert them or take a reference at once.
    Py_ssize_t i = term_index(index, lin_size(le));
    Py_ssize_t listed = parallel_size(le);
    if (i < listed) return {PyList_GET_ITEM(lin_coeffs(le), i), PyList_GET_ITEM(lin_vars(le), i)};
    LinPending pending = lin_pending(le);
    return {PyTuple_GET_ITEM(pending.coeffs, i - listed),
            PyTuple_GET_ITEM(pending.vars, i - listed)};
}

Ref get_coeff(const qx::Args& a) {
    return qx::real(to_double(term_at(self_of(a, types.linexpr), a[1]).first));
}

Ref get_var(const qx::Args& a) {
    return Ref::borrow(term_at(self_of(a, types.linexpr), a[1]).second);
}

constexpr Kind L = Kind::linexpr;

// get_coeff and get_var read the index by position as a[1], so it must stay the second parameter
// in their signature texts.
const qx::Member members[] = {
    {"copy", qx::Kind::method, "(self)", result_member<L, lin_copy>,
     "An independent copy of the expression."},
    {"clear", qx::Kind::method, "(self)", change_member<L, lin_clear>,
     "Removes every term and the constant."},
    {"_mul", qx::Kind::method, "(self, c)", scale_member<L, lin_scale>},
    {"add", qx::Kind::method, "(self, le)", add_member<L, lin_add>,
     "Adds the terms of le, which is not changed."},
    {"_flatten", qx::Kind::method, "(self)", change_member<L, lin_flatten>},
    {"_normalize", qx::Kind::method, "(self)", change_member<L, lin_normalize>},
    {"getValue", qx::Kind::method, "(self)", result_member<L, value_of>,
     "The value of the expression in the current solution."},
    {"getConstant", qx::Kind::method, "(self)", result_member<L, constant_of>,
     "The constant term."},
    {"size", qx::Kind::method, "(self)", result_member<L, size_of>, "The number of terms."},
    {"getCoeff", qx::Kind::method, "(self, i)", get_coeff, "The coefficient of term i."},
    {"getVar", qx::Kind::method, "(self, i)", get_var, "The variable of term i."},
};

}  // namespace

// Sets types.linexpr, which lin_alloc allocates from and the members check self against, so it has
// to run before the first LinExpr is made.
void add_linexpr_type(qx::Module& m) {
    types.linexpr = add_type(m, {"quorixpy._scalar.LinExpr",
                                 "Linear expression: a constant plus coefficients times variables.",
                                 sizeof(QuorixLinExprObject),
                                 {{Py_tp_new, reinterpret_cast<void*>(tp_new)},
                                  {Py_tp_init, reinterpret_cast<void*>(tp_init)},
                                  {Py_tp_vectorcall, reinterpret_cast<void*>(tp_vectorcall)},
                                  {Py_tp_dealloc, reinterpret_cast<void*>(gc_dealloc)},
                                  {Py_tp_traverse, reinterpret_cast<void*>(tp_traverse)},
                                  {Py_tp_clear, reinterpret_cast<void*>(tp_clear)},
                                  {Py_tp_str, reinterpret_cast<void*>(str_slot<text_of>)},
                                  {Py_tp_repr, reinterpret_cast<void*>(repr_slot<text_of>)}},
                                 members,
                                 true});
}

}  // namespace scalar
