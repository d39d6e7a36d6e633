// QuadExpr: a linear part plus coefficient x first variable x second variable lists plus a
// pending part.
#include "scalar.hpp"

#include <functional>
#include <map>

namespace scalar {
namespace {

// Quadratic terms not yet merged into the lists: None, or the tuple (coefficient tuple,
// first-variable tuple, second-variable tuple).
struct QuadPending {
    // The pointers hold only while the expression keeps its pending tuple, so they must not be
    // used after that field is replaced.
    PyObject* coeffs = nullptr;  // borrowed tuples; null when there is none
    PyObject* vars1 = nullptr;
    PyObject* vars2 = nullptr;
};

QuadPending quad_pending(PyObject* qe) {
    PyObject* pending = quad(qe)->pending;
    if (pending == Py_None) return {};
    bool valid = pending && PyTuple_CheckExact(pending) && PyTuple_GET_SIZE(pending) == 3;
    for (Py_ssize_t i = 0; valid && i < 3; ++i) {
        PyObject* part = PyTuple_GET_ITEM(pending, i);
        // Part 0 is checked to be a tuple before its length serves as the measure for the other
        // two. The items themselves aren't checked here; a coefficient that is no number fails
        // later in to_double.
        valid = PyTuple_CheckExact(part) &&
                PyTuple_GET_SIZE(part) == PyTuple_GET_SIZE(PyTuple_GET_ITEM(pending, 0));
    }
    if (!valid) qx::raise(PyExc_TypeError, "the pending part of a QuadExpr is malformed");
    return {PyTuple_GET_ITEM(pending, 0), PyTuple_GET_ITEM(pending, 1),
            PyTuple_GET_ITEM(pending, 2)};
}

PyObject* quad_coeffs(PyObject* qe) {
    return checked_list(quad(qe)->coeffs, "coefficient list of a QuadExpr");
}
PyObject* quad_vars1(PyObject* qe) {
    return checked_list(quad(qe)->vars1, "first-variable list of a QuadExpr");
}
PyObject* quad_vars2(PyObject* qe) {
    return checked_list(quad(qe)->vars2, "second-variable list of a QuadExpr");
}

PyObject* quad_linear(PyObject* qe) {
    PyObject* linear = quad(qe)->linexpr;
    if (!linear || !is_linexpr(linear)) {
        qx::raise(PyExc_TypeError, "the linear part of a QuadExpr is not a LinExpr");
    }
    return linear;
}

// Other methods index all three lists with one size through unchecked macros, so equal lengths
// have to be established first.
Py_ssize_t parallel_size(PyObject* qe) {
    Py_ssize_t size = PyList_GET_SIZE(quad_coeffs(qe));
    if (PyList_GET_SIZE(quad_vars1(qe)) != size || PyList_GET_SIZE(quad_vars2(qe)) != size) {
        qx::raise(PyExc_ValueError, "the term lists of a QuadExpr differ in length");
    }
    return size;
}

// Three listed and two pending terms count as 5. Repeated pairs count separately until
// quad_normalize joins them.
Py_ssize_t quad_size(PyObject* qe) {
    QuadPending pending = quad_pending(qe);
    return parallel_size(qe) + (pending.coeffs ? PyTuple_GET_SIZE(pending.coeffs) : 0);
}

// A snapshot of the quadratic terms, list terms first, then pending ones.
class QuadTerms {
  public:
    // Pending terms are appended to the copies, not to the expression, so reading leaves it
    // unchanged. The copied lists hold their own references, so the terms stay valid while the
    // expression's lists are changed.
    explicit QuadTerms(PyObject* qe) {
        parallel_size(qe);
        QuadPending pending = quad_pending(qe);
        coeffs_ = list_slice(quad_coeffs(qe));
        vars1_ = list_slice(quad_vars1(qe));
        vars2_ = list_slice(quad_vars2(qe));
        if (pending.coeffs) {
            extend(coeffs_.get(), pending.coeffs);
            extend(vars1_.get(), pending.vars1);
            extend(vars2_.get(), pending.vars2);
        }
    }
    Py_ssize_t size() const { return PyList_GET_SIZE(coeffs_.get()); }
    double coeff(Py_ssize_t i) const { return to_double(PyList_GET_ITEM(coeffs_.get(), i)); }
    PyObject* var1(Py_ssize_t i) const { return PyList_GET_ITEM(vars1_.get(), i); }
    PyObject* var2(Py_ssize_t i) const { return PyList_GET_ITEM(vars2_.get(), i); }

