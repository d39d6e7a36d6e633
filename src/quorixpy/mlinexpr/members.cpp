// MLinExpr: the member table, in the order of the class namespace, and the docstrings.
#include "mlinexpr.hpp"

namespace arrayform {
namespace {

using namespace mlinexpr;
using qx::Kind;

const qx::DocSections zeros_doc = {
    .routine = "zeros(shape)",
    .purpose = "Construct an all-zero MLinExpr object of given shape.",
    .arguments = "shape: (int, or tuple of ints):  The requested shape.",
    .returns = "An MLinExpr object, filled with zeros.",
    .example = "mle = qx.MLinExpr.zeros(3)\nx = model.addMVar(3)\nmle += 2 * x",
};

const qx::Member members[] = {
    {"__init__", Kind::method, "(self, wraponly=None, matmulparts=None, b=None)", init},
    {"_is_compact", Kind::property, "(self)", is_compact_member},
    {"_allows_compact", Kind::staticmethod, "(shape)", allows_compact_member},
    {"zeros", Kind::classmethod, "(cls, shape)", zeros, zeros_doc},
    {"_zeros_full", Kind::classmethod, "(cls, shape)", zeros_full},
    {"_concat_matmulparts", Kind::method, "(self)", concat_matmulparts},
    {"_extract_Axb", Kind::method, "(self)", extract_Axb},
    {"_convert_to_full", Kind::method, "(self)", convert_to_full},
    {"_to_full", Kind::method, "(self)", to_full},
    {"_from_compact_affine_expr", Kind::classmethod,
     "(cls, x_left=None, A=None, x_right=None, b=None)", from_compact_affine_expr},
    {"_add_matmul_part", Kind::method, "(self, A, x)", add_matmul_part},
    {"_from_matmul_right", Kind::classmethod, "(cls, A, x)", from_matmul_right},
    {"_from_matmul_left", Kind::classmethod, "(cls, x, A)", from_matmul_left},
    {"_from_matmul_right_ndarray", Kind::classmethod, "(cls, A, x)", from_matmul_right_ndarray},
    {"_from_matmul_right_spmatrix", Kind::classmethod, "(cls, A, x)", from_matmul_right_spmatrix},
    {"_from_matmul_left_ndarray", Kind::classmethod, "(cls, x, A)", from_matmul_left_ndarray},
    {"_from_matmul_left_spmatrix", Kind::classmethod, "(cls, x, A)", from_matmul_left_spmatrix},
    {"_from_mvar", Kind::classmethod, "(cls, fromobj, force_full=False)", from_mvar},
    {"_from_mvar_compact", Kind::classmethod, "(cls, x)", from_mvar_compact},
    {"_from_mvar_full", Kind::classmethod, "(cls, fromobj)", from_mvar_full},
    {"_from_var", Kind::classmethod, "(cls, fromobj)", from_var},
    {"_from_linexpr", Kind::classmethod, "(cls, fromobj)", from_linexpr},
    {"_from_linexprs", Kind::classmethod, "(cls, les)", from_linexprs},
    {"ndim", Kind::property, "(self)", ndim, "The number of dimensions of this expression"},
    {"shape", Kind::property, "(self)", shape, "The shape of the expression, as a tuple of ints"},
    {"size", Kind::property, "(self)", size, "The number of elements in this expression"},
    {"_leading_adim", Kind::property, "(self)", leading_adim},
    {"__imul__", Kind::method, "(self, other)", imul},
    {"_imul_compact_scalar", Kind::method, "(self, value)", imul_compact_scalar},
    {"_imul_compact_ndarray", Kind::method, "(self, arr)", imul_compact_ndarray},
    {"_imul_compact_spmatrix", Kind::method, "(self, spmat)", imul_compact_spmatrix},
    {"_imul_full_spmatrix", Kind::method, "(self, spmat)", imul_full_spmatrix},
    {"_imul_scalar", Kind::method, "(self, other)", imul_scalar},
    {"_imul_ndarray", Kind::method, "(self, other)", imul_ndarray},
    {"__mul__", Kind::method, "(self, other)", mul},
    {"_mul_compact_ndarray", Kind::method, "(self, other)", mul_compact_ndarray},
    {"_mul_ndarray_numpy", Kind::method, "(self, other)", mul_ndarray_numpy},
    {"__rmul__", Kind::method, "(self, other)", rmul},
    {"_split_lin_quad", Kind::staticmethod, "(mixarr)", split_lin_quad},
    {"__matmul__", Kind::method, "(self, other)", matmul},
    {"_matmul_compact_spmatrix_or_ndarray", Kind::method, "(self, spmat)",
     matmul_compact_spmatrix_or_ndarray},
    {"_matmul_full_spmatrix_or_ndarray", Kind::method, "(self, other)",
     matmul_full_spmatrix_or_ndarray},
    {"__rmatmul__", Kind::method, "(self, other)", rmatmul},
    {"_rmatmul_compact_spmatrix_or_ndarray", Kind::method, "(self, spmat)",
     rmatmul_compact_spmatrix_or_ndarray},
    {"_rmatmul_full_spmatrix_or_ndarray", Kind::method, "(self, other)",
     rmatmul_full_spmatrix_or_ndarray},
};

}  // namespace

const std::span<const qx::Member> mlinexpr_members = members;

}  // namespace arrayform
