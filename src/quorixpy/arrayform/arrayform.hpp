// What the sources of the module `_arrayform` share: its load frame, its native bindings, the
// member tables of its classes and a few helpers.
//
// The folders of MVar and the three expression classes (mvar/, mlinexpr/, mquadexpr/,
// mnlexpr/) file their concerns by one map; a class has the files of the concerns it has:
//   <class>.hpp         the class's state (a field block) and what its sources share
//   members.cpp         the member table and the docstrings
//   state.cpp           the forms and their invariants, the shape properties, the conversion
//                       to the full form, and the extraction of the parts for the model (for
//                       MVar: the column numbers and the conversions to the expressions)
//   construction.cpp    the constructor's helpers and the factories, `zeros` included
//   access.cpp          the text form, `item`, indexing, element assignment, copies,
//                       `flatten` and `normalize`
//   values.cpp          reductions (`sum`), `getValue`, `getConstant`, `clear`
//   addition.cpp        +, +=, -, -= (and MVar's signs)
//   multiplication.cpp  *, *=, /, /=, @ (their reflected forms too)
//   powers.cpp          **, **= (their reflected forms too)
// (<=, >=, ==, != and the reflected ** of MVar, MLinExpr and MQuadExpr, and the signs, the
// reflected + and /, and the differences (-, -= and the reflected -) of the last two, are the
// workers of workers.hpp that they share)
// and files of one class alone: mvar/attributes.cpp (getAttr, setAttr, prefetchAttr and the
// name lookups that lead to them), mlinexpr/quadratic.cpp (the products of linear objects,
// whose results are quadratic, and the typed access to the QuadExpr cells they sum, which
// MQuadExpr builds on), mlinexpr/sparse.cpp (typed SciPy conversions, the checked CSR
// view, the stacking of sparse parts), mnlexpr/elementwise.cpp (the dispatchers that build
// expression trees cell by cell, with every elementwise operator over them, its powers
// included, and the comparisons).
//
// Operators of the matrix classes: each dispatcher (`__add__`, `__iadd__`, ...) keeps its test
// order as data, a constant array of rows handed to qx::dispatch by one of the entries of
// operands.hpp, which first makes the operator's imports: qx::BranchCase rows (operand kind,
// branch) where self's form decides nothing (`dispatched`), qx::FormCase rows (operand kind,
// the branch of a compact self, the branch of a full self) where it does, the form settled
// first (settle_form; `dispatched_by_form`), or after the rows that take self as it is
// (`dispatched_by_kind_then_form`). The first row of self's form whose test holds decides, and
// an operand that no row takes gets NotImplemented; a row with a null branch for one form
// holds a kind's place in the other form's order only. A branch that is a named variant
// (`_iadd_compact_linexpr`, `_matmul_full_mvar`, ...) is called through the object
// (call_variant), so that a subclass's override is obeyed; so is every other `self._name(...)`
// of the algorithms. A variant is the member that does one operation for one form and one
// operand kind: a few lines over a worker its siblings share where their work is the same
// (compact_numeric_product, full_numeric_product, ...), or the whole operation where no sibling
// does the same.
#pragma once

#include "arrayform_names.hpp"
#include "handles.hpp"
#include "params.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// The fields of the shared kinds (kinds.hpp) that the module gives: every one.
namespace qx::kind {
struct Scope {
    ModuleFrame& (*frame)();
    // NOLINTBEGIN(readability-identifier-naming)
    PyObject* const* Var;
    PyObject* const* MVar;
    PyObject* const* MLinExpr;
    PyObject* const* MQuadExpr;
    PyObject* const* NLExpr;
    PyObject* const* MNLExpr;
    PyObject* const* Constr;
    PyObject* const* MConstr;
    PyObject* const* QConstr;
    PyObject* const* MQConstr;
    PyObject* const* GenConstr;
    PyObject* const* MGenConstr;
    PyObject* const* Iterable;
    // NOLINTEND(readability-identifier-naming)
    PyObject* const* isscalar;
    PyObject* const* isstr;
    PyTypeObject* const* linexpr_type;
    PyTypeObject* const* quadexpr_type;
};
}  // namespace qx::kind

