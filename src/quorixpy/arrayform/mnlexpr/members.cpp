// MNLExpr: the member table, in the order of the class namespace, and the docstring.
#include "mnlexpr.hpp"

namespace arrayform {
namespace {

using namespace mnlexpr;
using qx::Kind;

const qx::DocSections sum_doc = {
    .routine = "sum(axis=None)",
    .purpose = "Sum the elements of the MNLExpr.",
    .arguments =
        "axis (int, optional):\n"
        "      Sum along the specified axis.  If set to None, summation takes\n"
        "      place along all axes of this MNLExpr.",
    .returns = "An MNLExpr representing the sum.",
    .example =
        "x = model.addMVar((2, 2))\n"
        "y = model.addMVar((2, 2))\n"
        "expr = x / y\n"
        "sum_row = expr.sum(axis=0)  # Sum along the rows\n"
        "sum_col = expr.sum(axis=1)  # Sum along the columns\n"
        "sum_all = expr.sum()  # Sum all elements, result is 0-D",
};

const qx::Member members[] = {
    {"__init__", Kind::method, "(self, nlearr)", init},
    {"__repr__", Kind::method, "(self)", repr},
    {"_coerce_to_exprtree_array", Kind::staticmethod, "(value)", coerce_to_exprtree_array},
    {"_from_ndarray", Kind::classmethod, "(cls, fromobj)", from_ndarray},
    {"_from_mvar", Kind::classmethod, "(cls, fromobj)", from_mvar},
    {"_from_mlinexpr", Kind::classmethod, "(cls, fromobj)", from_mlinexpr},
    {"_from_mquadexpr", Kind::classmethod, "(cls, fromobj)", from_mquadexpr},
    {"_addAsConstr", Kind::method, AddAsConstrArguments::signature, add_as_constr},
    {"shape", Kind::property, "(self)", shape},
    {"size", Kind::property, "(self)", size},
    {"ndim", Kind::property, "(self)", ndim},
    {"__getitem__", Kind::method, "(self, obj)", getitem},
    {"__setitem__", Kind::method, "(self, obj, value)", on_plain_array<setitem, 2>},
    {"item", Kind::method, "(self)", item},
    {"_dispatch_unary_op", Kind::method, "(self, func)", dispatch_unary_op},
    {"_idispatch_unary_op", Kind::method, "(self, func)", idispatch_unary_op},
    {"_dispatch_binary_op", Kind::method, "(self, other, func)", dispatch_binary_op},
    {"_rdispatch_binary_op", Kind::method, "(self, other, func)", rdispatch_binary_op},
    {"_idispatch_binary_op", Kind::method, "(self, other, func)", idispatch_binary_op},
    {"__eq__", Kind::method, "(self, other)", on_plain_array<op_eq>},
    {"__ne__", Kind::method, "(self, other)", op_ne},
    {"__le__", Kind::method, "(self, other)", on_plain_array<op_le>},
    {"__ge__", Kind::method, "(self, other)", on_plain_array<op_ge>},
    {"__neg__", Kind::method, "(self)", op_neg},
    {"__add__", Kind::method, "(self, other)", on_plain_array<op_add>},
    {"__radd__", Kind::method, "(self, other)", on_plain_array<op_radd>},
    {"__iadd__", Kind::method, "(self, other)", on_plain_array<op_iadd>},
    {"__sub__", Kind::method, "(self, other)", on_plain_array<op_sub>},
    {"__rsub__", Kind::method, "(self, other)", on_plain_array<op_rsub>},
    {"__isub__", Kind::method, "(self, other)", on_plain_array<op_isub>},
    {"__mul__", Kind::method, "(self, other)", on_plain_array<op_mul>},
    {"__rmul__", Kind::method, "(self, other)", on_plain_array<op_rmul>},
    {"__imul__", Kind::method, "(self, other)", on_plain_array<op_imul>},
    {"__pow__", Kind::method, "(self, other)", on_plain_array<op_pow>},
    {"__rpow__", Kind::method, "(self, other)", on_plain_array<op_rpow>},
    {"__ipow__", Kind::method, "(self, other)", on_plain_array<op_ipow>},
    {"__truediv__", Kind::method, "(self, other)", on_plain_array<op_truediv>},
    {"__rtruediv__", Kind::method, "(self, other)", on_plain_array<op_rtruediv>},
    {"__itruediv__", Kind::method, "(self, other)", on_plain_array<op_itruediv>},
    {"_sum_terms", Kind::staticmethod, "(terms)", sum_terms},
    {"_multiply_term_sparse_right", Kind::staticmethod, "(left_tree, right)",
     multiply_term_sparse_right},
    {"_multiply_term_sparse_left", Kind::staticmethod, "(left, right_tree)",
     multiply_term_sparse_left},
    {"__matmul__", Kind::method, "(self, other)", on_plain_array<op_matmul>},
    {"__rmatmul__", Kind::method, "(self, other)", on_plain_array<op_rmatmul>},
    {"sum", Kind::method, AxisArguments::signature, sum, sum_doc},
};

}  // namespace

const std::span<const qx::Member> mnlexpr_members = members;

}  // namespace arrayform
