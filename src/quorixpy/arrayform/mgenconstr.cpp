// MGenConstr: a handle on an object array of the general constraints of one model. Its
// attribute methods refuse elements that are not in the model; it has no count and no
// prefetch.
#include "constrhandle.hpp"

namespace arrayform {
namespace {

using namespace constrhandle;

// The element array has the same attribute name, `constrarr`, as in MConstr, though its elements
// are GenConstr objects; the stacking rules for both classes rely on that name. The null count
// fields go together with the null `count_method` in the table and with an entry list that has no
// count, so adding a count means changing all of them.
constexpr HandleKind mgenconstr = {
    .name = &Names::MGenConstr,
    .element = &Names::GenConstr,
    .array = &Names::constrarr,
    .index = &Names::genconstrno,
    .count = nullptr,
    .count_attribute = nullptr,
    .fromlist_message = "MGenConstr.fromlist expects a list of GenConstrs, '",
    .typeenum = 5,
    .get_wrong_class = "'quorixpy.GenConstr' object has no attribute '",
    .set_wrong_class = "'quorixpy.MGenConstr' object has no attribute '",
    .checks_membership = true,
};

// Held by reference in the table, since a const object that is not constexpr cannot be copied in a
// constant expression; it must keep static storage.
const qx::DocSections tolist_doc = {
    .routine = "tolist()",
    .purpose =
        "Convert this matrix general constraint into a list of individual\n"
        "GenConstr objects.",
    .arguments = "None.",
    .returns = "List of GenConstr objects.",
    .example =
        "mgc = model.addGenConstrIndicator(z, True, A @ x <= b)\n"
        "genconstrlist = mgc.tolist()",
};

// The nesting of the lists decides the shape: four constraints in a flat list give shape (4,),
// while two lists of two give (2, 2).
const qx::DocSections fromlist_doc = {
    .routine = "fromlist(genconstrlist)",
    .purpose =
        "Convert a list of general constraints into an MGenConstr object.\n"
        "The shape is inferred from the contents of the list - a list of\n"
        "GenConstr objects produces a 1-D MGenConstr object, a list of lists\n"
        "of GenConstr objects produces a 2-D MGenConstr, etc.",
    .arguments =
        "genconstrlist (list of GenConstr): The general constraint objects\n"
        "      to populate the returned MGenConstr.",
    .returns = "MGenConstr object corresponding to the input general constraints.",
    .example =
        "gc0, gc1, gc2, gc3 = model.getGenConstrs()\n"
        "mgc_1d = MGenConstr.fromlist([gc0, gc1, gc2, gc3])  # 1-D MGenConstr\n"
        "mgc_2d = MGenConstr.fromlist([[gc0, gc1], [gc2, gc3]])  # 2-D MGenConstr",
};

// The sections are designated initializers, which C++ requires in the order of the fields'
// declaration. `notes` comes last and may be left out, as the texts for tolist and fromlist do.
const qx::DocSections getattr_doc = {
    .routine = "getAttr(attrname)",
    .purpose = "Request the values of a general constraint attribute.",
    .arguments = "attrname (string): The name of the requested attribute.",
    .returns = "NumPy ndarray of values.",
    .example =
        "mgc = model.addGenConstrIndicator(z, True, A @ x <= b)\n"
        "model.computeIIS()\n"
        "print(mgc.getAttr(\"IISGenConstr\"))",
    .notes = "For a list of all available attributes, see help(QRX.attr).",
};

// The scalar in the example is spread over the whole handle: with 3 general constraints, the 1 is
// set on 3 of them.
const qx::DocSections setattr_doc = {
    .routine = "setAttr(attrname, value)",
    .purpose = "Change the values of a general constraint attribute.",
    .arguments =
        "attrname (string): The name of the attribute.\n"
        "value (ndarray): NumPy ndarray of the new values, of a dtype that\n"
        "      should be compatible with the attribute type.  A scalar is\n"
        "      promoted to the appropriate shape.",
    .returns = "None.",
    .example =
        "mgc = model.addGenConstrIndicator(z, True, A @ x <= b)\n"
        "model.update()\n"
        "mgc.setAttr(\"IISGenConstrForce\", 1)",
    .notes =
        "Attribute changes are handled lazily: they become visible after\n"
        "the next Model.update() or Model.optimize().  For a list of all\n"
        "available attributes, see help(QRX.attr).",
};

// No count and no prefetch; its own order.
constexpr Entry entries[] = {
    Entry::init,     Entry::dir,     Entry::repr,   Entry::shape,    Entry::size,
    Entry::ndim,     Entry::item,    Entry::tolist, Entry::fromlist, Entry::typename_,
    Entry::typeenum, Entry::getitem, Entry::idxarr, Entry::get_attr, Entry::set_attr,
    Entry::getattr,  Entry::setattr,
};

// Takes the entry list above in place of the shared one that MConstr uses, and supplies an `item`
// text, which MConstr leaves at its default. Line breaks inside the short texts are followed by
// eight spaces, the indentation of a docstring within a method.
constexpr HandleTable table = {
    .entries = entries,
    .init_signature = "(self, constrarr)",
    .count_method = nullptr,
    .fromlist_signature = "(cls, genconstrlist)",
    .tolist = tolist_doc,
    .fromlist = fromlist_doc,
    .get_attr = getattr_doc,
    .set_attr = setattr_doc,
    .shape = "The shape of the matrix general constraint, as a tuple of ints ",
    .size =
        "The number of GenConstr objects encapsulated by this matrix general\n        constraint",
    .ndim = "The number of dimensions of this matrix general constraint",
    .item =
        "If this matrix general constraint contains exactly one GenConstr\n        object, return "
        "the object",
};

// The kind and the table are template arguments, so both must be constants at compile time; a
// value known only at run time cannot be put into either.
constexpr auto members = members_of<mgenconstr, table>();

}  // namespace

// A const at namespace scope is local to its file unless an earlier declaration makes it extern,
// so other files reach this name only through such a declaration. The span copies nothing and
// stays valid because `members` has static storage.
const std::span<const qx::Member> mgenconstr_members = members;

}  // namespace arrayform
