// MVar access: the text form, copies, `tolist`, `item`, indexing and the handles over the same
// variables in another arrangement (transpose, reshape, squeeze, diagonal).
#include "mvar.hpp"

#include <algorithm>

namespace arrayform::mvar {
namespace {

bool any_of(PyObject* idxarr, int op, int value) {
    Ref test = Ref::own(PyObject_RichCompare(idxarr, qx::integer(value).get(), op));
    return is_true(np_call(names.any, test.get()).get());
}

}  // namespace

Ref repr(const Args& a) {
    PyObject* self = a[0];
    Ref shape = Ref::own(PyObject_Str(qx::getattr(self, names.shape).get()));
    Ref idxarr = qx::call_method(self, names.idxarr);
    const char* updateinfo = any_of(idxarr.get(), Py_EQ, -1) ? " *awaiting update*" : "";
    const char* removeinfo = any_of(idxarr.get(), Py_LE, -2) ? " (some removed)" : "";
    Ref varinfo = Ref::own(PyObject_Repr(vararr_of(self).get()));
    Py_ssize_t length = PyUnicode_GET_LENGTH(varinfo.get());
    Py_ssize_t lastidx = PyUnicode_FindChar(varinfo.get(), ',', 0, length, -1);
    if (lastidx == -2) qx::fail();
    // The characters themselves, as a str: slicing a str subclass runs its own __getitem__,
    // which may give anything. Without a comma the last character goes, as `text[:-1]` cuts.
    Py_ssize_t end = lastidx >= 0 ? lastidx : std::max<Py_ssize_t>(length - 1, 0);
    Ref head = Ref::own(PyUnicode_Substring(varinfo.get(), 0, end));
    return Ref::own(PyUnicode_FromFormat("<MVar %U%s%s>\n%U)", shape.get(), updateinfo, removeinfo,
                                         head.get()));
}

Ref copy(const Args& a) {
    return new_mvar(vararr_of(a[0]).get());
}

Ref tolist(const Args& a) {
    return vararr_call(a[0], names.tolist);
}

Ref transpose(const Args& a) {
    return of_vararr_call(a[0], names.transpose);
}

Ref mvar_T(const Args& a) {
    return qx::call_method(a[0], names.transpose);
}

Ref reshape(const Args& a) {
    const ReshapeArguments p(a);
    Ref reshape = qx::getattr(vararr_of(p.self).get(), names.reshape);
    Ref keywords = Ref::own(PyDict_New());
    qx::check(PyDict_SetItem(keywords.get(), names.order, p.order));
    Ref shape = qx::frozen_items(p.shape);
    return new_mvar(Ref::own(PyObject_Call(reshape.get(), shape.get(), keywords.get())).get());
}

Ref getitem(const Args& a) {
    Ref varsubarr = Ref::own(PyObject_GetItem(vararr_of(a[0]).get(), a[1]));
    if (kind::var(varsubarr.get())) {
        varsubarr = np_call(names.array, varsubarr.get());
    }
    return new_mvar(varsubarr.get());
}

Ref item(const Args& a) {
    return vararr_call(a[0], names.item);
}

Ref squeeze(const Args& a) {
    const AxisArguments p(a);
    return of_vararr_call(p.self, names.squeeze, p.axis);
}

Ref diagonal(const Args& a) {
    const DiagonalArguments p(a);
    return of_vararr_call(p.self, names.diagonal, p.offset, p.axis1, p.axis2);
}

}  // namespace arrayform::mvar
