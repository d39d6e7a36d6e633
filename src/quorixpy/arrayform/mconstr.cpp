// MConstr, a handle on an object array of the linear constraints of one model.
#include "constrhandle.hpp"

namespace arrayform {
namespace {

using namespace constrhandle;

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

using qx::Kind;

const qx::Member members[] = {
    {"__init__", Kind::method, "(self, constrarr)", of<mconstr, init>},
    {"__dir__", Kind::method, "(self)", of<mconstr, dir>},
    {"__repr__", Kind::method, "(self)", of<mconstr, repr>},
    {"__getitem__", Kind::method, "(self, obj)", of<mconstr, getitem>},
    {"__getattr__", Kind::method, "(self, name)", of<mconstr, route_getattr>},
    {"__setattr__", Kind::method, "(self, name, value)", routed_setattr},
    {"item", Kind::method, "(self)", of<mconstr, item>},
    {"_idxarr", Kind::method, "(self)", of<mconstr, idxarr>},
    {"_numrows", Kind::method, "(self)", of<mconstr, model_count>},
    {"tolist", Kind::method, "(self)", of<mconstr, tolist>, tolist_doc},
    {"fromlist", Kind::classmethod, "(cls, constrlist)", of<mconstr, fromlist>, fromlist_doc},
    {"getAttr", Kind::method, "(self, attrname)", of<mconstr, get_attr>, getattr_doc},
    {"setAttr", Kind::method, "(self, attrname, value)", of<mconstr, set_attr>, setattr_doc},
    {"prefetchAttr", Kind::method, "(self, attrname)", of<mconstr, prefetch_attr>},
    {"shape", Kind::property, "(self)", of<mconstr, shape>,
     "The shape of the matrix constraint, as a tuple of ints"},
    {"size", Kind::property, "(self)", of<mconstr, size>,
     "The number of Constr objects encapsulated by this matrix\n        constraint"},
    {"ndim", Kind::property, "(self)", of<mconstr, ndim>,
     "The number of dimensions of this matrix constraint"},
    {"_typename", Kind::property, "(self)", of<mconstr, typename_>},
    {"_typeenum", Kind::property, "(self)", of<mconstr, typeenum>},
};

}  // namespace

const std::span<const qx::Member> mconstr_members = members;

}  // namespace arrayform
