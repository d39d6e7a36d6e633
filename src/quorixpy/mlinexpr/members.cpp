// MLinExpr: the member table, in the order of the class namespace, and the docstrings.
#include "mlinexpr.hpp"

namespace arrayform {
namespace {

using namespace mlinexpr;
using qx::Kind;

// The sectioned docstring of `zeros`, attached through the last field of its row below. `ndim`,
// `shape` and `size` carry a single sentence there instead, and the remaining rows have no
// docstring. Designated initializers must keep the order in which the struct declares its fields.
const qx::DocSections zeros_doc = {
    .routine = "zeros(shape)",
    .purpose = "Construct an all-zero MLinExpr object of given shape.",
    .arguments = "shape: (int, or tuple of ints):  The requested shape.",
    .returns = "An MLinExpr object, filled with zeros.",
    .example = "mle = qx.MLinExpr.zeros(3)\nx = model.addMVar(3)\nmle += 2 * x",
};

// Each row ties a Python name to its kind, its signature text and the function that implements it.
// The handlers take their operands by position from Args, so a signature and its handler have to
// agree on the order: the `_from_matmul_right` family lists A before x, the `_from_matmul_left`
// family x before A. Some handlers carry a suffix, as in `is_compact_member`, because the plain
// name already belongs to a C++ helper that returns bool.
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
};

}  // namespace

// The array is local to this file, and the span is how it is reached from elsewhere. It takes its
// length from the array, so a new row needs no count updated, and it stays valid because the array
// has static storage. A const object at namespace scope is visible to other files only if a
// declaration with extern precedes it.
const std::span<const qx::Member> mlinexpr_members = members;

}  // namespace arrayform
