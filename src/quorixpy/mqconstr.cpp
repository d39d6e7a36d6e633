// MQConstr: a handle on an object array of the quadratic constraints of one model.
#include "constrhandle.hpp"

namespace arrayform {
namespace {

using namespace constrhandle;

constexpr HandleKind mqconstr = {
    .name = "MQConstr",
    .element = "QConstr",
    .array = "_qconstrarr",
    .index = "_qconstrno",
    .count = "_numqconstrs",
    .count_attribute = "NumQConstrs",
    .fromlist_message = "MQConstr.fromlist expects a list of QConstrs, '",
    .typeenum = 4,
    .get_wrong_class = "'quorixpy.MQConstr' object has no attribute '",
    .set_wrong_class = "'quorixpy.MQConstr' object has no attribute '",
    .checks_membership = false,
};

const char tolist_doc[] = R"(
        ROUTINE:
          tolist()

        PURPOSE:
          Convert this matrix quadratic constraint into a list of individual
          QConstr objects.

        ARGUMENTS:
          None.

        RETURN VALUE:
          List of QConstr objects.

        EXAMPLE:
          mqc = model.addConstr(x * y == 0)
          qconstrlist = mqc.tolist()
        )";

const char fromlist_doc[] = R"(
        ROUTINE:
          fromlist(qconstrlist)

        PURPOSE:
          Convert a list of quadratic constraints into an MQConstr object. The
          shape is inferred from the contents of the list - a list of QConstr
          objects produces a 1-D MQConstr object, a list of lists of QConstr
          objects produces a 2-D MQConstr, etc.

        ARGUMENTS:
          qconstrlist (list of QConstr): The quadratic constraint objects to
                populate the returned MQConstr.

        RETURN VALUE:
          MQConstr object corresponding to the input quadratic constraints.

        EXAMPLE:
          qconstrs = model.getQConstrs()
          mqc = MQConstr.fromlist(qconstrs)  # 1-D MQConstr
        )";

const char getattr_doc[] = R"(
        ROUTINE:
          getAttr(attrname)

        PURPOSE:
          Request the values of a quadratic constraint attribute.

        ARGUMENTS:
          attrname (string): The name of the requested attribute.

        RETURN VALUE:
          NumPy ndarray of values.

        EXAMPLE:
          mqc = model.addConstr(x * y <= 1)
          model.update()
          print(mqc.getAttr("QCRHS"))

        NOTES:
          For a list of all available attributes, see help(QRX.attr).
        )";

const char setattr_doc[] = R"(
        ROUTINE:
          setAttr(attrname, value)

        PURPOSE:
          Change the values of a quadratic constraint attribute.

        ARGUMENTS:
          attrname (string): The name of the attribute.
          value (ndarray): NumPy ndarray of the new values, of a dtype that
                should be compatible with the attribute type.  A scalar is
                broadcast to the appropriate shape.

        RETURN VALUE:
          None.

        EXAMPLE:
          mqc = model.addConstr(x * y <= 1)
          model.update()
          mqc.setAttr("QCRHS", 2.0)

        NOTES:
          Attribute changes are handled lazily: they become visible after
          the next Model.update() or Model.optimize().  For a list of all
          available attributes, see help(QRX.attr).
        )";

using qx::Kind;

const qx::Member members[] = {
    {"__init__", Kind::method, "(self, qconstrarr)", of<mqconstr, init>},
    {"__dir__", Kind::method, "(self)", of<mqconstr, dir>},
    {"__repr__", Kind::method, "(self)", of<mqconstr, repr>},
    {"__getitem__", Kind::method, "(self, obj)", of<mqconstr, getitem>},
    {"__getattr__", Kind::method, "(self, name)", of<mqconstr, route_getattr>},
    {"__setattr__", Kind::method, "(self, name, value)", of<mqconstr, route_setattr>},
    {"item", Kind::method, "(self)", of<mqconstr, item>},
    {"_idxarr", Kind::method, "(self)", of<mqconstr, idxarr>},
    {"_numqconstrs", Kind::method, "(self)", of<mqconstr, model_count>},
    {"tolist", Kind::method, "(self)", of<mqconstr, tolist>, tolist_doc},
    {"fromlist", Kind::classmethod, "(cls, qconstrlist)", of<mqconstr, fromlist>, fromlist_doc},
    {"getAttr", Kind::method, "(self, attrname)", of<mqconstr, get_attr>, getattr_doc},
    {"setAttr", Kind::method, "(self, attrname, value)", of<mqconstr, set_attr>, setattr_doc},
    {"prefetchAttr", Kind::method, "(self, attrname)", of<mqconstr, prefetch_attr>},
    {"shape", Kind::property, "(self)", of<mqconstr, shape>,
     "The shape of this matrix quadratic constraint, as a tuple of ints"},
    {"size", Kind::property, "(self)", of<mqconstr, size>,
     "The number of QConstr objects encapsulated by this matrix quadratic\n        constraint"},
    {"ndim", Kind::property, "(self)", of<mqconstr, ndim>,
     "The number of dimensions of this matrix quadratic constraint"},
    {"_typename", Kind::property, "(self)", of<mqconstr, typename_>},
    {"_typeenum", Kind::property, "(self)", of<mqconstr, typeenum>},
};

}  // namespace

const std::span<const qx::Member> mqconstr_members = members;

}  // namespace arrayform
