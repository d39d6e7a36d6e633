// The attribute catalogue: every attribute with its type, object class, settable flag and the
// value a new model or element starts with.
#include "internal.hpp"

#include <algorithm>
#include <cstdlib>

namespace qrx {
namespace {

constexpr int kChar = QRX_ATTRTYPE_CHAR;
constexpr int kInt = QRX_ATTRTYPE_INT;
constexpr int kDouble = QRX_ATTRTYPE_DOUBLE;
constexpr int kString = QRX_ATTRTYPE_STRING;

constexpr int kModel = QRX_ATTRCLASS_MODEL;
constexpr int kVar = QRX_ATTRCLASS_VAR;
constexpr int kConstr = QRX_ATTRCLASS_CONSTR;
constexpr int kQConstr = QRX_ATTRCLASS_QCONSTR;
constexpr int kGenConstr = QRX_ATTRCLASS_GENCONSTR;

constexpr const char* senses = "<>=";
constexpr const char* vtypes = "CBISN";

// Rows waiting for the update also sit in m.rows, behind the committed ones, so the loop stops at
// committed(). With rows of 2, 1 and 4 terms of which two are committed, the result is 3.
int count_nonzeros(const QRXmodel& m) {
    size_t n = 0;
    for (int i = 0; i < m.constrs.committed(); ++i) n += m.rows[i].size();
    return static_cast<int>(n);
}

// An entry gives id, name, type, object class, settable flag and starting value, then optionally
// the accepted characters and a function that works the value out from the model. Unset{} marks an
// attribute that starts without a value. A new entry must stand at the place its AttrId gives it.
std::vector<Attribute> make_builtins() {
    std::vector<Attribute> list = {
        {NumVars, "NumVars", kInt, kModel, false, Unset{}, "",
         [](const QRXmodel& m) { return m.vars.committed(); }},
        {NumConstrs, "NumConstrs", kInt, kModel, false, Unset{}, "",
         [](const QRXmodel& m) { return m.constrs.committed(); }},
        {NumQConstrs, "NumQConstrs", kInt, kModel, false, Unset{}, "",
         [](const QRXmodel& m) { return m.qconstrs.committed(); }},
        {NumGenConstrs, "NumGenConstrs", kInt, kModel, false, Unset{}, "",
         [](const QRXmodel& m) { return m.genconstrs.committed(); }},
        {NumNZs, "NumNZs", kInt, kModel, false, Unset{}, "", count_nonzeros},
        {NumQNZs, "NumQNZs", kInt, kModel, false, Unset{}, "",
         [](const QRXmodel& m) { return static_cast<int>(m.qterms.size()); }},
        {ModelName, "ModelName", kString, kModel, true, std::string()},
        {ModelSense, "ModelSense", kInt, kModel, true, 1},
        {ObjCon, "ObjCon", kDouble, kModel, true, 0.0},
        {ObjVal, "ObjVal", kDouble, kModel, false, Unset{}},
        {Status, "Status", kInt, kModel, false, 1},
        {LB, "LB", kDouble, kVar, true, 0.0},
        {UB, "UB", kDouble, kVar, true, QRX_INFINITY},
        {Obj, "Obj", kDouble, kVar, true, 0.0},
        {VType, "VType", kChar, kVar, true, 'C', vtypes},
        {VarName, "VarName", kString, kVar, true, std::string()},
        {BranchPriority, "BranchPriority", kInt, kVar, true, 0},
        {Start, "Start", kDouble, kVar, true, QRX_UNDEFINED},
        {X, "X", kDouble, kVar, false, Unset{}},
        {RC, "RC", kDouble, kVar, false, Unset{}},
        {VBasis, "VBasis", kInt, kVar, false, Unset{}},
        {RHS, "RHS", kDouble, kConstr, true, 0.0},
        {Sense, "Sense", kChar, kConstr, true, '<', senses},
        {ConstrName, "ConstrName", kString, kConstr, true, std::string()},
        {Lazy, "Lazy", kInt, kConstr, true, 0},
        {Pi, "Pi", kDouble, kConstr, false, Unset{}},
        {Slack, "Slack", kDouble, kConstr, false, Unset{}},
        {QCRHS, "QCRHS", kDouble, kQConstr, true, 0.0},
        {QCSense, "QCSense", kChar, kQConstr, true, '<', senses},
        {QCName, "QCName", kString, kQConstr, true, std::string()},
        {QCPi, "QCPi", kDouble, kQConstr, false, Unset{}},
        {QCSlack, "QCSlack", kDouble, kQConstr, false, Unset{}},
        {GenConstrName, "GenConstrName", kString, kGenConstr, true, std::string()},
        {GenConstrType, "GenConstrType", kInt, kGenConstr, false, 0},
        {FuncPieces, "FuncPieces", kInt, kGenConstr, true, 0},
    };
    // builtin() uses the id as an index without a search, so one entry out of order would hand out
    // the wrong attribute. Stopping at load keeps that from going unnoticed.
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i].id != static_cast<int>(i)) std::abort();  // the table follows AttrId
    }
    return list;
}