  private:
    Ref coeffs_, vars1_, vars2_;
};

// Takes over all five references. The result is a plain QuadExpr even when the source is a
// subclass instance, and no __init__ runs.
Ref quad_alloc(Ref linear, Ref coeffs, Ref vars1, Ref vars2, Ref pending) {
    Ref result = Ref::own(types.quadexpr->tp_alloc(types.quadexpr, 0));
    QuorixQuadExprObject* qe = quad(result.get());
    qe->linexpr = linear.release();
    qe->coeffs = coeffs.release();
    qe->vars1 = vars1.release();
    qe->vars2 = vars2.release();
    qe->pending = pending.release();
    return result;
}

Ref quad_with_linear(Ref linear) {
    return quad_alloc(std::move(linear), empty_list(), empty_list(), empty_list(), qx::none());
}

Ref quad_copy(PyObject* qe) {
    return quad_alloc(lin_copy(quad_linear(qe)), list_slice(quad_coeffs(qe)),
                      list_slice(quad_vars1(qe)), list_slice(quad_vars2(qe)),
                      Ref::borrow(quad(qe)->pending));
}

// The three lists grow together, since index i has to name one term in all of them.
void append_quad(PyObject* qe, double coeff, PyObject* var1, PyObject* var2) {
    qx::check(PyList_Append(quad_coeffs(qe), qx::real(coeff).get()));
    qx::check(PyList_Append(quad_vars1(qe), var1));
    qx::check(PyList_Append(quad_vars2(qe), var2));
}

// The quadratic terms of src added as they are; src may be dst.
void add_quad_unscaled(PyObject* dst, PyObject* src) {
    // Both checks on src come before the first extend, so a malformed source is refused while the
    // quadratic lists of dst are still unchanged.
    parallel_size(src);
    QuadPending pending = quad_pending(src);
    // When src is dst, each list doubles and the pending terms are then appended once, while the
    // pending field keeps its own copy. Two listed and one pending term become five listed and one
    // pending, six in all.
    extend(quad_coeffs(dst), quad_coeffs(src));
    extend(quad_vars1(dst), quad_vars1(src));
    extend(quad_vars2(dst), quad_vars2(src));
    if (!pending.coeffs) return;
    extend(quad_coeffs(dst), pending.coeffs);
    extend(quad_vars1(dst), pending.vars1);
    extend(quad_vars2(dst), pending.vars2);
}

// Takes a snapshot because dst may be the source: reading its growing lists directly would never
// reach the end. A zero mult still appends terms, with coefficient 0.
void add_quad_scaled(PyObject* dst, const QuadTerms& terms, double mult) {
    for (Py_ssize_t i = 0; i < terms.size(); ++i) {
        append_quad(dst, mult * terms.coeff(i), terms.var1(i), terms.var2(i));
    }
}

// Packs listed and pending terms into one new tuple of tuples in the form quad_pending expects,
// with float coefficients. The source isn't changed.
Ref pending_part(PyObject* qe) {
    QuadTerms terms(qe);
    Ref coeffs = Ref::own(PyTuple_New(terms.size()));
    Ref vars1 = Ref::own(PyTuple_New(terms.size()));
    Ref vars2 = Ref::own(PyTuple_New(terms.size()));
    for (Py_ssize_t i = 0; i < terms.size(); ++i) {
        PyTuple_SET_ITEM(coeffs.get(), i, qx::real(terms.coeff(i)).release());
        // PyTuple_SET_ITEM takes over a reference and the snapshot keeps its own, so a new one is
        // made for the tuple.
        PyTuple_SET_ITEM(vars1.get(), i, Py_NewRef(terms.var1(i)));
        PyTuple_SET_ITEM(vars2.get(), i, Py_NewRef(terms.var2(i)));
    }
    return Ref::own(PyTuple_Pack(3, coeffs.get(), vars1.get(), vars2.get()));
}

void flatten_quadratic(PyObject* qe) {
    QuadPending pending = quad_pending(qe);
    if (!pending.coeffs) return;
    extend(quad_coeffs(qe), pending.coeffs);
    extend(quad_vars1(qe), pending.vars1);
    extend(quad_vars2(qe), pending.vars2);
    // Has to follow the extends: dropping the tuple earlier could free the borrowed parts they
    // read.
    Py_SETREF(quad(qe)->pending, Py_NewRef(Py_None));
}

void quad_flatten(PyObject* qe) {
    flatten_quadratic(qe);
    lin_flatten(quad_linear(qe));
}

// Empties the existing lists and linear part instead of replacing them, so a LinExpr obtained from
// getLinExpr still belongs to this expression.
void quad_clear(PyObject* qe) {
    lin_clear(quad_linear(qe));
    qx::check(PyList_Clear(quad_coeffs(qe)));
    qx::check(PyList_Clear(quad_vars1(qe)));
    qx::check(PyList_Clear(quad_vars2(qe)));
    Py_SETREF(quad(qe)->pending, Py_NewRef(Py_None));
}

// Joins the terms of each pair of variables (in either order, by identity) into the first
// one and drops zero terms.
void quad_normalize(PyObject* qe) {
    lin_normalize(quad_linear(qe));
    // Only the lists are rewritten below, so pending terms left in place would be counted twice.
    flatten_quadratic(qe);
    // The snapshot also keeps the variables alive while the map holds their raw addresses.
    QuadTerms terms(qe);
    std::map<std::pair<PyObject*, PyObject*>, size_t> position;
    std::vector<Py_ssize_t> first;
    std::vector<double> coeffs;
    for (Py_ssize_t i = 0; i < terms.size(); ++i) {
        PyObject *a = terms.var1(i), *b = terms.var2(i);
        // Putting the smaller address first gives x * y and y * x one key. std::less orders
        // unrelated pointers consistently, which the plain < operator doesn't promise.
        auto key = std::less<PyObject*>()(a, b) ? std::pair(a, b) : std::pair(b, a);
        // The map stores the pair's index in first and coeffs. For 2 x*y, 3 y*x, 1 z*z and -1 z*z,
        // first becomes {0, 2} and coeffs {5, 0}, so 5 x*y is what remains.
        auto [slot, fresh] = position.try_emplace(key, first.size());
        if (fresh) {
            first.push_back(i);
            coeffs.push_back(terms.coeff(i));
        } else {
            coeffs[slot->second] += terms.coeff(i);
        }
    }
    // The merged lists are built aside, so an error up to this stage leaves the expression's terms
    // unmerged but complete.
    Ref new_coeffs = empty_list(), new_vars1 = empty_list(), new_vars2 = empty_list();
    for (size_t k = 0; k < first.size(); ++k) {
        // The test is exact, without a tolerance: a tiny remainder from rounding stays, and so
        // does a NaN.
        if (coeffs[k] == 0.0) continue;
        qx::check(PyList_Append(new_coeffs.get(), qx::real(coeffs[k]).get()));
        // The pair keeps the variable order of its first occurrence, not the address order of the
        // key.
        qx::check(PyList_Append(new_vars1.get(), terms.var1(first[k])));
        qx::check(PyList_Append(new_vars2.get(), terms.var2(first[k])));
    }
    replace_items(quad_coeffs(qe), new_coeffs.get());
    replace_items(quad_vars1(qe), new_vars1.get());
    replace_items(quad_vars2(qe), new_vars2.get());
}

double quad_value(PyObject* qe) {
    Ref getattr_function = propaccess("_getattr");
    double value = lin_value(quad_linear(qe), getattr_function.get());
    QuadTerms terms(qe);
    for (Py_ssize_t i = 0; i < terms.size(); ++i) {
        // A coefficient 2 with solution values 3 and 4 adds 24. A squared variable takes the same
        // path and is looked up twice.
        value += terms.coeff(i) * solution_value(getattr_function.get(), terms.var1(i)) *
                 solution_value(getattr_function.get(), terms.var2(i));
    }
    return value;
}

// Converts each coefficient once, so the nested loop in quad_times works on plain doubles.
std::vector<double> coefficients(const LinTerms& terms) {
    std::vector<double> values;
    for (Py_ssize_t i = 0; i < terms.size(); ++i) values.push_back(terms.coeff(i));
    return values;
}

}  // namespace

// A QuadExpr is copied, so changing the result leaves the operand's term lists alone. Other kinds
// become the linear part of a QuadExpr without quadratic terms.
Ref quad_from(const Operand& operand) {
    if (operand.kind == Kind::quadexpr) return quad_copy(operand.object);
    return quad_with_linear(lin_from(operand));
}

// Multiplies out two operands read as linear terms. (2x + 3) * (4y + 5) gives 8 x*y in the lists,
// then 10 x and 12 y in the linear part and the constant 15. Like products aren't joined: (x + y)
// * (x + y) yields four terms, of which quad_normalize later joins x*y and y*x.
Ref quad_times(const Operand& left, const Operand& right) {
    LinTerms a(left), b(right);
    std::vector<double> ca = coefficients(a), cb = coefficients(b);
    Ref result = quad_with_linear(lin_new());
    for (Py_ssize_t i = 0; i < a.size(); ++i) {
        for (Py_ssize_t j = 0; j < b.size(); ++j)
            append_quad(result.get(), ca[i] * cb[j], a.var(i), b.var(j));
    }
    PyObject* linear = quad_linear(result.get());
    // Skipping a zero constant avoids a row of zero terms, and a NaN where a coefficient is
    // infinite.
    if (b.constant() != 0.0) {
        for (Py_ssize_t i = 0; i < a.size(); ++i)
            lin_add(linear, {Kind::var, a.var(i)}, ca[i] * b.constant());
    }
    if (a.constant() != 0.0) {
        for (Py_ssize_t j = 0; j < b.size(); ++j)
            lin_add(linear, {Kind::var, b.var(j)}, a.constant() * cb[j]);
    }
    lin(linear)->constant = a.constant() * b.constant();
    return result;
}

void quad_add(PyObject* dst, const Operand& operand, double mult) {
    if (operand.kind != Kind::quadexpr) return lin_add(quad_linear(dst), operand, mult);
    PyObject* src = operand.object;
    lin_add(quad_linear(dst), {Kind::linexpr, quad_linear(src)}, mult);
    // With a factor of 1 the coefficient objects are reused as they are, without converting them.
    if (mult == 1.0) return add_quad_unscaled(dst, src);
    // The snapshot is complete before the first append, which makes adding a scaled expression to
    // itself work.
    add_quad_scaled(dst, QuadTerms(src), mult);
}

void quad_iadd(PyObject* dst, const Operand& operand, double mult) {
    if (operand.kind != Kind::quadexpr) return lin_iadd(quad_linear(dst), operand, mult);
    PyObject* src = operand.object;
    // Scaled or short operands go straight into the lists. A long unscaled one is stored as the
    // pending part instead, which puts off the list work.
    if (mult != 1.0 || quad_size(src) < deferred_terms) return quad_add(dst, operand, mult);
    Ref part = pending_part(src);  // before dst changes: src may be dst
    lin_iadd(quad_linear(dst), {Kind::linexpr, quad_linear(src)}, 1.0);
    // There is room for one pending part, so the old one moves to the lists first, which also
    // keeps the terms in order. On this path, 4 listed and 10 pending terms plus 20 new ones leave
    // 14 listed and 20 pending.
    flatten_quadratic(dst);
    Py_SETREF(quad(dst)->pending, part.release());
}

void quad_scale(PyObject* qe, double factor) {
    // Pending coefficients sit in a tuple that a copy may share, so they move to the list before
    // being scaled in place.
    flatten_quadratic(qe);
    lin_scale(quad_linear(qe), factor);
    PyObject* coeffs = quad_coeffs(qe);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(coeffs); ++i) {
        double scaled = to_double(PyList_GET_ITEM(coeffs, i)) * factor;
        // PyList_SetItem takes over the reference, hence the release. A factor of 0 keeps the
        // terms, with zero coefficients.
        qx::check(PyList_SetItem(coeffs, i, qx::real(scaled).release()));
    }
}

