// MConstr, a handle on an object array of the linear constraints of one model.
#include "constrhandle.hpp"

namespace arrayform {
namespace {

using namespace constrhandle;

// Each `&Names::...` value is a pointer to member, a compile-time constant that yields a Python
// name only when applied to a Names object; this lets the whole description go to members_of below
// as a template argument. The three message texts stop right after an opening quote, so whatever
// builds the error has to add the rest and the closing quote.
constexpr HandleKind mconstr = {
    .name = &Names::MConstr,
    .element = &Names::Constr,
    .array = &Names::constrarr,
    .index = &Names::rowno,
    .count = &Names::numrows,
    .count_attribute = "NumConstrs",
    .fromlist_message = "MConstr.fromlist expects a list of Constrs, '",
    .typeenum = 2,
    .get_wrong_class = "'quorixpy.Constr' object has no attribute '",
    .set_wrong_class = "'quorixpy.Constr' object has no attribute '",
    .checks_membership = false,
};

// The constexpr table below can only refer to this object, not copy it: a const object that is not
// constexpr has an address usable in a constant expression, but its contents are not. It therefore
// has to stay at namespace scope, with static storage.
const qx::DocSections tolist_doc = {
    .routine = "tolist()",
    .purpose =
        "Convert this matrix constraint into a list of individual Constr\n"
        "objects.",
    .arguments = "None.",
    .returns = "List of Constr objects.",
    .example =
        "mc = model.addConstr(A @ x <= b)\n"
        "constrlist = mc.tolist()",
};

// Adjacent literals are glued together without a separator, so each inner line carries its own
// newline and the last one has none.
const qx::DocSections fromlist_doc = {
    .routine = "fromlist(constrlist)",
    .purpose =
        "Convert a list of constraints into an MConstr object. The shape is\n"
        "inferred from the contents of the list - a list of Constr objects\n"
        "produces a 1-D MConstr object, a list of lists of Constr objects\n"
        "produces a 2-D MConstr, etc.",
    .arguments =
        "constrlist (list of Constr): The constraint objects to populate the\n"
        "      returned MConstr.",
    .returns = "MConstr object corresponding to the input constraints.",
    .example =
        "constrs = model.getConstrs()\n"
        "mc = MConstr.fromlist(constrs)  # 1-D MConstr",
};

const qx::DocSections getattr_doc = {
    .routine = "getAttr(attrname)",
    .purpose = "Request the values of a constraint attribute.",
    .arguments = "attrname (string): The name of the requested attribute.",
    .returns = "NumPy ndarray of values.",
    .example =
        "mc = model.addConstr(A @ x <= b)\n"
        "model.update()\n"
        "print(mc.getAttr(\"RHS\"))",
    .notes = "For a list of all available attributes, see help(QRX.attr).",
};

// A scalar reaches each constraint: for an `A` with 3 rows, the 1.0 in the example becomes the new
// RHS of 3 constraints.
const qx::DocSections setattr_doc = {
    .routine = "setAttr(attrname, value)",
    .purpose = "Change the values of a constraint attribute.",
    .arguments =
        "attrname (string): The name of the attribute.\n"
        "value (ndarray): NumPy ndarray of the new values, of a dtype that\n"
        "      should be compatible with the attribute type.  A scalar is\n"
        "      promoted to the appropriate shape.",
    .returns = "None.",
    .example =
        "mc = model.addConstr(A @ x <= b)\n"
        "model.update()\n"
        "mc.setAttr(\"RHS\", 1.0)",
    .notes =
        "Attribute changes are handled lazily: they become visible after\n"
        "the next Model.update() or Model.optimize().  For a list of all\n"
        "available attributes, see help(QRX.attr).",
};

// `count_method` belongs with the `count` and `count_attribute` fields of mconstr: a kind without
// a count, as MGenConstr is, leaves all three null.
constexpr HandleTable table = {
    .entries = counted_handle_entries,
    .init_signature = "(self, constrarr)",
    .count_method = "_numrows",
    .fromlist_signature = "(cls, constrlist)",
    .tolist = tolist_doc,
    .fromlist = fromlist_doc,
    .get_attr = getattr_doc,
    .set_attr = setattr_doc,
    .shape = "The shape of the matrix constraint, as a tuple of ints",
    .size = "The number of Constr objects encapsulated by this matrix\n        constraint",
    .ndim = "The number of dimensions of this matrix constraint",
};

// Being constexpr, the members are complete before any run-time initialization starts, so code
// that runs at load cannot meet a half-built list.
constexpr auto members = members_of<mconstr, table>();

}  // namespace

// The span owns nothing and points into `members`, which lives as long as the program.
const std::span<const qx::Member> mconstr_members = members;

}  // namespace arrayform
