// MQuadExpr as an array: its text form, its single element, copies, normalizing and
// flattening, indexing and element assignment.
#include "mquadexpr.hpp"
#include <array>

namespace arrayform::mquadexpr {
namespace {

// Calls `method` on every cell of an object array that must hold QuadExpr objects.
void call_on_cells(PyObject* cells, PyObject* method) {
    mlinexpr::for_each_element(cells, [&](PyObject* cell) {
        check_cell(cell);
        qx::call_method(cell, method);
    });
}

}  // namespace

// ---- Text form and the single element

Ref repr(const Args& a) {
    PyObject* self = a[0];
    import_numpy();
    const char* marker = "";
    Ref target = Ref::borrow(self);
    if (is_compact(self)) {
        Py_ssize_t parts = qx::check(PyObject_Length(quadparts_of(self).get()));
        marker = parts == 0 ? " " : parts == 1 ? "  " : "   ";
        target = qx::call_method(self, names.to_full);
    }
    Ref ndle = ndle_of(self);
    Ref linear = is_compact(ndle.get()) ? qx::call_method(ndle.get(), names.to_full) : ndle;
    Ref sum = qx::add(qearr_of(target.get()).get(), qx::getattr(linear.get(), names.learr).get());
    Ref cells = qx::call(np_attr(names.asarray).get(), sum.get());
    Ref text = mlinexpr::without_dtype_note(mlinexpr::elements_text(cells.get()).get());
    Ref shape_text = Ref::own(PyObject_Str(shape_of(target.get()).get()));
    return Ref::own(
        PyUnicode_FromFormat("<MQuadExpr %U%s>\n%U", shape_text.get(), marker, text.get()));
}

Ref item(const Args& a) {
    PyObject* self = a[0];
    if (is_compact(self))
        return qx::call_method(qx::call_method(self, names.to_full).get(), names.item);
    Ref quadratic = qx::call_method(qearr_of(self).get(), names.item);
    Ref linear = qx::call_method(ndle_of(self).get(), names.item);
    return qx::add(quadratic.get(), linear.get());
}

// ---- Copies

Ref copy(const Args& a) {
    PyObject* self = a[0];
    return qx::call_method(self, is_compact(self) ? names.copy_compact : names.copy_full);
}

Ref copy_compact(const Args& a) {
    Ref parts = qx::call_method(a[0], names.copy_quadparts);
    Ref ndle = qx::call_method(ndle_of(a[0]).get(), names.copy);
    return new_compact(parts.get(), ndle.get());
}

Ref copy_full(const Args& a) {
    PyObject* self = a[0];
    import_numpy();
    Ref ndle = qx::call_method(ndle_of(self).get(), names.copy);
    Ref source = as_objects(qearr_of(self).get());
    qx::ObjectView cells(source.get());
    Ref copies = object_array(
        shape_of(self).get(),
        [&](Py_ssize_t i) {
            Ref cell = cells[i];
            check_cell(cell.get());
            return qx::call_method(cell.get(), names.copy);
        },
        &cells);
    return new_full(copies.get(), ndle.get());
}

// An empty full expression has nothing to normalize.
Ref normalize(const Args& a) {
    PyObject* self = a[0];
    import_numpy();
    qx::call_method(ndle_of(self).get(), names.normalize);
    if (is_compact(self)) return qx::none();
    call_on_cells(qearr_of(self).get(), names.normalize);
    return qx::none();
}

Ref flatten(const Args& a) {
    PyObject* self = a[0];
    import_numpy();
    if (is_compact(self)) return qx::none();
    mlinexpr::for_each_element(qearr_of(self).get(),
                               [](PyObject* cell) { qx::call_method(cell, names.flatten); });
    return qx::none();
}

// ---- Indexing

// A result that shares no memory with the cells of self is no view: it gets copies.
Ref getitem(const Args& a) {
    PyObject *self = a[0], *obj = a[1];
    import_numpy();
    qx::call_method(self, names.convert_to_full);
    Ref linear = Ref::own(PyObject_GetItem(ndle_of(self).get(), obj));
    Ref qearr = qearr_of(self);
    Ref sub = Ref::own(PyObject_GetItem(qearr.get(), obj));
    if (kind::quadexpr(sub.get())) {
        return new_full(zero_dim_holding(sub.get()).get(), linear.get());
    }
    Ref result = new_full(sub.get(), linear.get());
    Ref shares = qx::call(np_attr(names.may_share_memory).get(), sub.get(), qearr.get());
    if (qx::is_true(shares.get())) return result;
    return qx::call_method(result.get(), names.copy);
}

// ---- Assignment

namespace {

using Assign = void (*)(PyObject* self, PyObject* obj, PyObject* value);

void assign_linear(PyObject* self, PyObject* obj, PyObject* value) {
    qx::call_method(self, names.setitem_linear, obj, value);
}

void assign_quadexpr(PyObject* self, PyObject* obj, PyObject* value) {
    Ref single = qx::call_method(global(names.MQuadExpr).get(), names.from_quad_expr, value);
    qx::call_method(self, names.setitem_mquadexpr, obj, single.get());
}

void assign_mquadexpr(PyObject* self, PyObject* obj, PyObject* value) {
    Ref source = Ref::borrow(value);
    if (is_compact(value)) {
        source = qx::call_method(value, names.copy);
        qx::call_method(source.get(), names.convert_to_full);
    }
    qx::call_method(self, names.setitem_mquadexpr, obj, source.get());
}

bool is_linear_value(PyObject* value) {
    return kind::var(value) || kind::linexpr(value) || kind::mvar(value) || kind::mlinexpr(value) ||
           kind::ndarray(value);
}

const qx::Case<Assign> setitem_cases[] = {
    {is_linear_value, assign_linear},
    {kind::quadexpr, assign_quadexpr},
    {kind::mquadexpr, assign_mquadexpr},
    {kind::scalar, assign_linear},
};

// The cells of a private copy of `value`, broadcast to the addressed cells; every cell of both
// tested.
Ref assigned_cells(PyObject* value, PyObject* target) {
    Ref source = qx::call_method(value, names.copy);
    Ref sources = mlinexpr::assignable_to(qearr_of(source.get()).get(), shape_of(target).get());
    mlinexpr::for_each_element(target, quadexpr_fields);
    mlinexpr::for_each_element(sources.get(), quadexpr_fields);
    return sources;
}

[[noreturn]] void refuse_value(PyObject* value) {
    Ref type_text = Ref::own(PyObject_Str(reinterpret_cast<PyObject*>(Py_TYPE(value))));
    qx::raisef(PyExc_ValueError, "Cannot assign %U to MQuadExpr", type_text.get());
}

// None is refused outright: NumPy's float conversion would make it the constant NaN.
void assign_other(PyObject* self, PyObject* obj, PyObject* value) {
    if (value == Py_None) refuse_value(value);
    Ref converted = Ref::steal(PyObject_Vectorcall(
        np_attr(names.asarray).get(),
        std::array<PyObject*, 2>{value, np_attr(names.float64).get()}.data(), 2, nullptr));
    if (!converted) {
        Ref cause = Ref::steal(PyErr_GetRaisedException());
        try {
            refuse_value(value);
        } catch (const qx::Error&) {
            Ref raised = Ref::steal(PyErr_GetRaisedException());
            PyException_SetContext(raised.get(), cause.release());
            PyErr_SetRaisedException(raised.release());
            throw;
        }
    }
    assign_linear(self, obj, converted.get());
}

}  // namespace

Ref setitem(const Args& a) {
    PyObject *self = a[0], *obj = a[1], *value = a[2];
    import_numpy();
    qx::call_method(self, names.convert_to_full);
    const auto* assign = qx::first_match<Assign>(setitem_cases, value);
    (assign ? *assign : assign_other)(self, obj, value);
    return qx::none();
}

// The addressed cells are tested first, then the linear part is assigned: it checks the value,
// so a value it refuses leaves the quadratic terms of the addressed elements in place.
Ref setitem_linear(const Args& a) {
    PyObject *self = a[0], *obj = a[1], *value = a[2];
    import_numpy();
    Ref cells = mlinexpr::cells_at(qearr_of(self).get(), obj);
    mlinexpr::for_each_element(cells.get(), check_cell);
    qx::check(PyObject_SetItem(ndle_of(self).get(), obj, value));
    qx::call_method(global(names.MQuadExpr).get(), names.clear_quad_array, cells.get());
    return qx::none();
}

// Each addressed cell gets the terms of its source cell in new lists; the value is read from a
// private copy, so a value that overlaps the addressed cells is read as it was. The cells are
// read, broadcast and tested before the linear part is assigned.
Ref setitem_mquadexpr(const Args& a) {
    PyObject *self = a[0], *obj = a[1], *value = a[2];
    import_numpy();
    Ref sources, target = mlinexpr::cells_at(qearr_of(self).get(), obj);
    if (size_of(target.get()) > 0) {
        Ref match =
            qx::call(global(names.all_refs_match).get(), target.get(), qearr_of(value).get());
        if (!qx::is_true(match.get())) sources = assigned_cells(value, target.get());
    }
    qx::check(PyObject_SetItem(ndle_of(self).get(), obj, ndle_of(value).get()));
    if (!sources) return qx::none();
    Ref source_cells = as_objects(sources.get()), target_cells = as_objects(target.get());
    qx::ObjectView from(source_cells.get()), targets(target_cells.get());
    from.require_size(targets.size());
    targets.for_each([&](Py_ssize_t i, const Ref& dst) {
        Ref src = from[i];
        quadexpr_fields(dst.get());
        quadexpr_fields(src.get());
        qx::call_method(src.get(), names.flatten);
        copy_terms(dst.get(), src.get());
    });
    return qx::none();
}

}  // namespace arrayform::mquadexpr