// ---- the type

namespace {

// QuadExpr(), QuadExpr(qe) and QuadExpr(x) for a number, Var or LinExpr x.
Ref construct(PyObject* args, PyObject* kwargs) {
    if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
        qx::raise(PyExc_TypeError, "QuadExpr() takes no keyword arguments");
    }
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (nargs == 0) return quad_with_linear(lin_new());
    if (nargs > 1)
        qx::raisef(PyExc_TypeError, "QuadExpr() takes at most 1 argument (%zd given)", nargs);
    // Accepts whatever converts to a float, so a numeric string such as "2.5" counts as a number
    // here.
    Operand x = argument_operand(PyTuple_GET_ITEM(args, 0));
    if (x.kind == Kind::declined) {
        qx::raisef(PyExc_TypeError,
                   "QuadExpr() argument must be a number, a Var, a LinExpr or a QuadExpr, not "
                   "'%.200s'",
                   Py_TYPE(x.object)->tp_name);
    }
    return quad_from(x);
}

// Ignores the arguments, which tp_init handles, and fills each field so that an object whose
// __init__ never ran is still a valid empty expression. Allocating through the given type gives
// subclasses their own size.
PyObject* tp_new(PyTypeObject* type, PyObject*, PyObject*) {
    return qx::boundary([&] {
        Ref result = Ref::own(type->tp_alloc(type, 0));
        QuorixQuadExprObject* qe = quad(result.get());
        qe->linexpr = lin_new().release();
        qe->coeffs = empty_list().release();
        qe->vars1 = empty_list().release();
        qe->vars2 = empty_list().release();
        qe->pending = Py_NewRef(Py_None);
        return result;
    });
}

