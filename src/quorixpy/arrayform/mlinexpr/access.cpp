// MLinExpr as an array: its text form, its single element, indexing and element assignment,
// copies, flattening and normalizing; and the element walks these share with the other classes.
#include "mlinexpr.hpp"

namespace arrayform::mlinexpr {
namespace {

// ---- Text form

// How many matrix parts a compact expression holds: none, one, or more.
const char* parts_marker(PyObject* self) {
    Py_ssize_t parts = qx::check(PyObject_Length(qx::getattr(self, names.matmulparts).get()));
    return parts == 0 ? " " : parts == 1 ? "  " : "   ";
}

PyObject* element_text(PyObject*, PyObject* element) {
    return qx::boundary([&] {
        Ref text = Ref::own(PyObject_Str(element));
        return Ref::own(PyUnicode_FromFormat(" %U", text.get()));
    });
}

PyMethodDef element_text_def = {"element_text", element_text, METH_O, nullptr};

// Leaves a `with` block while an exception propagates; an error of __exit__ replaces it.
void exit_with_pending_error(PyObject* context) {
    Ref pending = Ref::steal(PyErr_GetRaisedException());
    auto* type = reinterpret_cast<PyObject*>(Py_TYPE(pending.get()));
    Ref traceback = Ref::steal(PyException_GetTraceback(pending.get()));
    PyObject* args[] = {context, type, pending.get(), traceback ? traceback.get() : Py_None};
    Ref exited = Ref::steal(PyObject_VectorcallMethod(names.exit, args, 4, nullptr));
    if (!exited) {
        Ref raised = Ref::steal(PyErr_GetRaisedException());
        PyException_SetContext(raised.get(), pending.release());
        pending = raised;
    }
    PyErr_SetRaisedException(pending.release());
}

}  // namespace

// repr(array) with every element printed as one space and its str.
Ref elements_text(PyObject* array) {
    Ref formatter = Ref::own(PyCFunction_New(&element_text_def, nullptr));
    Ref formatters = Ref::own(PyDict_New());
    qx::check(PyDict_SetItem(formatters.get(), names.object, formatter.get()));
    Ref options =
        call_kw(np_attr(names.printoptions).get(), {}, {{names.formatter, formatters.get()}});
    qx::call_method(options.get(), names.enter);
    Ref text;
    try {
        text = Ref::own(PyObject_Repr(array));
    } catch (const qx::Error&) {
        exit_with_pending_error(options.get());
        throw;
    }
    qx::call_method(options.get(), names.exit, Py_None, Py_None, Py_None);
    return text;
}

// NumPy's text of an object array without its closing dtype note.
Ref without_dtype_note(PyObject* text) {
    Py_ssize_t comma = PyUnicode_FindChar(text, ',', 0, PyUnicode_GET_LENGTH(text), -1);
    if (comma == -2) qx::fail();
    if (comma < 0) return Ref::borrow(text);
    Ref head = Ref::own(PyUnicode_Substring(text, 0, comma));
    return Ref::own(PyUnicode_FromFormat("%U)", head.get()));
}

// ---- Element walks

void call_each(PyObject* self, PyObject* method) {
    Ref learr = learr_of(self);
    if (size_of(learr.get()) == 0) return;
    // Every element is tested before the first call, so that a bad one late changes nothing.
    for_each_element(learr.get(), [&](PyObject* element) {
        if (element != Py_None) linexpr_fields(element);
        qx::getattr(element, method);
    });
    for_each_element(learr.get(), [&](PyObject* element) {
        if (element != Py_None) linexpr_fields(element);
        qx::call_method(element, method);
    });
}

Ref cells_at(PyObject* array, PyObject* key) {
    Ref cells = Ref::own(PyObject_GetItem(array, key));
    if (kind::ndarray(cells.get())) return cells;
    return zero_dim_holding(cells.get());
}

Ref broadcast_to(PyObject* array, PyObject* shape) {
    return qx::call(np_attr(names.broadcast_to).get(), array, qx::frozen(shape).get());
}

Ref assignable_to(PyObject* array, PyObject* shape) {
    Ref source = Ref::borrow(array);
    Ref source_shape = qx::getattr(array, names.shape);
    Py_ssize_t extra =
        qx::check(PyObject_Length(source_shape.get())) - qx::check(PyObject_Length(shape));
    Py_ssize_t drop = 0;
    while (drop < extra &&
           ssize_of(Ref::own(PySequence_GetItem(source_shape.get(), drop)).get()) == 1) {
        ++drop;
    }
    if (drop > 0) {
        Ref kept = Ref::own(PySequence_GetSlice(source_shape.get(), drop, PY_SSIZE_T_MAX));
        source = qx::call_method(array, names.reshape, qx::frozen(kept.get()).get());
    }
    return broadcast_to(source.get(), shape);
}

namespace {

// ---- Element assignment

// The key that addresses the cells of `obj` as an array (a zero-dimensional one for a single
// element): any tuple, subclasses too, with an Ellipsis appended unless it holds one.
Ref addressing_key(PyObject* obj) {
    if (obj == Py_Ellipsis) return Ref::borrow(obj);
    if (!PyTuple_Check(obj)) return Ref::own(PyTuple_Pack(2, obj, Py_Ellipsis));
    Py_ssize_t n = PyTuple_GET_SIZE(obj);
    Ref key = Ref::own(PyTuple_New(n + 1));
    bool has_ellipsis = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyTuple_GET_ITEM(obj, i);
        has_ellipsis = has_ellipsis || item == Py_Ellipsis;
        PyTuple_SET_ITEM(key.get(), i, Py_NewRef(item));
    }
    PyTuple_SET_ITEM(key.get(), n, Py_NewRef(Py_Ellipsis));
    if (has_ellipsis) return Ref::own(PyTuple_GetSlice(key.get(), 0, n));
    return key;
}

// A number, an array or a matrix variable, ready to be added to cells of `shape`.
Addend addend_of(PyObject* value, PyObject* shape) {
    if (kind::mvar(value)) {
        Ref full = qx::call_method(global(names.MLinExpr).get(), names.from_mvar, value, Py_True);
        return Addend::expressions(assignable_to(learr_of(full.get()).get(), shape).get(), shape);
    }
    if (kind::ndarray(value)) return Addend::constants(assignable_to(value, shape).get(), shape);
    return Addend::number(value);
}

void assign_linexpr(PyObject* self, PyObject* obj, PyObject* value) {
    QuorixLinExprObject* source = linexpr_fields(value);
    double constant = source->constant;
    Ref coeffs = Ref::borrow(source->coeffs), vars = Ref::borrow(source->vars);
    Ref pending = Ref::borrow(source->pending);
    Ref cells = cells_at(learr_of(self).get(), obj);
    for_each_element(cells.get(), linexpr_fields);  // every cell before the first changes
    for_each_element(cells.get(), [&](PyObject* cell) {
        QuorixLinExprObject* target = linexpr_fields(cell);
        if (cell == value) return;
        Ref cell_coeffs = term_list_copy(coeffs.get()), cell_vars = term_list_copy(vars.get());
        target->constant = constant;
        replace_terms(target, cell_coeffs, cell_vars, pending);
    });
}

// Writes the flattened value of `source` into `target`, with lists of its own.
void write_flattened(PyObject* target, PyObject* source) {
    QuorixLinExprObject* cell = linexpr_fields(target);
    linexpr_fields(source);
    qx::call_method(source, names.flatten);
    QuorixLinExprObject* value = linexpr_fields(source);
    Ref coeffs = term_list_copy(value->coeffs);
    Ref vars = term_list_copy(value->vars);
    cell->constant = value->constant;
    // A pending part of the old value must not survive into the new one.
    replace_terms(cell, coeffs, vars, qx::none());
}

void assign_mlinexpr(PyObject* self, PyObject* obj, PyObject* value) {
    Ref target = cells_at(learr_of(self).get(), obj);
    Ref target_shape = numpy_shape_of(target.get());
    Ref source = learr_of(value);
    if (ssize_of(qx::getattr(target.get(), names.size).get()) == 0) {
        assignable_to(source.get(), target_shape.get());
        return;
    }
    Ref same = qx::call(global(names.all_refs_match).get(), target.get(), source.get());
    if (qx::is_true(same.get())) return;  // e[key] += y storing back the cells it changed
    // A copy first, so that cells written early are read with their old values.
    Ref snapshot = copy_full(value);
    Ref values = assignable_to(learr_of(snapshot.get()).get(), target_shape.get());
    qx::ObjectView targets(as_objects(target.get()).get()), sources(values.get());
    sources.require_size(targets.size());
    targets.for_each([](Py_ssize_t, const Ref& cell) { linexpr_fields(cell.get()); });
    for (Py_ssize_t i = 0, n = targets.size(); i < n; ++i) {
        Ref cell = targets[i], element = sources[i];
        write_flattened(cell.get(), element.get());
    }
}

// Each addressed cell is cleared and receives its value; the value is converted and
// broadcast to the addressed shape before any cell changes.
void assign_iaddable(PyObject* self, PyObject* obj, PyObject* value) {
    Ref key = addressing_key(obj);
    Ref cells = Ref::own(PyObject_GetItem(learr_of(self).get(), key.get()));
    Addend addend = addend_of(value, numpy_shape_of(cells.get()).get());
    addend.add_into(cells.get(), true);
}

// numpy.asarray(value, dtype=float64), or the ValueError that says the value has no place in
// an expression.
Ref as_constants(PyObject* value) {
    Ref asarray = np_attr(names.asarray);
    Ref float64 = np_attr(names.float64);
    PyObject* argv[] = {nullptr, value, float64.get()};
    Ref kwnames = Ref::own(PyTuple_Pack(1, names.dtype));
    Ref array = Ref::steal(PyObject_Vectorcall(asarray.get(), argv + 1,
                                               1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.get()));
    if (array) return array;
    if (!qx::operand_error_set()) qx::fail();
    // The message is made with NumPy's error put aside: no call may run with an error set.
    Ref context = Ref::steal(PyErr_GetRaisedException());
    Ref type_text = Ref::own(PyObject_Str(reinterpret_cast<PyObject*>(Py_TYPE(value))));
    Ref message = Ref::own(PyUnicode_FromFormat("Cannot assign %U to MLinExpr", type_text.get()));
    PyErr_SetRaisedException(context.release());
    qx::raise_with_context(PyExc_ValueError, message.get());
}

// Element assignment by the kind of the value, tested in this order; each kind goes to its
// variant, looked up on self.
using Assign = void (*)(PyObject* self, PyObject* obj, PyObject* value);

void by_linexpr(PyObject* self, PyObject* obj, PyObject* value) {
    qx::call_method(self, names.setitem_linexpr, obj, value);
}

void by_var(PyObject* self, PyObject* obj, PyObject* value) {
    Ref le = qx::call(reinterpret_cast<PyObject*>(linexpr_type), value);
    by_linexpr(self, obj, le.get());
}

void by_iaddable(PyObject* self, PyObject* obj, PyObject* value) {
    qx::call_method(self, names.setitem_iaddable, obj, value);
}

void by_mlinexpr(PyObject* self, PyObject* obj, PyObject* value) {
    Ref full = Ref::borrow(value);
    if (is_compact(value)) {
        full = qx::call_method(value, names.copy);
        qx::call_method(full.get(), names.convert_to_full);
    }
    qx::call_method(self, names.setitem_mlinexpr, obj, full.get());
}

void by_constants(PyObject* self, PyObject* obj, PyObject* value) {
    by_iaddable(self, obj, as_constants(value).get());
}

// The first test reads linexpr_type when it runs, once the module has set it, not at load.
// NOLINTNEXTLINE(cppcoreguidelines-interfaces-global-init)
const qx::Case<Assign> setitem_cases[] = {
    {kind::linexpr, by_linexpr},  {kind::var, by_var},           {kind::mvar, by_iaddable},
    {kind::ndarray, by_iaddable}, {kind::mlinexpr, by_mlinexpr}, {kind::scalar, by_iaddable},
};

}  // namespace

