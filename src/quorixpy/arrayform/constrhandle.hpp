// What the three matrix constraint handles (MConstr, MQConstr, MGenConstr) share: one
// implementation (constrhandle.cpp), told by each class through the description of its kind
// of constraint, and one member table over the kind (constrhandle_members.cpp).
#pragma once

#include "workers.hpp"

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
template <const HandleKind& handle, Worker worker>
qx::Ref of(const qx::Args& a) {
    return worker(handle, a);
}

qx::Ref init(const HandleKind& handle, const qx::Args& a);
qx::Ref dir(const HandleKind& handle, const qx::Args& a);
qx::Ref repr(const HandleKind& handle, const qx::Args& a);
qx::Ref getitem(const HandleKind& handle, const qx::Args& a);
qx::Ref route_getattr(const HandleKind& handle, const qx::Args& a);
qx::Ref item(const HandleKind& handle, const qx::Args& a);
qx::Ref idxarr(const HandleKind& handle, const qx::Args& a);
qx::Ref model_count(const HandleKind& handle, const qx::Args& a);
qx::Ref tolist(const HandleKind& handle, const qx::Args& a);
qx::Ref fromlist(const HandleKind& handle, const qx::Args& a);
qx::Ref get_attr(const HandleKind& handle, const qx::Args& a);
qx::Ref set_attr(const HandleKind& handle, const qx::Args& a);
qx::Ref prefetch_attr(const HandleKind& handle, const qx::Args& a);
qx::Ref shape(const HandleKind& handle, const qx::Args& a);
qx::Ref size(const HandleKind& handle, const qx::Args& a);
qx::Ref ndim(const HandleKind& handle, const qx::Args& a);
qx::Ref typename_(const HandleKind& handle, const qx::Args& a);
qx::Ref typeenum(const HandleKind& handle, const qx::Args& a);

}  // namespace arrayform::constrhandle