int tp_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    return qx::boundary_status([&] {
        // The new contents are built completely before the swap, so a bad argument leaves self
        // unchanged. The old fields end up in made and are released with it, which also covers a
        // repeated __init__ call.
        Ref made = construct(args, kwargs);
        std::swap(quad(self)->linexpr, quad(made.get())->linexpr);
        std::swap(quad(self)->coeffs, quad(made.get())->coeffs);
        std::swap(quad(self)->vars1, quad(made.get())->vars1);
        std::swap(quad(self)->vars2, quad(made.get())->vars2);
        std::swap(quad(self)->pending, quad(made.get())->pending);
    });
}

int tp_traverse(PyObject* self, visitproc visit, void* arg) {
    // Instances of heap types own a reference to their type, so the collector has to be told about
    // it.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(quad(self)->linexpr);
    Py_VISIT(quad(self)->coeffs);
    Py_VISIT(quad(self)->vars1);
    Py_VISIT(quad(self)->vars2);
    Py_VISIT(quad(self)->pending);
    return 0;
}

// Runs both for the collector and from gc_dealloc. Py_CLEAR nulls a field before releasing it, so
// code run by the release finds null, which the checked accessors report as a TypeError.
int tp_clear(PyObject* self) {
    Py_CLEAR(quad(self)->linexpr);
    Py_CLEAR(quad(self)->coeffs);
    Py_CLEAR(quad(self)->vars1);
    Py_CLEAR(quad(self)->vars2);
    Py_CLEAR(quad(self)->pending);
    return 0;
}

