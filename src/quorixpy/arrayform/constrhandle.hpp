// What the three matrix constraint handles (MConstr, MQConstr, MGenConstr) share: one
// implementation (constrhandle.cpp), told by each class through the description of its kind
// of constraint, and one member table, built here over the kind from what each class's file
// (mconstr.cpp, mqconstr.cpp, mgenconstr.cpp) says in its own words: its parameter names, its
// docstrings and the members it has, in order.
#pragma once

#include "workers.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace arrayform::constrhandle {

// A name of the module's table, such as `&Names::rowno`.
using Name = PyObject* Names::*;

struct HandleKind {
    Name name;                     // the class, as the module binds it
    Name element;                  // the class of its elements, as the module binds it
    Name array;                    // the instance attribute holding the object array
    Name index;                    // the element attribute holding its index in the model
    Name count;                    // the method reading the model's count of such elements,
    const char* count_attribute;   // and the model attribute it reads; null: no count
    const char* fromlist_message;  // the text before the element's own in fromlist's error
    long typeenum;                 // the attribute object class of the elements
    const char* get_wrong_class;   // the texts before the name for an attribute of another
    const char* set_wrong_class;   // object class, in getAttr and in setAttr
    bool checks_membership;        // refuse elements not in the model before a list call
};

using Worker = qx::Ref (*)(const HandleKind&, const qx::Args&);

// A member implementation of one kind of handle.
template <const HandleKind& kind, Worker worker>
qx::Ref of(const qx::Args& a) {
    return worker(kind, a);
}

qx::Ref init(const HandleKind& kind, const qx::Args& a);
qx::Ref dir(const HandleKind& kind, const qx::Args& a);
qx::Ref repr(const HandleKind& kind, const qx::Args& a);
qx::Ref getitem(const HandleKind& kind, const qx::Args& a);
qx::Ref route_getattr(const HandleKind& kind, const qx::Args& a);
qx::Ref item(const HandleKind& kind, const qx::Args& a);
qx::Ref idxarr(const HandleKind& kind, const qx::Args& a);
qx::Ref model_count(const HandleKind& kind, const qx::Args& a);
qx::Ref tolist(const HandleKind& kind, const qx::Args& a);
qx::Ref fromlist(const HandleKind& kind, const qx::Args& a);
qx::Ref get_attr(const HandleKind& kind, const qx::Args& a);
qx::Ref set_attr(const HandleKind& kind, const qx::Args& a);
qx::Ref prefetch_attr(const HandleKind& kind, const qx::Args& a);
qx::Ref shape(const HandleKind& kind, const qx::Args& a);
qx::Ref size(const HandleKind& kind, const qx::Args& a);
qx::Ref ndim(const HandleKind& kind, const qx::Args& a);
qx::Ref typename_(const HandleKind& kind, const qx::Args& a);
qx::Ref typeenum(const HandleKind& kind, const qx::Args& a);

// The members a handle class may have, in the order of `every_member`.
enum class Entry : std::uint8_t {
    init,
    dir,
    repr,
    getitem,
    getattr,
    setattr,
    item,
    idxarr,
    count,
    tolist,
    fromlist,
    get_attr,
    set_attr,
    prefetch_attr,
    shape,
    size,
    ndim,
    typename_,
    typeenum,
};

// The members of MConstr and MQConstr, in the order of their namespaces.
inline constexpr Entry counted_handle_entries[] = {
    Entry::init,     Entry::dir,      Entry::repr,      Entry::getitem,       Entry::getattr,
    Entry::setattr,  Entry::item,     Entry::idxarr,    Entry::count,         Entry::tolist,
    Entry::fromlist, Entry::get_attr, Entry::set_attr,  Entry::prefetch_attr, Entry::shape,
    Entry::size,     Entry::ndim,     Entry::typename_, Entry::typeenum,
};

// What a class's member table says in its own words.
struct HandleTable {
    std::span<const Entry> entries;  // the members it has, in the order of its namespace
    const char* init_signature;      // the constructor's, naming its array parameter
    const char* count_method;        // the name of the count method, if it has one
    const char* fromlist_signature;  // fromlist's, naming its list parameter
    qx::Doc tolist, fromlist, get_attr, set_attr, shape, size, ndim;
    qx::Doc item = {};  // none unless given
};

// Every member a handle class may have, one row per Entry, in its order.
template <const HandleKind& kind, const HandleTable& table>
inline constexpr qx::Member every_member[] = {
    {"__init__", qx::Kind::method, table.init_signature, of<kind, init>},
    {"__dir__", qx::Kind::method, "(self)", of<kind, dir>},
    {"__repr__", qx::Kind::method, "(self)", of<kind, repr>},
    {"__getitem__", qx::Kind::method, "(self, obj)", of<kind, getitem>},
    {"__getattr__", qx::Kind::method, "(self, name)", of<kind, route_getattr>},
    {"__setattr__", qx::Kind::method, "(self, name, value)", routed_setattr},
    {"item", qx::Kind::method, "(self)", of<kind, item>, table.item},
    {"_idxarr", qx::Kind::method, "(self)", of<kind, idxarr>},
    {table.count_method, qx::Kind::method, "(self)", of<kind, model_count>},
    {"tolist", qx::Kind::method, "(self)", of<kind, tolist>, table.tolist},
    {"fromlist", qx::Kind::classmethod, table.fromlist_signature, of<kind, fromlist>,
     table.fromlist},
    {"getAttr", qx::Kind::method, "(self, attrname)", of<kind, get_attr>, table.get_attr},
    {"setAttr", qx::Kind::method, "(self, attrname, value)", of<kind, set_attr>, table.set_attr},
    {"prefetchAttr", qx::Kind::method, "(self, attrname)", of<kind, prefetch_attr>},
    {"shape", qx::Kind::property, "(self)", of<kind, shape>, table.shape},
    {"size", qx::Kind::property, "(self)", of<kind, size>, table.size},
    {"ndim", qx::Kind::property, "(self)", of<kind, ndim>, table.ndim},
    {"_typename", qx::Kind::property, "(self)", of<kind, typename_>},
    {"_typeenum", qx::Kind::property, "(self)", of<kind, typeenum>},
};

// The member table of one class: the members its table lists, in that order.
template <const HandleKind& kind, const HandleTable& table>
constexpr std::array<qx::Member, table.entries.size()> members_of() {
    std::array<qx::Member, table.entries.size()> members;
    std::ranges::transform(table.entries, members.begin(), [](Entry entry) {
        return every_member<kind, table>[static_cast<std::size_t>(entry)];
    });
    return members;
}

}  // namespace arrayform::constrhandle
