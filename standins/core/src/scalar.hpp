// What the parts of the scalar-object module share: the three types, operand kinds, the
// term views of LinExpr and QuadExpr and the calls into the rest of the package.
#pragma once

#include "module.hpp"
#include "scalar_layout.hpp"

#include <initializer_list>
#include <span>
#include <string>
#include <vector>
#include <utility>

namespace scalar {

using qx::Ref;

struct VarObject {
    PyObject ob_base;
    PyObject* cmodel;
    PyObject* model;
    int colno;
    // colno as an exact int, made when it is set, so that a read of `_colno` makes none: null
    // only once the object is being cleared.
    PyObject* colno_object;
};

struct Types {
    PyTypeObject* var = nullptr;
    PyTypeObject* linexpr = nullptr;
    PyTypeObject* quadexpr = nullptr;
};
extern Types types;  // created by the module body, kept for the life of the process

inline bool is_var(PyObject* o) {
    return PyObject_TypeCheck(o, types.var);
}
inline bool is_linexpr(PyObject* o) {
    return PyObject_TypeCheck(o, types.linexpr);
}
inline bool is_quadexpr(PyObject* o) {
    return PyObject_TypeCheck(o, types.quadexpr);
}
inline QuorixLinExprObject* lin(PyObject* o) {
    return reinterpret_cast<QuorixLinExprObject*>(o);
}
inline QuorixQuadExprObject* quad(PyObject* o) {
    return reinterpret_cast<QuorixQuadExprObject*>(o);
}
inline VarObject* var(PyObject* o) {
    return reinterpret_cast<VarObject*>(o);
}

// ---- operands (operands.cpp)

enum class Kind { number, var, linexpr, quadexpr, declined };

struct Operand {
    Kind kind;
    PyObject* object;  // borrowed
    double number = 0.0;
    bool linear() const {
        return kind == Kind::number || kind == Kind::var || kind == Kind::linexpr;
    }
};

// Numbers are anything that converts to a float; matrix objects, NumPy arrays and everything
// else that is not a number or one of the three types are declined.
Operand classify(PyObject* o);
// The argument of LinExpr(x) and QuadExpr(x): also anything else that converts to a float,
// as the package's scalar test accepts it (text such as "2.5", one-element arrays).
Operand argument_operand(PyObject* arg);
bool is_ndarray(PyObject* o);
bool is_matrix_object(PyObject* o);  // MVar, MLinExpr, MQuadExpr, MNLExpr and subclasses
bool is_matrix_operand(PyObject* o);

// TempConstr(lhs, QRX.<sense of op>, rhs) for op Py_LE, Py_GE or Py_EQ.
Ref temp_constr(PyObject* lhs, int op, PyObject* rhs);
// The rich comparison of the three types: <=, >= and == build constraints; a Var builds the
// equality with a nonlinear matrix expression itself.
PyObject* richcompare(PyObject* self, PyObject* other, int op);
// A function of quorixpy._propaccess, imported now.
Ref propaccess(const char* name);
// The solution value X of a variable.
double solution_value(PyObject* getattr_function, PyObject* var);

double to_double(PyObject* number);                         // fails for objects that do not convert
Ref list_slice(PyObject* list);                             // a new list with the items of list
PyObject* checked_list(PyObject* field, const char* what);  // borrowed
Ref empty_list();
void extend(PyObject* list, PyObject* items);
void replace_items(PyObject* list, PyObject* items);  // keeps the list object

// Text form of expressions: terms with signed coefficients, then the constant.
class TermText {
  public:
    void add(double coeff, PyObject* var1, PyObject* var2 = nullptr);
    void add_constant(double value);
    Ref finish();

  private:
    void add_number(double value);
    void add_name(const char* separator, PyObject* variable);
    std::string text_;
};

// ---- LinExpr (linexpr.cpp)

// An in-place addition of an expression with this many terms or more records them as the
// pending part instead of merging them into the lists; `_flatten` merges them on demand.
inline constexpr Py_ssize_t deferred_terms = 16;

// A snapshot of the terms of a linear operand (a number, a Var or a LinExpr): list terms
// first, then pending ones. Reading never changes the operand.
class LinTerms {
  public:
    explicit LinTerms(const Operand& operand);
    Py_ssize_t size() const { return size_; }
    double coeff(Py_ssize_t i) const;
    PyObject* var(Py_ssize_t i) const;  // borrowed from the snapshot
    double constant() const { return constant_; }

