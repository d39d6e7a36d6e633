// Operand kinds, the constraint builder and the calls into the rest of the package.
#include "scalar.hpp"

#include <cmath>
#include <vector>

namespace scalar {

// Sorts Python operands into numbers, variables, linear and quadratic expressions or declined
// ones, and builds constraints from comparisons. Operands go through classify, while
// argument_operand also tries a full float conversion on what classify declines. richcompare
// returns no truth value: it passes both sides and a sense to TempConstr, or returns
// NotImplemented so that the other operand can answer. The state kept between calls is the table
// of type objects and the class caches, which are checked against the interpreter's module table
// on each test. The remaining helpers check, copy and extend term lists, and TermText assembles an
// expression's printed form.
Types types;

namespace {

// Classes of a module, taken from the interpreter's module table when the module is loaded
// and never imported here: an object can only be an instance of a class whose module exists.
class LoadedClasses {
  public:
    LoadedClasses(const char* module, std::initializer_list<const char*> names)
        : module_name_(module), names_(names) {}

    bool has_instance(PyObject* o) {
        refresh();
        // Item 0 is the module itself, so the classes start at 1. A null found_ means that the
        // module isn't ready and nothing can match.
        for (Py_ssize_t i = 1; found_ && i < PyTuple_GET_SIZE(found_); ++i) {
            auto* cls = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(found_, i));
            if (PyType_IsSubtype(Py_TYPE(o), cls)) return true;
        }
        return false;
    }

  private:
    void refresh() {
        if (!key_) key_ = qx::interned(module_name_).release();
        // An absent module gives null without an error, so the error state is checked separately.
        Ref module = Ref::steal(PyImport_GetModule(key_));
        qx::check_no_error();
        // The cache holds as long as the same module object is registered; a replaced module leads
        // to a new lookup.
        if (found_ && module.get() == PyTuple_GET_ITEM(found_, 0)) return;
        Py_CLEAR(found_);
        if (!module) return;
        Ref entries = Ref::own(PyTuple_New(static_cast<Py_ssize_t>(names_.size() + 1)));
        // The tuple takes over the module reference, which is why the attribute lookups below read
        // the module back from item 0.
        PyTuple_SET_ITEM(entries.get(), 0, module.release());
        for (size_t i = 0; i < names_.size(); ++i) {
            PyObject* found = nullptr;
            qx::check(PyObject_GetOptionalAttrString(PyTuple_GET_ITEM(entries.get(), 0), names_[i],
                                                     &found));
            Ref cls = Ref::steal(found);
            if (!cls || !PyType_Check(cls.get())) return;  // still loading: look again next time
            PyTuple_SET_ITEM(entries.get(), static_cast<Py_ssize_t>(i + 1), cls.release());
        }
        // Stored only when each class was found, so a partly filled tuple is never searched.
        found_ = entries.release();
    }

    const char* module_name_;
    std::vector<const char*> names_;
    // Kept for the life of the process: the interned module name and the tuple (module,
    // classes...) once the module has all the classes.
    PyObject* key_ = nullptr;
    PyObject* found_ = nullptr;
};

LoadedClasses ndarray_class("numpy", {"ndarray"});
LoadedClasses matrix_classes("quorixpy._arrayform", {"MVar", "MLinExpr", "MQuadExpr", "MNLExpr"});
// MNLExpr is in matrix_classes too; a cache of its own lets richcompare tell it from the other
// matrix classes.
LoadedClasses nonlinear_class("quorixpy._arrayform", {"MNLExpr"});

// Looks only at the type's slots and runs no conversion. nb_index is enough because
// PyFloat_AsDouble falls back to it.
bool converts_to_float(PyTypeObject* type) {
    PyNumberMethods* nb = type->tp_as_number;
    return nb && (nb->nb_float || nb->nb_index);
}

const char* sense_name(int op) {
    switch (op) {
        case Py_LE:
            return "LESS_EQUAL";
        case Py_GE:
            return "GREATER_EQUAL";
        default:
            return "EQUAL";
    }
}

}  // namespace

bool is_ndarray(PyObject* o) {
    return ndarray_class.has_instance(o);
}

bool is_matrix_object(PyObject* o) {
    return matrix_classes.has_instance(o);
}

bool is_matrix_operand(PyObject* o) {
    return is_ndarray(o) || is_matrix_object(o);
}

// The frequent types are tested before the module table is consulted. A bool is an int here, so
// True becomes 1.0. Arrays have a float slot as well, so they must be declined before the
// conversion below, which would turn a zero-dimensional array into a number.
Operand classify(PyObject* o) {
    if (PyFloat_Check(o)) return {Kind::number, o, PyFloat_AS_DOUBLE(o)};
    if (is_var(o)) return {Kind::var, o};
    if (is_linexpr(o)) return {Kind::linexpr, o};
    if (is_quadexpr(o)) return {Kind::quadexpr, o};
    if (PyLong_Check(o)) return {Kind::number, o, to_double(o)};
    if (!converts_to_float(Py_TYPE(o)) || is_matrix_operand(o)) return {Kind::declined, o};
    double value = PyFloat_AsDouble(o);
    // -1.0 is also a valid result, so only a pending error marks failure. A TypeError means no
    // number and declines the operand; other errors reach the caller.
    if (value == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) qx::fail();
        PyErr_Clear();
        return {Kind::declined, o};
    }
    return {Kind::number, o, value};
}