Ref repr(const Args& a) {
    PyObject* self = a[0];
    const char* marker = "";
    Ref full = Ref::borrow(self);
    if (is_compact(self)) {
        marker = parts_marker(self);
        full = qx::call_method(self, names.to_full);
    }
    Ref text = elements_text(learr_of(full.get()).get());
    Ref shape = Ref::own(PyObject_Str(qx::getattr(self, names.shape).get()));
    Ref leinfo = without_dtype_note(text.get());
    return Ref::own(PyUnicode_FromFormat("<MLinExpr %U%s>\n%U", shape.get(), marker, leinfo.get()));
}

Ref item(const Args& a) {
    PyObject* self = a[0];
    if (is_compact(self)) {
        return qx::call_method(qx::call_method(self, names.to_full).get(), names.item);
    }
    Ref element = qx::call_method(learr_of(self).get(), names.item);
    return qx::call_method(element.get(), names.copy);
}

// A view of the element array shares its LinExpr objects; any other result holds copies.
// NumPy's `base` cannot tell them apart (mixed basic and advanced keys give a base too), so
// the test is whether the result lies in the memory of the element array.
Ref getitem(const Args& a) {
    PyObject* self = a[0];
    qx::call_method(self, names.convert_to_full);
    Ref learr = learr_of(self);
    Ref selected = Ref::own(PyObject_GetItem(learr.get(), a[1]));
    if (!kind::ndarray(selected.get())) {
        return wrap_full(global(names.MLinExpr).get(), zero_dim_holding(selected.get()).get());
    }
    Ref sub = wrap_full(global(names.MLinExpr).get(), selected.get());
    Ref shares = qx::call(np_attr(names.may_share_memory).get(), selected.get(), learr.get());
    return qx::is_true(shares.get()) ? sub : copy_full(sub.get());
}