// Made when the library loads: a call never allocates to read the catalogue.
const std::vector<Attribute> builtin_list = make_builtins();

const std::vector<Attribute>& builtins() {
    return builtin_list;
}

struct Added {
    std::vector<Attribute> list;
    // Clearing the list does not turn this back. An ElementSet keys its columns by id, so a column
    // left in a living model cannot be taken for that of an attribute added later.
    int next_id = first_added_id;
};

Added& added() {
    static Added a;
    return a;
}

}  // namespace

const char* type_noun(int type) {
    switch (type) {
        case kChar:
            return "char";
        case kInt:
            return "int";
        case kDouble:
            return "double";
        case kString:
            return "string";
        default:
            return "unknown";
    }
}

// Letter case is ignored. A result among the added attributes points into a vector, so it is good
// only until the next add_attribute or forget_added_attributes.
const Attribute* find_attribute(std::string_view name) {
    for (int i = 0; i < attribute_count(); ++i) {
        const Attribute& a = attribute_at(i);
        if (same_name(a.name, name)) return &a;
    }
    return nullptr;
}

int attribute_count() {
    return static_cast<int>(builtins().size() + added().list.size());
}

// Added attributes are numbered on from the built-in ones: with 35 built in, index 35 is the first
// added. The caller keeps i from 0 to attribute_count() - 1, as nothing is checked here.
const Attribute& attribute_at(int i) {
    int nbuiltin = static_cast<int>(builtins().size());
    return i < nbuiltin ? builtins()[i] : added().list[i - nbuiltin];
}

// Takes built-in ids alone; added attributes, numbered from first_added_id, are reached through
// find_attribute or attribute_at.
const Attribute& builtin(AttrId id) {
    return builtins()[id];
}

void forget_added_attributes() {
    added().list.clear();
}

void check_char(const Attribute& a, char c) {
    // An empty accepted list lets any character through. Otherwise the match is exact in case:
    // VType takes 'C' but refuses 'c'.
    if (a.accepted.empty() || a.accepted.find(c) != std::string::npos) return;
    fail(QRX_ERROR_INVALID_ARGUMENT,
         "Invalid value " + quoted(std::string(1, c)) + " for attribute " + quoted(a.name));
}

// Linear and quadratic constraints both come through here, so an error from QRXaddqconstr names
// the attribute Sense as well.
void check_sense(char sense) {
    check_char(builtin(Sense), sense);
}

void check_vtype(char vtype) {
    check_char(builtin(VType), vtype);
}

}  // namespace qrx

namespace qrx::control {

int attribute_type(std::string_view name) {
    const Attribute* a = find_attribute(name);
    if (!a) throw ControlError("unknown attribute " + quoted(name));
    return a->type;
}

void add_attribute(std::string name, int type, int objclass, bool settable) {
    // The lookup covers built-in and added names without regard to case, so "numvars" is refused
    // because NumVars exists.
    if (find_attribute(name)) throw ControlError("attribute " + quoted(name) + " exists");
    static const int classes[] = {kModel, kVar, kConstr, kQConstr, kGenConstr};
    if (std::find(std::begin(classes), std::end(classes), objclass) == std::end(classes)) {
        throw ControlError("no object class " + std::to_string(objclass));
    }
    Added& a = added();
    // The starting value must hold the very type of the attribute, since a typed column reads it
    // as that type.
    Value initial = Unset{};
    if (type == kChar) initial = 'A';
    if (type == kInt) initial = 0;
    if (type == kDouble) initial = 0.0;
    if (type == kString) initial = std::string();
    // No accepted characters are given, so check_char has nothing to refuse for an added char
    // attribute. Growing the list may move the entries already in it.
    a.list.push_back({a.next_id++, std::move(name), type, objclass, settable, std::move(initial)});
}

}  // namespace qrx::control