Operand argument_operand(PyObject* arg) {
    Operand x = classify(arg);
    if (x.kind != Kind::declined) return x;
    // Accepts more than operators do: the string "2.5" has no float slot but parses to 2.5. A
    // string that doesn't parse raises ValueError, which is passed on rather than treated as
    // declined.
    Ref number = Ref::steal(PyNumber_Float(arg));
    if (number) return {Kind::number, arg, PyFloat_AS_DOUBLE(number.get())};
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) qx::fail();
    PyErr_Clear();
    return x;
}

Ref temp_constr(PyObject* lhs, int op, PyObject* rhs) {
    Ref qrx = qx::import_name("quorixpy._qrx", "QRX");
    Ref sense = qx::getattr(qrx.get(), sense_name(op));
    Ref constructor = qx::import_name("quorixpy._core", "TempConstr");
    return qx::call(constructor.get(), lhs, sense.get(), rhs);
}

PyObject* richcompare(PyObject* self, PyObject* other, int op) {
    return qx::boundary([&] {
        bool builds = op == Py_EQ || op == Py_LE || op == Py_GE;
        // For the other operators Python goes on to the reflected method; if that declines too, !=
        // falls back to identity and the orderings raise TypeError.
        if (!builds || is_ndarray(other)) return Ref::borrow(Py_NotImplemented);
        // A matrix object compares through its own reflected operator, which keeps it on the
        // left, except in y == f(x) with a variable y, which the nonlinear matrix expression
        // hands back to the variable.
        bool nonlinear_equality =
            op == Py_EQ && is_var(self) && nonlinear_class.has_instance(other);
        if (is_matrix_object(other) && !nonlinear_equality) {
            return Ref::borrow(Py_NotImplemented);
        }
        return temp_constr(self, op, other);
    });
}

Ref propaccess(const char* name) {
    return qx::import_name("quorixpy._propaccess", name);
}

// The accessor is passed in so that a sum over many terms looks it up once.
double solution_value(PyObject* getattr_function, PyObject* variable) {
    Ref value = qx::call(getattr_function, variable, qx::interned("X").get());
    return to_double(value.get());
}

double to_double(PyObject* number) {
    double value = PyFloat_AsDouble(number);
    if (value == -1.0 && PyErr_Occurred()) qx::fail();
    return value;
}

Ref list_slice(PyObject* list) {
    return Ref::own(PyList_GetSlice(list, 0, PY_SSIZE_T_MAX));
}

Ref empty_list() {
    return Ref::own(PyList_New(0));
}

// Assigning to the empty slice at the end appends. The items may be a tuple or the list itself,
// which then doubles.
void extend(PyObject* list, PyObject* items) {
    qx::check(PyList_SetSlice(list, PyList_GET_SIZE(list), PyList_GET_SIZE(list), items));
}

// Changes the contents and keeps the list object, so other references to it see the new items.
void replace_items(PyObject* list, PyObject* items) {
    qx::check(PyList_SetSlice(list, 0, PY_SSIZE_T_MAX, items));
}

PyObject* checked_list(PyObject* field, const char* what) {
    if (!field || !PyList_Check(field)) qx::raisef(PyExc_TypeError, "the %s is not a list", what);
    return field;
}

// With empty text, 2.0 with x and y gives "2.0 x * y"; adding -1.5 with z makes it "2.0 x * y -
// 1.5 z".
void TermText::add(double coeff, PyObject* var1, PyObject* var2) {
    add_number(coeff);
    add_name(" ", var1);
    if (var2) add_name(" * ", var2);
}

void TermText::add_name(const char* separator, PyObject* variable) {
    Ref name = Ref::own(PyObject_Str(variable));
    Py_ssize_t size = 0;
    // The bytes belong to the string object, so name has to outlive the append.
    const char* utf8 = PyUnicode_AsUTF8AndSize(name.get(), &size);
    if (!utf8) qx::fail();
    text_ += separator;
    text_.append(utf8, static_cast<size_t>(size));
}

void TermText::add_constant(double value) {
    if (value != 0.0 || text_.empty()) add_number(value);
}

void TermText::add_number(double value) {
    // signbit also catches -0.0, which prints as "-0.0" at the start. The sign of a NaN is
    // ignored. The digits come from the absolute value because the sign is written here.
    bool negative = std::signbit(value) && !std::isnan(value);
    if (!text_.empty()) text_ += negative ? " - " : " + ";
    if (negative && text_.empty()) text_ += "-";
    // Format 'r' gives the shortest digits that read back to the same double, and the flag turns 2
    // into "2.0".
    char* digits = PyOS_double_to_string(std::fabs(value), 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!digits) qx::fail();
    text_ += digits;
    PyMem_Free(digits);
}

Ref TermText::finish() {
    if (text_.empty()) return qx::text("0.0");
    return Ref::own(
        PyUnicode_FromStringAndSize(text_.data(), static_cast<Py_ssize_t>(text_.size())));
}

}  // namespace scalar