Ref setitem(const Args& a) {
    PyObject *self = a[0], *obj = a[1], *value = a[2];
    qx::call_method(self, names.convert_to_full);
    const auto* assign = qx::first_match<Assign>(setitem_cases, value);
    (assign ? *assign : by_constants)(self, obj, value);
    return qx::none();
}

Ref setitem_linexpr(const Args& a) {
    assign_linexpr(a[0], a[1], a[2]);
    return qx::none();
}

Ref setitem_mlinexpr(const Args& a) {
    assign_mlinexpr(a[0], a[1], a[2]);
    return qx::none();
}

Ref setitem_iaddable(const Args& a) {
    assign_iaddable(a[0], a[1], a[2]);
    return qx::none();
}

// ---- Copies, flattening and normalizing

namespace {

// The one part of a compact expression with parts, merged first.
Ref compact_copy(PyObject* self) {
    Ref parts = Ref::own(PyList_New(0));
    if (part_count(self) > 0) {
        std::vector<Ref> part = merged_part(self);
        Ref A = qx::call_method(part[0].get(), names.copy);
        Ref x = qx::call_method(part[1].get(), names.copy);
        Ref pair = Ref::own(PyTuple_Pack(2, A.get(), x.get()));
        qx::check(PyList_Append(parts.get(), pair.get()));
    }
    Ref b = qx::call_method(qx::getattr(self, names.const_).get(), names.copy);
    return call_kw(global(names.MLinExpr).get(), {},
                   {{names.matmulparts_kw, parts.get()}, {names.b, b.get()}});
}

// An element whose pending part is None holds its whole value in its fields already; None
// fails in the method call.
void flatten_element(PyObject* element) {
    if (element != Py_None && linexpr_fields(element)->pending == Py_None) return;
    qx::call_method(element, names.flatten);
}

}  // namespace