// Linear terms, then quadratic terms, then the constant.
Ref text_of(PyObject* self) {
    LinTerms linear({Kind::linexpr, quad_linear(self)});
    QuadTerms terms(self);
    TermText text;
    lin_text_terms(text, linear);
    for (Py_ssize_t i = 0; i < terms.size(); ++i)
        text.add(terms.coeff(i), terms.var1(i), terms.var2(i));
    // Comes last because a zero constant is left out only when some term has been written already.
    text.add_constant(linear.constant());
    return text.finish();
}

Ref value_of(PyObject* qe) {
    return qx::real(quad_value(qe));
}

Ref linear_part(PyObject* qe) {
    return Ref::borrow(quad_linear(qe));
}

Ref size_of(PyObject* qe) {
    return qx::integer(quad_size(qe));
}

// Item `part` (0 coefficient, 1 first variable, 2 second variable) of quadratic term i.
Ref term_part(const qx::Args& a, int part) {
    PyObject* self = self_of(a, types.quadexpr);
    // The range covers listed and pending terms together, so an index past the lists implies that
    // the pending tuples used below exist.
    Py_ssize_t i = term_index(a[1], quad_size(self));
    Py_ssize_t listed = parallel_size(self);
    if (i < listed) {
        PyObject* lists[] = {quad_coeffs(self), quad_vars1(self), quad_vars2(self)};
        return Ref::borrow(PyList_GET_ITEM(lists[part], i));
    }
    QuadPending pending = quad_pending(self);
    PyObject* tuples[] = {pending.coeffs, pending.vars1, pending.vars2};
    // With 3 listed and 2 pending terms, index 4 reads pending item 1.
    return Ref::borrow(PyTuple_GET_ITEM(tuples[part], i - listed));
}

