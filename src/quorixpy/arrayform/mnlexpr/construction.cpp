// MNLExpr construction: the constructor, tree arrays of every array operand, the factories and
// the hand-over of the expression to the model.
#include "mnlexpr.hpp"

#include <algorithm>
#include <cstdlib>
#include <numeric>
#include <vector>

namespace arrayform::mnlexpr {

std::vector<Py_ssize_t> ints_of(PyObject* sequence) {
    Ref items = Ref::own(PySequence_Fast(sequence, "expected a sequence"));
    std::vector<Py_ssize_t> values;
    for (Py_ssize_t d = 0; d < PySequence_Fast_GET_SIZE(items.get()); ++d) {
        // Held: its __index__ may empty the list, and the conversion reads it afterwards.
        Ref item = Ref::borrow(PySequence_Fast_GET_ITEM(items.get(), d));
        Py_ssize_t value = PyNumber_AsSsize_t(item.get(), PyExc_OverflowError);
        if (value == -1) qx::check_no_error();
        values.push_back(value);
    }
    return values;
}

// NumPy's memory order: axes by falling stride magnitude (ties keep their order), an axis of
// negative stride walked backwards.
std::vector<Py_ssize_t> memory_order(const qx::StridedBuffer& view) {
    std::vector<Py_ssize_t> shape, strides;
    for (int d = 0; d < view.ndim(); ++d) {
        shape.push_back(view.shape(d));
        strides.push_back(view.stride(d));
    }
    size_t ndim = shape.size();
    std::vector<Py_ssize_t> weight(ndim);
    Py_ssize_t count = 1;
    for (size_t d = ndim; d-- > 0;) {
        weight[d] = count;
        count *= shape[d];
    }
    std::vector<size_t> axes(ndim);
    std::iota(axes.begin(), axes.end(), size_t{0});
    std::ranges::stable_sort(
        axes, [&](size_t a, size_t b) { return std::abs(strides[a]) > std::abs(strides[b]); });
    std::vector<Py_ssize_t> order;
    order.reserve(static_cast<size_t>(count));
    std::vector<Py_ssize_t> counter(ndim, 0);
    for (Py_ssize_t k = 0; k < count; ++k) {
        Py_ssize_t flat = 0;
        for (size_t p = 0; p < ndim; ++p) {
            size_t d = axes[p];
            flat += (strides[d] < 0 ? shape[d] - 1 - counter[p] : counter[p]) * weight[d];
        }
        order.push_back(flat);
        for (size_t p = ndim; p > 0; --p) {
            if (++counter[p - 1] < shape[axes[p - 1]]) break;
            counter[p - 1] = 0;
        }
    }
    return order;
}

Ref new_nlexpr(PyObject* tree) {
    return qx::call(global(names.NLExpr).get(), tree);
}

Ref new_mnlexpr(PyObject* nlearr) {
    return qx::call(global(names.MNLExpr).get(), nlearr);
}

namespace {

Ref text_list(std::initializer_list<const char*> texts) {
    Ref list = Ref::own(PyList_New(0));
    for (const char* text : texts) qx::check(PyList_Append(list.get(), qx::text(text).get()));
    return list;
}

}  // namespace

// numpy.nditer over the elements and, when given, the other operand's trees, which must
// broadcast to the elements' shape; it walks the positions in NumPy's order for the operands'
// layouts. Operands of size zero are allowed: they have no positions. Its chunks hold up to
// 65,536 positions, NumPy's default 8,192 times eight: each visit of a position calls Python
// code, beside which a larger buffer of references costs nothing, while the walkers take room
// for their records chunk by chunk.
Ref positions_iterator(PyObject* nlearr, PyObject* trees) {
    Ref operands = Ref::own(PyList_New(0));
    Ref op_flags = Ref::own(PyList_New(0));
    Ref op_dtypes = Ref::own(PyList_New(0));
    qx::check(PyList_Append(operands.get(), nlearr));
    qx::check(PyList_Append(op_flags.get(), text_list({"readonly", "no_broadcast"}).get()));
    if (trees) {
        qx::check(PyList_Append(operands.get(), trees));
        qx::check(PyList_Append(op_flags.get(), text_list({"readonly", "copy"}).get()));
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(operands.get()); ++i) {
        qx::check(PyList_Append(op_dtypes.get(), qx::text("object").get()));
    }
    Ref flags = text_list({"refs_ok", "external_loop", "buffered", "zerosize_ok"});
    Ref buffersize = qx::integer(65'536);
    PyObject* argv[] = {operands.get(), flags.get(), op_flags.get(), op_dtypes.get(),
                        buffersize.get()};
    Ref kwnames =
        Ref::own(PyTuple_Pack(4, names.flags, names.op_flags, names.op_dtypes, names.buffersize));
    return Ref::own(PyObject_Vectorcall(np_attr(names.nditer).get(), argv, 1, kwnames.get()));
}

ClosingIterator::~ClosingIterator() {
    PyObject* pending = PyErr_GetRaisedException();
    Ref closed = Ref::steal(PyObject_CallMethodNoArgs(iterator_.get(), names.close));
    if (!closed) PyErr_Clear();  // a failure of the walk itself is the one reported
    if (pending) PyErr_SetRaisedException(pending);
}

namespace {

// An object array shaped like `source` holding f(cell) for each of its cells.
Ref apply_each(PyObject* source, const Ref& f) {
    return map_cells(source, [&](PyObject* cell) { return qx::call(f.get(), cell); });
}

// The same with f the attribute `constructor` of the module global `owner` (NLExpr or
// _ExprTree).
Ref apply_each(PyObject* source, PyObject* owner, PyObject* constructor) {
    return apply_each(source, global_attr(owner, constructor));
}

void check_shapes_match(PyObject* left, PyObject* right) {
    if (!qx::assertions_enabled()) return;
    bool same = equal(shape_of(left).get(), shape_of(right).get());
    if (!same) qx::raise(PyExc_AssertionError, Py_None);
}

Ref trees_of_mnlexpr(PyObject* value) {
    return map_cells(nlearr_of(value).get(),
                     [](PyObject* nle) { return qx::getattr(nle, names.root); });
}

Ref trees_of_mvar(PyObject* value) {
    return apply_each(qx::getattr(value, names.vararr).get(), names.ExprTree, names.from_var);
}

// A compact expression stays as it is: its elements are read from a full copy.
Ref full_learr(PyObject* mlinexpr) {
    if (!qx::is_true(qx::getattr(mlinexpr, names.is_compact).get())) {
        return qx::getattr(mlinexpr, names.learr);
    }
    return qx::getattr(qx::call_method(mlinexpr, names.to_full).get(), names.learr);
}

Ref trees_of_mlinexpr(PyObject* value) {
    Ref from_linexpr = global_attr(names.ExprTree, names.from_linexpr);
    return map_cells(full_learr(value).get(),
                     [&](PyObject* le) { return qx::call(from_linexpr.get(), le); });
}

// The quadratic terms of each cell: a compact expression holds one QuadExpr for its at most
// one cell, after merging its triples into one.
Ref quadratic_cells(PyObject* value) {
    if (!qx::is_true(qx::getattr(value, names.is_compact).get())) {
        return qx::getattr(value, names.qearr);
    }
    Ref shape = numpy_shape_of(value);
    Ref cells = qx::call(np_attr(names.empty).get(), shape.get(), qx::text("O").get());
    Ref quadexpr = qx::call_method(value, names.extract_quadexpr);
    qx::ObjectView view(cells.get(), qx::Writable::shape(shape.get()));
    for (Py_ssize_t i = 0; i < view.size(); ++i) view.set(i, quadexpr.get());
    return cells;
}

// One tree for a cell: its single term, or a sum node over its terms (linear ones first).
class QuadCellTree {
  public:
    QuadCellTree()
        : linexpr_terms_(global_attr(names.ExprTree, names.linexpr_terms)),
          quadexpr_terms_(global_attr(names.ExprTree, names.quadexpr_terms)),
          from_plus_(global_attr(names.ExprTree, names.from_plus)) {}

    Ref operator()(PyObject* qe, PyObject* le) const {
        Ref children = Ref::own(PySequence_List(qx::call(linexpr_terms_.get(), le).get()));
        Ref quadratic = qx::call(quadexpr_terms_.get(), qe);
        qx::check(PyList_Extend(children.get(), quadratic.get()));
        if (PyList_GET_SIZE(children.get()) == 1) {
            return Ref::borrow(PyList_GET_ITEM(children.get(), 0));
        }
        Ref args = Ref::own(PyList_AsTuple(children.get()));
        return Ref::own(PyObject_Call(from_plus_.get(), args.get(), nullptr));
    }

  private:
    Ref linexpr_terms_, quadexpr_terms_, from_plus_;
};

Ref trees_of_mquadexpr(PyObject* value) {
    QuadCellTree tree_of;
    Ref qearr = quadratic_cells(value);
    Ref ndle = qx::getattr(value, names.ndle);
    Ref learr = full_learr(ndle.get());
    check_shapes_match(qearr.get(), learr.get());
    Ref pair = qx::call(np_attr(names.broadcast_arrays).get(), qearr.get(), learr.get());
    Ref qcells = as_objects(Ref::own(PySequence_GetItem(pair.get(), 0)).get());
    Ref lcells = as_objects(Ref::own(PySequence_GetItem(pair.get(), 1)).get());
    qx::ObjectView q(qcells.get()), l(lcells.get());
    l.require_size(q.size());
    return object_array(
        shape_of(qcells.get()).get(), [&](Py_ssize_t i) { return tree_of(q[i].get(), l[i].get()); },
        &q);
}

// Constants of the values as they are, once they are real numbers or objects whose cells answer
// for themselves.
Ref trees_of_ndarray(PyObject* value) {
    require_representable(value);
    return apply_each(as_objects(value).get(), names.ExprTree, names.from_constant);
}

using TreeArray = Ref (*)(PyObject* value);

const qx::Case<TreeArray> tree_array_cases[] = {
    {kind::mnlexpr, trees_of_mnlexpr},   {kind::mvar, trees_of_mvar},
    {kind::mlinexpr, trees_of_mlinexpr}, {kind::mquadexpr, trees_of_mquadexpr},
    {kind::ndarray, trees_of_ndarray},
};

// An array of new NLExpr objects around the trees of `fromobj`, wrapped by `cls`.
Ref wrap_trees(PyObject* cls, PyObject* fromobj) {
    Ref trees = qx::call_method(cls, names.coerce_to_exprtree_array, fromobj);
    return qx::call(cls, apply_each(trees.get(), global(names.NLExpr)).get());
}

}  // namespace

Ref tree_array(PyObject* value) {
    import_numpy();
    const auto* convert = qx::first_match<TreeArray>(tree_array_cases, value);
    if (!convert) qx::raisef(PyExc_TypeError, "Unsupported operand '%S'", value);
    return (*convert)(value);
}

Ref init(const Args& a) {
    qx::setattr(a[0], names.nlearr, a[1]);
    return qx::none();
}

Ref coerce_to_exprtree_array(const Args& a) {
    return tree_array(a[0]);
}

Ref from_ndarray(const Args& a) {
    require_representable(a[1]);
    Ref constants = apply_each(as_objects(a[1]).get(), names.NLExpr, names.from_constant);
    return qx::call(a[0], constants.get());
}

Ref from_mvar(const Args& a) {
    import_numpy();
    Ref vararr = qx::getattr(a[1], names.vararr);
    return qx::call(a[0], apply_each(vararr.get(), names.NLExpr, names.from_var).get());
}

Ref from_mlinexpr(const Args& a) {
    return wrap_trees(a[0], a[1]);
}

Ref from_mquadexpr(const Args& a) {
    return wrap_trees(a[0], a[1]);
}

Ref add_as_constr(const Args& a) {
    const AddAsConstrArguments p(a);
    PyObject *self = p.self, *model = p.model, *resvar = p.resvar, *name = p.name;
    return qx::call_method(model, names.addGenConstrNL, resvar, self, name);
}

}  // namespace arrayform::mnlexpr