Ref copy_full(PyObject* self) {
    qx::call_method(self, names.convert_to_full);
    Ref learr = learr_of(self);
    Ref copy = qx::call(np_attr(names.ndarray).get(), numpy_shape_of(learr.get()).get(),
                        qx::text("O").get());
    qx::ObjectView cells(as_objects(learr.get()).get());
    qx::ObjectView target(copy.get(), qx::Writable(cells.dims()));
    cells.for_each([&](Py_ssize_t i, const Ref& element) {
        if (element.get() != Py_None) linexpr_fields(element.get());
        target.set(i, qx::call_method(element.get(), names.copy).get());
    });
    return wrap_full(global(names.MLinExpr).get(), copy.get());
}

Ref copy(const Args& a) {
    PyObject* self = a[0];
    bool compact = is_compact(self) && keeps_compact(self);
    return qx::call_method(self, compact ? names.copy_compact : names.copy_full);
}

Ref copy_compact(const Args& a) {
    return compact_copy(a[0]);
}

Ref copy_full_member(const Args& a) {
    return copy_full(a[0]);
}

Ref flatten(const Args& a) {
    if (!is_compact(a[0])) for_each_element(learr_of(a[0]).get(), flatten_element);
    return qx::none();
}

Ref normalize(const Args& a) {
    if (!is_compact(a[0])) call_each(a[0], names.normalize);
    return qx::none();
}

}  // namespace arrayform::mlinexpr