Ref get_coeff(const qx::Args& a) {
    // The stored item may be another numeric object, so it is converted and the caller gets a
    // float.
    return qx::real(to_double(term_part(a, 0).get()));
}

Ref get_var1(const qx::Args& a) {
    return term_part(a, 1);
}

Ref get_var2(const qx::Args& a) {
    return term_part(a, 2);
}

constexpr Kind Q = Kind::quadexpr;

const qx::Member members[] = {
    {"copy", qx::Kind::method, "(self)", result_member<Q, quad_copy>,
     "An independent copy of the expression."},
    {"clear", qx::Kind::method, "(self)", change_member<Q, quad_clear>,
     "Removes every term and the constant."},
    {"_mul", qx::Kind::method, "(self, c)", scale_member<Q, quad_scale>},
    {"add", qx::Kind::method, "(self, qe2)", add_member<Q, quad_add>,
     "Adds the terms of qe2, which is not changed; qe2 may be the expression itself."},
    {"_flatten", qx::Kind::method, "(self)", change_member<Q, quad_flatten>},
    {"_normalize", qx::Kind::method, "(self)", change_member<Q, quad_normalize>},
    {"getValue", qx::Kind::method, "(self)", result_member<Q, value_of>,
     "The value of the expression in the current solution."},
    {"getLinExpr", qx::Kind::method, "(self)", result_member<Q, linear_part>,
     "The linear part of the expression itself, not a copy."},
    {"size", qx::Kind::method, "(self)", result_member<Q, size_of>,
     "The number of quadratic terms."},
    {"getCoeff", qx::Kind::method, "(self, i)", get_coeff, "The coefficient of quadratic term i."},
    {"getVar1", qx::Kind::method, "(self, i)", get_var1, "The first variable of quadratic term i."},
    {"getVar2", qx::Kind::method, "(self, i)", get_var2,
     "The second variable of quadratic term i."},
};

}  // namespace

void add_quadexpr_type(qx::Module& m) {
    // quad_alloc allocates through this pointer, so no QuadExpr can be built in native code before
    // it is set. The garbage collector flag that add_type sets makes the traverse and clear slots
    // necessary, and gc_dealloc relies on the clear slot as well.
    types.quadexpr =
        add_type(m, {"quorixpy._scalar.QuadExpr",
                     "Quadratic expression: a linear expression plus coefficients times pairs of "
                     "variables.",
                     sizeof(QuorixQuadExprObject),
                     {{Py_tp_new, reinterpret_cast<void*>(tp_new)},
                      {Py_tp_init, reinterpret_cast<void*>(tp_init)},
                      {Py_tp_dealloc, reinterpret_cast<void*>(gc_dealloc)},
                      {Py_tp_traverse, reinterpret_cast<void*>(tp_traverse)},
                      {Py_tp_clear, reinterpret_cast<void*>(tp_clear)},
                      {Py_tp_str, reinterpret_cast<void*>(str_slot<text_of>)},
                      {Py_tp_repr, reinterpret_cast<void*>(repr_slot<text_of>)}},
                     members,
                     true});
}

}  // namespace scalar