namespace arrayform {

qx::ModuleFrame& frame();

// A module global (else a builtin) by name, looked up at each use.
inline qx::Ref global(PyObject* name) {
    return frame().global(name);
}

extern qx::Ptr ptr;
extern PyTypeObject* linexpr_type;
extern PyTypeObject* quadexpr_type;
extern qx::LazyModule numpy;

// Raises `QuorixError(code, message)`.
[[noreturn]] void raise_quorix_error(PyObject* code, const char* message);

// What the comparison operators <=, >= and == of the matrix classes build:
// TempConstr(lhs, QRX.<sense>, rhs), both globals looked up at each call.
enum class Sense : std::uint8_t { less_equal, greater_equal, equal };
qx::Ref temp_constr(PyObject* lhs, Sense sense, PyObject* rhs);

// The members of each class, in the order of its namespace.
extern const std::span<const qx::Member> mvar_members;
extern const std::span<const qx::Member> mlinexpr_members;
extern const std::span<const qx::Member> mquadexpr_members;
extern const std::span<const qx::Member> mconstr_members;
extern const std::span<const qx::Member> mqconstr_members;
extern const std::span<const qx::Member> mgenconstr_members;
extern const std::span<const qx::Member> mnlexpr_members;
// The stacking functions and their helpers, created between MGenConstr and MNLExpr.
extern const std::span<const qx::Member> mfunctions;

// What the library tells of an attribute (getattrinfo): its type code, the size or object
// class of its elements, and whether it may be set; and the code of the type's row in the
// attribute type table (attrtypes.hpp), -1 for none.
struct AttrInfo {
    qx::Ref type, size, settable;
    int code;
};
// The dtype of getAttr's values for the type of a row of the attribute type table (None for a
// code of no row), and the values shaped as the handle.
qx::Ref result_dtype(int code);
qx::Ref shaped_like(PyObject* self, PyObject* values);

// The list calls of getAttr and setAttr. While the module's `_gettypedattrlist` or
// `_settypedattrlist` is the function bound at load, the handles call `read_own_list` or
// `write_own_list` with their element numbers; otherwise they call the global with lists.
// `read_own_list` gives a flat array of `dtype`; `write_own_list` takes the values as a
// sequence or, in row-major order, as an ndarray of the handle's shape.
void bind_attribute_lists();
bool reads_own_list();
bool writes_own_list();
qx::Ref read_own_list(PyObject* self, PyObject* attrname, const AttrInfo& info,
                      const std::vector<int>& indexes, PyObject* dtype);
void write_own_list(PyObject* self, PyObject* attrname, const AttrInfo& info,
                    const std::vector<int>& indexes, PyObject* flatvalue);
// The element numbers of a handle's `_idxarr()` for the own list calls: the values of an exact
// integer ndarray, in row-major order, when all fit 32 bits; none for anything else, which the
// list functions get as `listed(idxarr)`.
std::optional<std::vector<int>> index_values(PyObject* idxarr);

// An element's index in its model, `element.<name>` through the generic lookup, as a 32-bit
// int (OverflowError beyond).
int element_index(PyObject* element, PyObject* name);

// What the list calls of a handle (MVar or a constraint handle) read of its elements, as names
// of the module's table: the handle's class, its object array attribute, the class of its
// elements and their index attribute; and what its elements are called ("variables").
struct HandleElements {
    PyObject* Names::* cls;
    PyObject* Names::* array;
    PyObject* Names::* element;
    PyObject* Names::* index;
    const char* what;
};

// The element numbers of one list call of a handle, in row-major order of its shape, once all
// its elements are found in the handle's model (QuorixError ERROR_INVALID_ARGUMENT "Not all
// <what> of the <class> belong to its model" otherwise). A handle of the module's class itself
// whose `_idxarr` is the class's own reads them from its elements in one walk, through the
// fields of the element class (the module's global) found once per call (qx::NativeField):
// the model, an object slot, compared and the index read, element by element, where every
// element is an instance of that class itself with both set and an index that is an int of 32
// bits. Any other handle, or elements of any other kind, have all the models compared through
// the generic lookup first, and the numbers are those of the handle's own `_idxarr()`, called
// through it.
class ElementNumbers {
  public:
    ElementNumbers(PyObject* self, const HandleElements& handle);
    // The numbers for the own list calls: none for an `_idxarr()` that index_values does not
    // read.
    const std::optional<std::vector<int>>& values() const { return values_; }
    // The numbers as an array, which the list functions of the module's globals get as a list
    // (listed): the `_idxarr()` result, or a new int32 array of the numbers read in one walk.
    qx::Ref array() const;

  private:
    bool read_in_one_walk(PyObject* self, const HandleElements& handle);

    qx::Ref array_;
    std::optional<std::vector<int>> values_;
};
// The last step of the load: keeps the handle classes and their own `_idxarr`.
void keep_own_handles();

// setAttr's write of `flatvalue` to the elements `numbers` names: write_own_list while the own
// list call is bound and the numbers fit, else the module's `_settypedattrlist` with lists.
void write_attribute_values(PyObject* self, PyObject* attrname, const AttrInfo& info,
                            const ElementNumbers& numbers, PyObject* flatvalue);

// The values of setAttr, one per element in row-major order (an ndarray of the handle's shape
// is handed on as it is). The handle kinds differ in two rules: whether a one-item iterable
// stands for every element as the iterable repeated (else its item repeated), and whether a
// text is repeated by the handle's size (else by its element count in 32 bits). The value of
// an attribute whose type is the table's row `code` is refused first where the library would get
// other values than it holds: a masked array that masks elements, and for an integer or double
// attribute values that are no real numbers (require_representable).
struct ValueForms {
    bool repeat_iterable;
    bool repeat_text_by_size;
};
qx::Ref values_to_set(PyObject* self, PyObject* value, int code, const ValueForms& forms);
// The values as the list calls take them: an ndarray becomes the list of its elements in
// row-major order, as NumPy scalars.
qx::Ref listed(PyObject* flatvalue);

// The last step of the load: keeps the module's classes and the scalar modeling classes it
// bound, whose instances plain_array then passes on their exact type (operands.hpp).
void keep_bound_classes();

// The parameters of the reductions along an axis (every class's `sum`) and of MVar._squeeze.
#define AXIS_PARAMS(X) X(self) X(axis, "None")
QX_PARAMS_STRUCT(AxisArguments, AXIS_PARAMS);

// MVar.sum, which fills its result as MLinExpr.sum does.
qx::Ref mvar_sum(const qx::Args& a);

}  // namespace arrayform
