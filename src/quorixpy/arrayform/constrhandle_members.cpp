// The member tables of MConstr, MQConstr and MGenConstr: one table over the kind of handle,
// and what each class says in its own words (its kind, its parameter names, its docstrings
// and the members it has, in order).
#include "constrhandle.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace arrayform {
namespace {

using namespace constrhandle;

// The members a handle class may have, in the order of `every_member`.
enum class Entry : std::uint8_t {
    // The value of an entry is its row in every_member: init is 0, count is 8, typeenum is 18.
    // Nothing checks that the two orders agree, so a new entry must go at the same place in both;
    // otherwise the members after it silently get each other's names and workers.
    init,
    dir,
    repr,
    getitem,
    // The row of __getattr__, which passes names without a leading underscore on to getAttr;
    // get_attr below is the row of getAttr itself.
    getattr,
    // The one row whose worker, routed_setattr, is not instantiated for the kind of handle.
    setattr,
    // The worker calls the array's own item method, and NumPy raises ValueError there unless the
    // array holds exactly one element.
    item,
    idxarr,
    // The one row whose member name comes from the table. A kind without a count has a null name
    // in this row, so its entry list must leave the row out.
    count,
    tolist,
    fromlist,
    get_attr,
    set_attr,
    prefetch_attr,
    shape,
    size,
    ndim,
    // The trailing underscore is needed because typename is a C++ keyword.
    typename_,
    typeenum,
};

// The members of MConstr and MQConstr, in the order of their namespaces.
constexpr Entry counted_handle_entries[] = {
    Entry::init,     Entry::dir,      Entry::repr,      Entry::getitem,       Entry::getattr,
    Entry::setattr,  Entry::item,     Entry::idxarr,    Entry::count,         Entry::tolist,
    Entry::fromlist, Entry::get_attr, Entry::set_attr,  Entry::prefetch_attr, Entry::shape,
    Entry::size,     Entry::ndim,     Entry::typename_, Entry::typeenum,
};

// What a class's member table says in its own words.
struct HandleTable {
    // A view that owns nothing: the array behind it needs static storage. Its size is also the
    // length of the array members_of returns, so it has to be known at compile time.
    std::span<const Entry> entries;  // the members it has, in the order of its namespace
    // Workers take their arguments by position, and init reads the array from a[1], so the array
    // must stay the second parameter whatever its name.
    const char* init_signature;      // the constructor's, naming its array parameter
    // Null goes together with a null HandleKind::count and an entry list without Entry::count.
    // Where there is a count, repr looks the method up on the handle through HandleKind::count, so
    // both must lead to the same method.
    const char* count_method;        // the name of the count method, if it has one
    // Starts with cls because the row is a classmethod: the worker calls a[0] with the finished
    // array to make the handle.
    const char* fromlist_signature;  // fromlist's, naming its list parameter
    // Given either as a DocSections object or as a plain string. The tables are constexpr while
    // the sections are only const, so a table can refer to a section object but cannot read its
    // fields during compilation.
    qx::Doc tolist, fromlist, get_attr, set_attr, shape, size, ndim;
    qx::Doc item = {};  // none unless given
};

// Every member a handle class may have, one row per Entry, in its order.
template <const HandleKind& handle, const HandleTable& table>
constexpr qx::Member every_member[] = {
    {"__init__", qx::Kind::method, table.init_signature, of<handle, init>},
    {"__dir__", qx::Kind::method, "(self)", of<handle, dir>},
    {"__repr__", qx::Kind::method, "(self)", of<handle, repr>},
    {"__getitem__", qx::Kind::method, "(self, obj)", of<handle, getitem>},
    {"__getattr__", qx::Kind::method, "(self, name)", of<handle, route_getattr>},
    {"__setattr__", qx::Kind::method, "(self, name, value)", routed_setattr},
    {"item", qx::Kind::method, "(self)", of<handle, item>, table.item},
    {"_idxarr", qx::Kind::method, "(self)", of<handle, idxarr>},
    {table.count_method, qx::Kind::method, "(self)", of<handle, model_count>},
    {"tolist", qx::Kind::method, "(self)", of<handle, tolist>, table.tolist},
    {"fromlist", qx::Kind::classmethod, table.fromlist_signature, of<handle, fromlist>,
     table.fromlist},
    {"getAttr", qx::Kind::method, "(self, attrname)", of<handle, get_attr>, table.get_attr},
    {"setAttr", qx::Kind::method, "(self, attrname, value)", of<handle, set_attr>, table.set_attr},
    {"prefetchAttr", qx::Kind::method, "(self, attrname)", of<handle, prefetch_attr>},
    {"shape", qx::Kind::property, "(self)", of<handle, shape>, table.shape},
    {"size", qx::Kind::property, "(self)", of<handle, size>, table.size},
    {"ndim", qx::Kind::property, "(self)", of<handle, ndim>, table.ndim},
    {"_typename", qx::Kind::property, "(self)", of<handle, typename_>},
    {"_typeenum", qx::Kind::property, "(self)", of<handle, typeenum>},
};

// The member table of one class: the members its table lists, in that order.
template <const HandleKind& handle, const HandleTable& table>
constexpr std::array<qx::Member, table.entries.size()> members_of() {
    // Left without values here, which a constexpr function allows as long as no element is read
    // before it is written. The transform writes exactly entries.size() elements, so none stays
    // unset.
    std::array<qx::Member, table.entries.size()> members;
    // Picks rows by entry value and keeps the order of the list. For MGenConstr, entries[3] is
    // Entry::shape, whose value is 14, so members[3] becomes row 14, the shape property.
    std::ranges::transform(table.entries, members.begin(), [](Entry entry) {
        // A scoped enum does not convert to an index by itself, hence the cast. The results
        // initialize constexpr variables, so an entry beyond the last row stops the build, whereas
        // a row in the wrong place does not.
        return every_member<handle, table>[static_cast<std::size_t>(entry)];
    });
    return members;
}

// MConstr: a handle on an object array of the linear constraints of one model.
namespace linear {

// The message texts end in an open quote because the worker adds the name or element and the
// closing quote. attribute_of compares typeenum with the object class the library reports for an
// attribute, and a difference raises the wrong-class text. Without the membership check, getAttr
// and setAttr do not test the element indexes for -1 or lower beforehand.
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

// Designated initializers must follow the order in which DocSections declares its fields; a field
// left out, such as notes here, keeps its default. The worker returns what the array's own tolist
// gives, so a 2 by 3 handle yields two lists of three.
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

// The worker tests the elements in row-major order and raises ValueError at the first that is no
// Constr: a list of a Constr and 5 ends in "MConstr.fromlist expects a list of Constrs, '5' is not
// valid input".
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

// Documents getAttr, not __getattr__. The result has the shape of the handle. An empty handle
// without a model gives an empty array before the attribute name is looked up.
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

// A number is converted to float and repeated, so 1.0 on a handle of six elements gives six
// values. An array must have the handle's shape unless its size is 1; any other iterable needs one
// item, or a 1-D handle of equal length.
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

// Evaluated at compile time into an array of 19 rows with static storage, which the exported span
// relies on. The kind and the table are reference template arguments, so this class gets its own
// instantiation of each worker that takes a kind.
constexpr auto members = members_of<mconstr, table>();

}  // namespace linear

// MQConstr: a handle on an object array of the quadratic constraints of one model.
namespace quadratic {

// The wrong-class texts are used as written and are not derived from name or element: here they
// name the matrix class, in mconstr the element class. Renaming a class therefore means changing
// them too.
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

// An empty list passes, as there is no element to refuse. The handle made from it has None for its
// model, so getAttr on it returns an empty array and setAttr returns without doing anything.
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

// The worker refuses an attribute that cannot be set before it looks at the value, and shapes the
// value before it collects the element indexes. A wrong shape is thus reported before anything is
// written.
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

// The property texts are plain strings rather than sections, so a second line, as in size, carries
// its own break and indent.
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

// Built from the same entry list as the linear table, so rows match by position: members[8] is
// _numqconstrs here and _numrows there.
constexpr auto members = members_of<mqconstr, table>();

}  // namespace quadratic

// MGenConstr: a handle on an object array of the general constraints of one model. Its
// attribute methods refuse elements that are not in the model; it has no count and no
// prefetch.
namespace general {

// With a null count, repr skips the comparison with the model's count, and only an index of -1
// marks the handle as awaiting an update. The membership check tests for -1 first and then for
// anything lower, so indexes 3, -2, -1 report the element not yet added, not the removed one.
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

// The attribute is looked up before the elements are checked, so an attribute of another object
// class is reported even when some elements are not in the model.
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

// The membership check runs while the arguments of the write are prepared, so one element outside
// the model stops the call before any value is written.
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

// Leaving out the count takes three matching settings: the entry list, this null name and the null
// count in mgenconstr. It is the only table that sets item, so the other two classes have that
// member without a docstring.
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

// Holds 17 rows, the 19 of every_member less count and prefetchAttr; the count row with its null
// name is never copied.
constexpr auto members = members_of<mgenconstr, table>();

}  // namespace general

}  // namespace

// A const at namespace scope has internal linkage unless an earlier declaration says extern, so
// the header declaring these spans must stay included. They own nothing and point into the static
// arrays above; their type hides the length, which lets tables of 19 and 17 rows share it.
const std::span<const qx::Member> mconstr_members = linear::members;
const std::span<const qx::Member> mqconstr_members = quadratic::members;
const std::span<const qx::Member> mgenconstr_members = general::members;

}  // namespace arrayform
