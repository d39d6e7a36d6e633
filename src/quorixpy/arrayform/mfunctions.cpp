// Stacking of matrix objects: vstack, hstack and concatenate hand a NumPy joining routine to
// one function that picks the result class from the kinds of the objects, brings each object
// into the array form of that class and joins the arrays in one call.
#include "mlinexpr/mlinexpr.hpp"

#include <algorithm>
#include <array>
#include <span>

namespace arrayform {
namespace {

using qx::Args;
using qx::Ref;

// Returns an object array of new expressions, so that stacking never puts a cell of an input
// expression into the result. Constants are added to a zero expression of the same shape, a
// variable matrix is turned into a full expression, and an MLinExpr is expanded or copied.
Ref copy_learr(PyObject* obj) {
    if (kind::ndarray(obj)) {
        Ref zeros = qx::call_method(global(names.MLinExpr).get(), names.zeros_full,
                                    qx::getattr(obj, names.shape).get());
        Ref learr = learr_of(zeros.get());
        // The cells are fresh zeros, so they need no clearing before the constants go in; that is
        // the `false`, where element assignment in MLinExpr passes `true`.
        mlinexpr::Addend::constants(obj, qx::getattr(learr.get(), names.shape).get())
            .add_into(learr.get(), false);
        return learr;
    }
    if (kind::mvar(obj)) {
        Ref full = qx::call_method(global(names.MLinExpr).get(), names.from_mvar, obj, Py_True);
        return learr_of(full.get());
    }
    // A compact expression has no element array to copy yet, so to_full builds one; a full one
    // must go through copy_full, or the result would share its cells.
    bool compact = is_compact(obj);
    check_invariant([&] { return kind::mlinexpr(obj); });
    Ref copy = qx::call_method(obj, compact ? names.to_full : names.copy_full);
    return learr_of(copy.get());
}

// Returns the pair (quadratic array, linear array), in the order in which join_quadratic unpacks
// it. Constants and linear objects are first added to a zero MQuadExpr, so both halves exist for
// each kind of input.
Ref copy_learr_qearr(PyObject* obj) {
    Ref mqe;
    if (kind::ndarray(obj) || kind::linear_matrix(obj)) {
        mqe = qx::call_method(global(names.MQuadExpr).get(), names.zeros_full,
                              qx::getattr(obj, names.shape).get());
        // An in-place add in Python may hand back another object than its left operand, so the
        // result has to be stored again.
        mqe = qx::in_place_add(mqe.get(), obj);
    } else {
        bool compact = is_compact(obj);
        check_invariant([&] { return kind::mquadexpr(obj); });
        mqe = qx::call_method(obj, compact ? names.to_full : names.copy_full);
    }
    Ref mle = qx::getattr(mqe.get(), names.ndle);
    // The linear part has a form of its own and can be compact inside a full quadratic expression;
    // learr_of needs the full form.
    if (is_compact(mle.get())) mle = qx::call_method(mle.get(), names.to_full);
    Ref qearr = qx::getattr(mqe.get(), names.qearr);
    Ref learr = learr_of(mle.get());
    // The two arrays are joined separately later on, so cell (i, j) of one must belong to cell (i,
    // j) of the other; that holds only if their shapes agree here.
    check_invariant([&] {
        return equal(qx::getattr(qearr.get(), names.shape).get(),
                     qx::getattr(learr.get(), names.shape).get());
    });
    return Ref::own(PyTuple_Pack(2, qearr.get(), learr.get()));
}

// `[convert(elem) for elem in tup]`.
template <class Convert>
Ref converted(PyObject* tup, Convert&& convert) {
    Ref parts = Ref::own(PyList_New(0));
    Ref items = Ref::own(PyObject_GetIter(tup));
    while (Ref elem = Ref::steal(PyIter_Next(items.get()))) {
        qx::check(PyList_Append(parts.get(), convert(elem.get()).get()));
    }
    // PyIter_Next returns null both at the end and on an error, so only this check keeps a failed
    // iteration from passing as a shorter list.
    qx::check_no_error();
    return parts;
}

Ref call_global(PyObject* name, PyObject* arg) {
    return qx::call(global(name).get(), arg);
}

// ---- The stacking rules, one per kind of sequence

using Join = Ref (*)(PyObject* numpyfunc, PyObject* tup);

// Handles over arrays of variables or constraints: the arrays joined, the objects shared.
template <PyObject* Names::* cls, PyObject* Names::* array>
Ref join_handles(PyObject* numpyfunc, PyObject* tup) {
    Ref parts = converted(tup, [](PyObject* elem) { return qx::getattr(elem, names.*array); });
    // Joining arrays of shape (2, 3) and (4, 3) with vstack gives one of shape (6, 3), which the
    // constructor of the same class wraps again.
    return call_global(names.*cls, qx::call(numpyfunc, parts.get()).get());
}

// Also takes a sequence made of plain ndarrays alone, whose result is then an MLinExpr and not an
// ndarray.
Ref join_linear(PyObject* numpyfunc, PyObject* tup) {
    Ref learrs = converted(tup, [](PyObject* elem) { return call_global(names.copy_learr, elem); });
    return call_global(names.MLinExpr, qx::call(numpyfunc, learrs.get()).get());
}

Ref join_quadratic(PyObject* numpyfunc, PyObject* tup) {
    Ref pairs =
        converted(tup, [](PyObject* elem) { return call_global(names.copy_learr_qearr, elem); });
    // Transposes the pairs: [(q0, l0), (q1, l1)] becomes (q0, q1) and (l0, l1). The unpacking into
    // two needs at least one pair, which holds because an empty sequence already fits the first
    // stacking rule.
    Ref zip = Ref::own(PyObject_Call(reinterpret_cast<PyObject*>(&PyZip_Type),
                                     Ref::own(PySequence_Tuple(pairs.get())).get(), nullptr));
    std::vector<Ref> parts = qx::unpack(zip.get(), 2);
    // Both halves go through the same routine, so each quadratic cell ends up at the same position
    // as its linear cell.
    Ref qearr = qx::call(numpyfunc, parts[0].get());
    Ref learr = qx::call(numpyfunc, parts[1].get());
    Ref ndle = call_global(names.MLinExpr, learr.get());
    return qx::call_kw(global(names.MQuadExpr).get(), {},
                       {{names.qearr_kw, qearr.get()}, {names.ndle_kw, ndle.get()}});
}

// Brings each element into an array of expression trees, joins those, and only then wraps each
// cell of the joined array in an NLExpr for the MNLExpr constructor.
Ref join_nonlinear(PyObject* numpyfunc, PyObject* tup) {
    Ref mnlexpr = global(names.MNLExpr);
    Ref trees = converted(tup, [&](PyObject* elem) {
        return qx::call_method(mnlexpr.get(), names.coerce_to_exprtree_array, elem);
    });
    Ref tree_arr = qx::call(numpyfunc, trees.get());
    // With the output type given, vectorize makes no trial call to find it and accepts arrays of
    // size zero. It is a list because a bare string would be read as one type code per character.
    Ref otypes = Ref::own(Py_BuildValue("[s]", "object"));
    Ref wrap = qx::call_kw(np_attr(names.vectorize).get(), {global(names.NLExpr).get()},
                           {{names.otypes, otypes.get()}});
    return qx::call(mnlexpr.get(), qx::call(wrap.get(), tree_arr.get()).get());
}

// The kinds that the elements of each kind of sequence may have, tested in this order, and how
// it is joined; the first kind of sequence that every element fits decides.
struct StackingRule {
    std::array<bool (*)(PyObject*), 5> kinds;  // the first `count` are used
    // Must equal the number of kinds listed: the unused slots are null pointers, and a larger
    // count would make `fits` call one.
    size_t count;
    Join join;
};

using N = Names;

// Order runs from narrow to wide, as each of the last three rules accepts all that the one before
// it does. Two MVars stay an MVar, an MVar with an ndarray gives an MLinExpr, and one MQuadExpr
// among them lifts the result to MQuadExpr. Handles on constraints mix with no other class.
const StackingRule apply_routine_rules[] = {
    {{kind::mvar}, 1, join_handles<&N::MVar, &N::vararr>},
    {{kind::mconstr}, 1, join_handles<&N::MConstr, &N::constrarr>},
    {{kind::mqconstr}, 1, join_handles<&N::MQConstr, &N::qconstrarr>},
    {{kind::mgenconstr}, 1, join_handles<&N::MGenConstr, &N::constrarr>},
    {{kind::ndarray, kind::mvar, kind::mlinexpr}, 3, join_linear},
    {{kind::ndarray, kind::mvar, kind::mlinexpr, kind::mquadexpr}, 4, join_quadratic},
    {{kind::ndarray, kind::mvar, kind::mlinexpr, kind::mquadexpr, kind::mnlexpr},
     5,
     join_nonlinear},
};

bool fits(PyObject* elem, const StackingRule& rule) {
    auto kinds = std::span(rule.kinds).first(rule.count);
    return std::ranges::any_of(kinds, [&](auto of_kind) { return of_kind(elem); });
}

// Walks `tup` from the start for each rule, so it has to be a sequence that can be iterated
// repeatedly. An empty one fits at once, which sends it to the MVar rule, where NumPy's own
// stacking routines raise a ValueError for having nothing to join.
bool all_fit(PyObject* tup, const StackingRule& rule) {
    Ref items = Ref::own(PyObject_GetIter(tup));
    while (Ref elem = Ref::steal(PyIter_Next(items.get()))) {
        if (!fits(elem.get(), rule)) return false;
    }
    qx::check_no_error();
    return true;
}

Ref apply_routine(PyObject* numpyfunc, PyObject* tup) {
    import_numpy();
    for (const StackingRule& rule : apply_routine_rules) {
        if (all_fit(tup, rule)) return rule.join(numpyfunc, tup);
    }
    qx::raise(PyExc_ValueError, "Invalid types for array manipulation routine");
}

Ref copy_learr_function(const Args& a) {
    import_numpy();
    return copy_learr(a[0]);
}

Ref copy_learr_qearr_function(const Args& a) {
    import_numpy();
    return copy_learr_qearr(a[0]);
}

Ref apply_routine_function(const Args& a) {
    return apply_routine(a[0], a[1]);
}

// Looks the routine up by its Python name at each call instead of calling apply_routine directly,
// so the public functions use whatever that global holds at the time.
Ref through_global_routine(PyObject* numpyfunc, PyObject* tup) {
    Ref apply = global(names.apply_array_manipulation_routine);
    return qx::call(apply.get(), numpyfunc, tup);
}

Ref vstack(const Args& a) {
    return through_global_routine(np_attr(names.vstack).get(), a[0]);
}

Ref hstack(const Args& a) {
    return through_global_routine(np_attr(names.hstack).get(), a[0]);
}

// One list yields both the parsed fields and the signature text in the table below, so a parameter
// is added or changed here alone.
#define CONCATENATE_PARAMS(X) X(tup) X(axis, "0")
QX_PARAMS_STRUCT(ConcatenateArguments, CONCATENATE_PARAMS);

Ref concatenate(const Args& a) {
    const ConcatenateArguments p(a);
    Ref functools = Ref::own(PyImport_Import(names.functools));
    // Binds the axis beforehand, because the join functions call the routine with a single
    // argument, and join_quadratic does so twice. With axis=1, shapes (k, n) and (k, m) give (k,
    // n+m).
    Ref numpyfunc = qx::call_kw(qx::getattr(functools.get(), names.partial).get(),
                                {np_attr(names.concatenate).get()}, {{names.axis, p.axis}});
    return through_global_routine(numpyfunc.get(), p.tup);
}

// Documentation texts: headings indented by four spaces, their lines by six.

const char vstack_doc[] =
    "\n"
    "    ROUTINE:\n"
    "      vstack(tup)\n"
    "\n"
    "    PURPOSE:\n"
    "      Stack arrays in sequence vertically (row wise).\n"
    "\n"
    "    ARGUMENTS:\n"
    "      tup: A sequence of matrix-friendly API objects\n"
    "\n"
    "    RETURN VALUE:\n"
    "      A matrix-friendly API object. The return type depends on the types\n"
    "      of the input objects.\n"
    "\n"
    "    EXAMPLE\n"
    "      X =\u00a0model.addMVar((n, k))\n"
    "      Y =\u00a0model.addMVar((m, k))\n"
    "      XY = qx.vstack((X, Y))     # (n+m, k) MVar\n"
    "    ";

const char hstack_doc[] =
    "\n"
    "    ROUTINE:\n"
    "      hstack(tup)\n"
    "\n"
    "    PURPOSE:\n"
    "      Stack arrays in sequence horizontally (column wise).\n"
    "\n"
    "    ARGUMENTS:\n"
    "      tup: A sequence of matrix-friendly API objects\n"
    "\n"
    "    RETURN VALUE:\n"
    "      A matrix-friendly API object. The return type depends on the types\n"
    "      of the input objects.\n"
    "\n"
    "    EXAMPLE\n"
    "      X =\u00a0model.addMVar((k, n))\n"
    "      Y =\u00a0model.addMVar((k, m))\n"
    "      XY = qx.hstack((X, Y))     # (k, n+m) MVar\n"
    "    ";

const char concatenate_doc[] =
    "\n"
    "    ROUTINE:\n"
    "      concatenate(tup, axis=0)\n"
    "\n"
    "    PURPOSE:\n"
    "      Join a sequence of arrays along an existing axis.\n"
    "\n"
    "    ARGUMENTS:\n"
    "      tup: A sequence of matrix-friendly API objects\n"
    "\n"
    "    RETURN VALUE:\n"
    "      A matrix-friendly API object. The return type depends on the types\n"
    "      of the input objects.\n"
    "\n"
    "    EXAMPLE\n"
    "      X =\u00a0model.addMVar((k, n))\n"
    "      Y =\u00a0model.addMVar((k, m))\n"
    "      XY = qx.concatenate((X, Y), axis=1)  # (k, n+m) MVar\n"
    "    ";

using qx::Kind;

// The underscored entries are not just for outside callers: the join functions and
// through_global_routine reach them by name through the module, so renaming one means changing its
// entry in Names too.
const qx::Member functions[] = {
    {"_copy_learr", Kind::function, "(obj)", copy_learr_function},
    {"_copy_learr_qearr", Kind::function, "(obj)", copy_learr_qearr_function},
    {"_apply_array_manipulation_routine", Kind::function, "(numpyfunc, tup)",
     apply_routine_function},
    {"vstack", Kind::function, "(tup)", vstack, vstack_doc},
    {"hstack", Kind::function, "(tup)", hstack, hstack_doc},
    {"concatenate", Kind::function, ConcatenateArguments::signature, concatenate, concatenate_doc},
};

}  // namespace

const std::span<const qx::Member> mfunctions = functions;

}  // namespace arrayform
