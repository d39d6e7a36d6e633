// quorixpy._scalar: the native scalar modeling types Var, LinExpr and QuadExpr, which
// quorixpy._core re-exports.
#include "scalar.hpp"

#include "buffer.hpp"

#include <string>
#include <vector>

namespace scalar {

// Builds the _scalar extension module and holds small helpers that its types share. The module
// frame is given a body that adds the Var, LinExpr and QuadExpr types first and the module
// functions after them. add_type joins a type's own slots with the shared operator tables, creates
// a heap type from them, then sets the members and attributes on it and stores it in the module.
// The helpers cover deallocation and the checks of self and of a term index that methods make
// before touching an object's fields. Apart from these, new_elements fills an object array in
// bulk, resolving the field descriptors once and reusing them for each element.
PyTypeObject* add_type(qx::Module& m, const TypeSpec& spec) {
    std::vector<PyType_Slot> slots(spec.slots);
    for (const PyType_Slot* s = operator_slots; s->slot; ++s) slots.push_back(*s);
    for (const PyType_Slot* s = inplace_slots; spec.inplace && s->slot; ++s) slots.push_back(*s);
    slots.push_back({Py_tp_doc, const_cast<char*>(spec.doc)});
    // The zero slot ends the table, so it has to come last: type creation stops reading there.
    slots.push_back({0, nullptr});
    // slots.data() is taken only after the last push_back, because growth can move the vector's
    // storage.
    PyType_Spec type_spec = {spec.name, spec.basicsize, 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
                             slots.data()};
    Ref type = Ref::own(PyType_FromModuleAndSpec(m.object(), &type_spec, nullptr));
    // "quorixpy._scalar.QuadExpr" gives "QuadExpr". Without a dot, rfind returns npos, npos + 1
    // wraps to 0 and the whole name is kept.
    std::string name = std::string(spec.name).substr(std::string(spec.name).rfind('.') + 1);
    PyObject* globals = PyModule_GetDict(m.object());
    for (const qx::Member& member : spec.members) {
        Ref object = qx::make_member(member, m.qualified_name(), name.c_str(), globals);
        qx::setattr(type.get(), member.name, object.get());
    }
    for (const auto& [attribute, value] : spec.attributes)
        qx::setattr(type.get(), attribute, value);
    m.set(name.c_str(), type.get());
    return reinterpret_cast<PyTypeObject*>(type.release());
}

// Untracking comes first so that the collector can't visit a half-cleared object. The type is read
// up front and released last: an instance of a heap type owns a reference to it, and tp_free is
// still needed from it.
void gc_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    type->tp_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// Run this before reaching any field through the C layout, which is wrong for other types.
// Subclass instances pass, and the result is borrowed from the arguments.
PyObject* self_of(const qx::Args& a, PyTypeObject* type) {
    if (!PyObject_TypeCheck(a[0], type)) {
        qx::raisef(PyExc_TypeError, "the method needs a '%s' object, not '%.200s'", type->tp_name,
                   Py_TYPE(a[0])->tp_name);
    }
    return a[0];
}

// Negative indexes don't count from the end: with size 3 only 0, 1 and 2 pass. An integer too
// large for Py_ssize_t also raises IndexError.
Py_ssize_t term_index(PyObject* index, Py_ssize_t size) {
    Py_ssize_t i = PyNumber_AsSsize_t(index, PyExc_IndexError);
    if (i == -1 && PyErr_Occurred()) qx::fail();
    if (i < 0 || i >= size) qx::raise(PyExc_IndexError, "term index out of range");
    return i;
}

namespace {

Ref is_matrix_operand_function(const qx::Args& a) {
    return qx::boolean(is_matrix_operand(a[0]));
}

// The fields of a LinExpr or QuadExpr as the layout header places them, for tests.
Ref fields(const qx::Args& a) {
    PyObject* o = a[0];
    if (is_linexpr(o)) {
        QuorixLinExprObject* le = lin(o);
        return Ref::own(Py_BuildValue("(dOOO)", le->constant, le->coeffs, le->vars, le->pending));
    }
    if (is_quadexpr(o)) {
        QuorixQuadExprObject* qe = quad(o);
        return Ref::own(
            Py_BuildValue("(OOOOO)", qe->linexpr, qe->coeffs, qe->vars1, qe->vars2, qe->pending));
    }
    qx::raisef(PyExc_TypeError, "_fields() needs a LinExpr or a QuadExpr, not '%.200s'",
               Py_TYPE(o)->tp_name);
}

// Descriptors of a class for the fields named in a dict, each paired with its value.
std::vector<std::pair<Ref, Ref>> field_setters(PyObject* cls, PyObject* fields) {
    if (!PyDict_Check(fields)) qx::raise(PyExc_TypeError, "_new_elements() needs a dict of fields");
    std::vector<std::pair<Ref, Ref>> setters;
    PyObject* name = nullptr;
    PyObject* value = nullptr;
    for (Py_ssize_t pos = 0; PyDict_Next(fields, &pos, &name, &value);) {
        Ref descriptor = qx::getattr(cls, name);
        // Slots and properties have a setter; a plain class attribute such as a function has none
        // and is refused here.
        if (!Py_TYPE(descriptor.get())->tp_descr_set) {
            qx::raisef(PyExc_TypeError, "%R is no field of the class", name);
        }
        setters.emplace_back(descriptor, Ref::borrow(value));
    }
    return setters;
}

// Fills an object array with new instances of a class, made without its __init__ and given
// their fields through the class's own descriptors (its slots), past any __setattr__ of its
// own: the model's many constraints of one matrix constraint at no Python call apiece.
Ref new_elements(const qx::Args& a) {
    if (!PyType_Check(a[0])) qx::raise(PyExc_TypeError, "_new_elements() needs a class");
    auto* cls = reinterpret_cast<PyTypeObject*>(a[0]);
    // Resolved before the loop, so a wrong field name is reported before any cell is written.
    std::vector<std::pair<Ref, Ref>> setters = field_setters(a[0], a[2]);
    Ref no_args = Ref::own(PyTuple_New(0));
    qx::ObjectView cells(a[1], qx::Writable::shape(qx::getattr(a[1], "shape").get()));
    for (Py_ssize_t i = 0; i < cells.size(); ++i) {
        // Calling tp_new directly skips __init__, so the class's __new__ has to accept an empty
        // argument tuple.
        Ref element = Ref::own(cls->tp_new(cls, no_args.get(), nullptr));
        // Each element receives the same value object, so a mutable value is shared by the whole
        // array.
        for (const auto& [descriptor, value] : setters) {
            descrsetfunc set = Py_TYPE(descriptor.get())->tp_descr_set;
            qx::check(set(descriptor.get(), element.get(), value.get()));
        }
        cells.set(i, element.get());
    }
    return qx::none();
}

const qx::Member functions[] = {
    {"_new_elements", qx::Kind::function, "(cls, array, fields)", new_elements,
     "Fills the object array with new instances of cls, made without __init__, each with the "
     "fields of the dict set through the class's descriptors."},
    {"_is_matrix_operand", qx::Kind::function, "(obj)", is_matrix_operand_function,
     "Whether obj is a NumPy array or a matrix object, which scalar operators decline."},
    {"_fields", qx::Kind::function, "(expr)", fields},
};

void body(qx::Module& m) {
    add_var_type(m);
    add_linexpr_type(m);
    add_quadexpr_type(m);
    for (const qx::Member& f : functions) m.add_function(f);
}

qx::ModuleFrame frame("_scalar", {}, {}, body);

}  // namespace
}  // namespace scalar

// The importer looks for PyInit_ followed by the module name _scalar, hence the two underscores.
PyMODINIT_FUNC PyInit__scalar() {
    return scalar::frame.init();
}