  private:
    Ref coeffs_, vars_;
    PyObject* single_ = nullptr;  // the Var of a Var operand
    Py_ssize_t size_ = 0;
    double constant_ = 0.0;
};

Ref lin_new();
Ref lin_from(const Operand& operand);  // a new LinExpr equal to a linear operand
Ref lin_copy(PyObject* le);
void lin_flatten(PyObject* le);
void lin_add(PyObject* dst, const Operand& operand, double mult);   // dst += mult * operand
void lin_iadd(PyObject* dst, const Operand& operand, double mult);  // may defer a long LinExpr
void lin_scale(PyObject* le, double factor);
void lin_clear(PyObject* le);
void lin_normalize(PyObject* le);
double lin_value(PyObject* le, PyObject* getattr_function);
void lin_text_terms(TermText& text, const LinTerms& terms);
void add_linexpr_type(qx::Module& m);

// ---- QuadExpr (quadexpr.cpp)

Ref quad_from(const Operand& operand);                      // a new QuadExpr equal to the operand
Ref quad_times(const Operand& left, const Operand& right);  // product of two linear operands
void quad_add(PyObject* dst, const Operand& operand, double mult);
void quad_iadd(PyObject* dst, const Operand& operand, double mult);
void quad_scale(PyObject* qe, double factor);
void add_quadexpr_type(qx::Module& m);

// ---- member and slot shapes that LinExpr and QuadExpr share (self: an instance of `kind`)

// The `self` of a member call, which must be an instance of `type`.
PyObject* self_of(const qx::Args& a, PyTypeObject* type);
// A term number given to getCoeff and the like: 0 <= index < size.
Py_ssize_t term_index(PyObject* index, Py_ssize_t size);

inline PyTypeObject* type_of(Kind kind) {
    return kind == Kind::var ? types.var : kind == Kind::linexpr ? types.linexpr : types.quadexpr;
}

template <Kind kind, void (*change)(PyObject*)>
Ref change_member(const qx::Args& a) {
    change(self_of(a, type_of(kind)));
    return qx::none();
}

template <Kind kind, void (*scale)(PyObject*, double)>
Ref scale_member(const qx::Args& a) {
    PyObject* self = self_of(a, type_of(kind));
    scale(self, to_double(a[1]));
    return qx::none();
}

// add(other): other, of the same type, added in place.
template <Kind kind, void (*add)(PyObject*, const Operand&, double)>
Ref add_member(const qx::Args& a) {
    PyObject* self = self_of(a, type_of(kind));
    if (!PyObject_TypeCheck(a[1], type_of(kind))) {
        Ref name = Ref::own(PyType_GetName(type_of(kind)));
        qx::raisef(PyExc_TypeError, "add() argument must be a %U, not '%.200s'", name.get(),
                   Py_TYPE(a[1])->tp_name);
    }
    add(self, {kind, a[1]}, 1.0);
    return qx::none();
}

template <Kind kind, Ref (*make)(PyObject*)>
Ref result_member(const qx::Args& a) {
    return make(self_of(a, type_of(kind)));
}

template <Ref (*text)(PyObject*)>
PyObject* str_slot(PyObject* self) {
    return qx::boundary([&] { return text(self); });
}

// "<quorixpy.LinExpr: " + text + ">"
template <Ref (*text)(PyObject*)>
PyObject* repr_slot(PyObject* self) {
    return qx::boundary([&] {
        Ref name = Ref::own(PyType_GetName(Py_TYPE(self)));
        Ref body = text(self);
        return Ref::own(PyUnicode_FromFormat("<quorixpy.%U: %U>", name.get(), body.get()));
    });
}

// ---- Var (var.cpp)

void add_var_type(qx::Module& m);

// ---- operators shared by the three types (arith.cpp)

extern const PyType_Slot operator_slots[];  // binary, unary and comparison; ends with {0, 0}
// += and -= of LinExpr and QuadExpr.
extern const PyType_Slot inplace_slots[];

// ---- type creation (module.cpp)

struct TypeSpec {
    const char* name;  // qualified, static
    const char* doc;
    int basicsize;
    std::initializer_list<PyType_Slot> slots;  // besides the shared operator slots
    std::span<const qx::Member> members;
    bool inplace;  // with += and -=
    std::initializer_list<std::pair<const char*, PyObject*>> attributes = {};
};

// Creates a garbage-collected, subclassable heap type in the module with the shared operator
// slots, installs its members and class attributes, binds it as a module global and returns
// it (kept for the life of the process).
PyTypeObject* add_type(qx::Module& m, const TypeSpec& spec);
// tp_dealloc of these types: untracks, clears through tp_clear, frees, drops the type.
void gc_dealloc(PyObject* self);

}  // namespace scalar
