// MQConstr: a handle on an object array of the quadratic constraints of one model.
#include "constrhandle.hpp"

namespace arrayform {
namespace {

using namespace constrhandle;

// Supplies the data that turns shared constraint-handle code into the MQConstr type; no behaviour
// is written here. This descriptor says which names, attribute and message texts the shared code
// works with, and the table further down adds signatures and help texts. Both go to `members_of`
// as template arguments, so they must stay constant expressions. Pointers to members of `Names`
// meet that, since they pick a field without reading it. The message texts that end in an open
// quote are only beginnings, so that quote must stay.
constexpr HandleKind mqconstr = {
    .name = &Names::MQConstr,
    .element = &Names::QConstr,
    .array = &Names::qconstrarr,
    .index = &Names::qconstrno,
    .count = &Names::numqconstrs,
    .count_attribute = "NumQConstrs",
    .fromlist_message = "MQConstr.fromlist expects a list of QConstrs, '",
    .typeenum = 4,
    .get_wrong_class = "'quorixpy.MQConstr' object has no attribute '",
    .set_wrong_class = "'quorixpy.MQConstr' object has no attribute '",
    .checks_membership = false,
};

// Adjacent literals are joined with nothing between them, so each line break has to be written as
// \n. Sections left out, such as `notes` here, keep their default.
const qx::DocSections tolist_doc = {
    .routine = "tolist()",
    .purpose =
        "Convert this matrix quadratic constraint into a list of individual\n"
        "QConstr objects.",
    .arguments = "None.",
    .returns = "List of QConstr objects.",
    .example =
        "mqc = model.addConstr(x * y == 0)\n"
        "qconstrlist = mqc.tolist()",
};

// The parameter name is repeated in `fromlist_signature` in the table below; change both together.
const qx::DocSections fromlist_doc = {
    .routine = "fromlist(qconstrlist)",
    .purpose =
        "Convert a list of quadratic constraints into an MQConstr object. The\n"
        "shape is inferred from the contents of the list - a list of QConstr\n"
        "objects produces a 1-D MQConstr object, a list of lists of QConstr\n"
        "objects produces a 2-D MQConstr, etc.",
    .arguments =
        "qconstrlist (list of QConstr): The quadratic constraint objects to\n"
        "      populate the returned MQConstr.",
    .returns = "MQConstr object corresponding to the input quadratic constraints.",
    .example =
        "qconstrs = model.getQConstrs()\n"
        "mqc = MQConstr.fromlist(qconstrs)  # 1-D MQConstr",
};

const qx::DocSections getattr_doc = {
    .routine = "getAttr(attrname)",
    .purpose = "Request the values of a quadratic constraint attribute.",
    .arguments = "attrname (string): The name of the requested attribute.",
    .returns = "NumPy ndarray of values.",
    .example =
        "mqc = model.addConstr(x * y <= 1)\n"
        "model.update()\n"
        "print(mqc.getAttr(\"QCRHS\"))",
    .notes = "For a list of all available attributes, see help(QRX.attr).",
};

// In the example the right-hand side goes from 1 to 2.0, but by the rule in the notes a read
// straight after `setAttr` would still give 1.
const qx::DocSections setattr_doc = {
    .routine = "setAttr(attrname, value)",
    .purpose = "Change the values of a quadratic constraint attribute.",
    .arguments =
        "attrname (string): The name of the attribute.\n"
        "value (ndarray): NumPy ndarray of the new values, of a dtype that\n"
        "      should be compatible with the attribute type.  A scalar is\n"
        "      broadcast to the appropriate shape.",
    .returns = "None.",
    .example =
        "mqc = model.addConstr(x * y <= 1)\n"
        "model.update()\n"
        "mqc.setAttr(\"QCRHS\", 2.0)",
    .notes =
        "Attribute changes are handled lazily: they become visible after\n"
        "the next Model.update() or Model.optimize().  For a list of all\n"
        "available attributes, see help(QRX.attr).",
};

// The help texts above are const but not constexpr, so this constant can only refer to them, not
// copy their contents; they need static storage, which namespace scope gives them.
constexpr HandleTable table = {
    .entries = counted_handle_entries,
    .init_signature = "(self, qconstrarr)",
    .count_method = "_numqconstrs",
    .fromlist_signature = "(cls, qconstrlist)",
    .tolist = tolist_doc,
    .fromlist = fromlist_doc,
    .get_attr = getattr_doc,
    .set_attr = setattr_doc,
    .shape = "The shape of this matrix quadratic constraint, as a tuple of ints",
    .size =
        "The number of QConstr objects encapsulated by this matrix quadratic\n        constraint",
    .ndim = "The number of dimensions of this matrix quadratic constraint",
};

constexpr auto members = members_of<mqconstr, table>();

}  // namespace

// The span owns nothing: it views `members`, which lives as long as the program. A const at
// namespace scope is local to its file unless an earlier declaration makes it extern.
const std::span<const qx::Member> mqconstr_members = members;

}  // namespace arrayform
