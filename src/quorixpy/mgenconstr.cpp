// MGenConstr: a handle on an object array of the general constraints of one model. Its
// attribute methods refuse elements that are not in the model; it has no count and no
// prefetch.
#include "constrhandle.hpp"

namespace arrayform {
namespace {

using namespace constrhandle;

// Describes this class to the handle code shared through constrhandle.hpp: the members table
// passes it as a template argument to each function, so it must be a compile-time constant. The
// initializers must follow the order in which HandleKind declares its fields. The two count fields
// are null together, as this handle has no count. Three messages stop at an opening quote because
// the text that completes them is known only at run time. A failed read names the element class
// GenConstr, a failed write the handle class MGenConstr.
constexpr HandleKind mgenconstr = {
    .name = "MGenConstr",
    .element = "GenConstr",
    .array = "_constrarr",
    .index = "_genconstrno",
    .count = nullptr,
    .count_attribute = nullptr,
    .fromlist_message = "MGenConstr.fromlist expects a list of GenConstrs, '",
    .typeenum = 5,
    .get_wrong_class = "'quorixpy.GenConstr' object has no attribute '",
    .set_wrong_class = "'quorixpy.MGenConstr' object has no attribute '",
    .checks_membership = true,
};

// A raw string keeps its line breaks and indentation, so the text reaches Python as laid out here,
// including the leading newline.
const char tolist_doc[] = R"(
        ROUTINE:
          tolist()

        PURPOSE:
          Convert this matrix general constraint into a list of individual
          GenConstr objects.

        ARGUMENTS:
          None.

        RETURN VALUE:
          List of GenConstr objects.

        EXAMPLE:
          mgc = model.addGenConstrIndicator(z, True, A @ x <= b)
          genconstrlist = mgc.tolist()
        )";

// The nesting of the list decides the shape: the same four constraints give shape (4,) as a flat
// list and (2, 2) as two lists of two.
const char fromlist_doc[] = R"(
        ROUTINE:
          fromlist(genconstrlist)

        PURPOSE:
          Convert a list of general constraints into an MGenConstr object.
          The shape is inferred from the contents of the list - a list of
          GenConstr objects produces a 1-D MGenConstr object, a list of lists
          of GenConstr objects produces a 2-D MGenConstr, etc.

        ARGUMENTS:
          genconstrlist (list of GenConstr): The general constraint objects
                to populate the returned MGenConstr.

        RETURN VALUE:
          MGenConstr object corresponding to the input general constraints.

        EXAMPLE:
          gc0, gc1, gc2, gc3 = model.getGenConstrs()
          mgc_1d = MGenConstr.fromlist([gc0, gc1, gc2, gc3])  # 1-D MGenConstr
          mgc_2d = MGenConstr.fromlist([[gc0, gc1], [gc2, gc3]])  # 2-D MGenConstr
        )";

// The literal ends at the first closing parenthesis followed directly by a double quote. The print
// example is fine, since its quote comes before the parentheses; an example that puts them the
// other way round would need a raw string delimiter.
const char getattr_doc[] = R"(
        ROUTINE:
          getAttr(attrname)

        PURPOSE:
          Request the values of a general constraint attribute.

        ARGUMENTS:
          attrname (string): The name of the requested attribute.

        RETURN VALUE:
          NumPy ndarray of values.

        EXAMPLE:
          mgc = model.addGenConstrIndicator(z, True, A @ x <= b)
          model.computeIIS()
          print(mgc.getAttr("IISGenConstr"))

        NOTES:
          For a list of all available attributes, see help(QRX.attr).
        )";

// The example calls update() before setAttr because this handle checks membership and refuses
// constraints that are not in the model.
const char setattr_doc[] = R"(
        ROUTINE:
          setAttr(attrname, value)

        PURPOSE:
          Change the values of a general constraint attribute.

        ARGUMENTS:
          attrname (string): The name of the attribute.
          value (ndarray): NumPy ndarray of the new values, of a dtype that
                should be compatible with the attribute type.  A scalar is
                promoted to the appropriate shape.

        RETURN VALUE:
          None.

        EXAMPLE:
          mgc = model.addGenConstrIndicator(z, True, A @ x <= b)
          model.update()
          mgc.setAttr("IISGenConstrForce", 1)

        NOTES:
          Attribute changes are handled lazily: they become visible after
          the next Model.update() or Model.optimize().  For a list of all
          available attributes, see help(QRX.attr).
        )";

using qx::Kind;

// Each row gives the Python name, kind, signature, function and, where there is one, the
// docstring; of<mgenconstr, ...> binds a shared function to this class's descriptor. Python calls
// __getattr__ only after normal lookup has failed, so the properties and methods above it win over
// solver attributes of the same name. It calls __setattr__ for every assignment, including those
// to the handle's own fields.
const qx::Member members[] = {
    {"__init__", Kind::method, "(self, constrarr)", of<mgenconstr, init>},
    {"__dir__", Kind::method, "(self)", of<mgenconstr, dir>},
    {"__repr__", Kind::method, "(self)", of<mgenconstr, repr>},
    {"shape", Kind::property, "(self)", of<mgenconstr, shape>,
     "The shape of the matrix general constraint, as a tuple of ints "},
    {"size", Kind::property, "(self)", of<mgenconstr, size>,
     "The number of GenConstr objects encapsulated by this matrix general\n        constraint"},
    {"ndim", Kind::property, "(self)", of<mgenconstr, ndim>,
     "The number of dimensions of this matrix general constraint"},
    {"item", Kind::method, "(self)", of<mgenconstr, item>,
     "If this matrix general constraint contains exactly one GenConstr\n        object, return "
     "the object"},
    {"tolist", Kind::method, "(self)", of<mgenconstr, tolist>, tolist_doc},
    {"fromlist", Kind::classmethod, "(cls, genconstrlist)", of<mgenconstr, fromlist>,
     fromlist_doc},
    {"_typename", Kind::property, "(self)", of<mgenconstr, typename_>},
    {"_typeenum", Kind::property, "(self)", of<mgenconstr, typeenum>},
    {"__getitem__", Kind::method, "(self, obj)", of<mgenconstr, getitem>},
    {"_idxarr", Kind::method, "(self)", of<mgenconstr, idxarr>},
    {"getAttr", Kind::method, "(self, attrname)", of<mgenconstr, get_attr>, getattr_doc},
    {"setAttr", Kind::method, "(self, attrname, value)", of<mgenconstr, set_attr>, setattr_doc},
    {"__getattr__", Kind::method, "(self, name)", of<mgenconstr, route_getattr>},
    {"__setattr__", Kind::method, "(self, name, value)", of<mgenconstr, route_setattr>},
};

}  // namespace

// The table is local to this file, and this span is how other files reach it. It views the array
// without copying and takes its length from it, so a new row needs no other change. A const at
// namespace scope stays local unless an extern declaration comes first, so one must be visible
// here.
const std::span<const qx::Member> mgenconstr_members = members;

}  // namespace arrayform
