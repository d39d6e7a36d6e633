// The test control of the stand-in library, as Python functions of quorixpy._platform.
#include "platform.hpp"
#include "quorix130_control.hpp"

namespace {

namespace control = qrx::control;
using platform::handle;

// The value of `get_attr` for an attribute without a value, and the one `set_attr` takes to
// clear one.
PyObject* unset_marker = nullptr;

// Control misuse surfaces as ValueError.
template <class F>
auto controlled(F&& body) {
    // Only ControlError is translated; any other exception passes through unchanged. The plain
    // `auto` return type makes the result a value, so callers can loop over it or keep it without
    // depending on anything inside the body.
    try {
        return body();
    } catch (const control::ControlError& e) {
        qx::raise(PyExc_ValueError, e.what());
    }
}

// For arguments that must be given. Optional texts, such as a batch's solution, call text_arg
// directly and keep its empty result.
std::string name_arg(PyObject* obj) {
    std::optional<std::string> text = platform::text_arg(obj);
    if (!text) qx::raise(PyExc_TypeError, "a name must be str or bytes");
    return *text;
}

// None becomes an empty optional, which keeps "no element given" apart from element 0.
std::optional<int> element_arg(PyObject* obj) {
    if (obj == Py_None) return std::nullopt;
    return platform::int_arg(obj);
}

// A Python value as an attribute of type `type` stores it.
control::Value attribute_value(PyObject* obj, int type) {
    // Compared by identity and before the switch, so the marker clears an attribute of any type,
    // even one that the default case would refuse.
    if (obj == unset_marker) return control::Unset{};
    // The attribute's type picks the conversion, not the Python type: 3 given for a double
    // attribute goes through real_arg, not int_arg. The storage reads a value by its exact
    // alternative, so an int left in a double attribute would not be found.
    switch (type) {
        case QRX_ATTRTYPE_CHAR:
            return platform::char_arg(obj);
        case QRX_ATTRTYPE_INT:
            return platform::int_arg(obj);
        case QRX_ATTRTYPE_DOUBLE:
            return platform::real_arg(obj);
        case QRX_ATTRTYPE_STRING:
            // None is taken out first, because the next line dereferences the optional that
            // text_arg returns.
            if (obj == Py_None) return control::NullText{};
            return *platform::text_arg(obj);
        default:
            // Reached for attributes added with a type code other than the four above.
            qx::raise(PyExc_ValueError, "the attribute has no stored values");
    }
}

// A batch attribute value, typed by its Python type.
control::Value batch_value(PyObject* obj) {
    // No catalogue entry gives a type here, so the Python object decides: 3 is stored through
    // int_arg and 3.0 through real_arg. A bool passes PyLong_Check, since Python's bool is a
    // subclass of int, and is treated as an integer.
    if (obj == Py_None) return control::NullText{};
    if (PyLong_Check(obj)) return platform::int_arg(obj);
    if (PyFloat_Check(obj)) return platform::real_arg(obj);
    return *platform::text_arg(obj);
}

// The reverse of attribute_value. Each alternative has its own overload, so a char comes back as a
// one-character str and not as a number, and an unset value stays distinct from a null text.
qx::Ref value_object(const control::Value& value) {
    struct Convert {
        // Gives back the very object that attribute_value recognises, so a value read with
        // get_attr can be passed to set_attr again.
        qx::Ref operator()(control::Unset) const { return qx::Ref::borrow(unset_marker); }
        qx::Ref operator()(control::NullText) const { return qx::none(); }
        qx::Ref operator()(char c) const {
            // Where char is signed, a byte above 0x7F would be negative and turn into an invalid
            // code point. Through unsigned char, byte 0xE9 becomes 233, the character U+00E9.
            Py_UCS4 code = static_cast<unsigned char>(c);
            return qx::Ref::own(PyUnicode_FromOrdinal(code));
        }
        qx::Ref operator()(int i) const { return qx::integer(i); }
        qx::Ref operator()(double d) const { return qx::real(d); }
        qx::Ref operator()(const std::string& s) const { return platform::text_object(s); }
    };
    return std::visit(Convert{}, value);
}

// Converts one recorded call argument. The recorded alternative alone decides the Python type, so
// a test can tell text from raw bytes and a flag from a number.
qx::Ref arg_object(const control::Arg& arg) {
    struct Convert {
        qx::Ref operator()(std::monostate) const { return qx::none(); }
        qx::Ref operator()(long long i) const { return qx::integer(i); }
        qx::Ref operator()(double d) const { return qx::real(d); }
        qx::Ref operator()(const std::string& s) const {
            // Bytes that are not valid UTF-8 become lone surrogates and do not raise an error:
            // 0xFF shows up as U+DCFF. A test can thus inspect malformed text that was passed to
            // the library.
            return qx::Ref::own(PyUnicode_DecodeUTF8(s.data(), s.size(), "surrogateescape"));
        }
        qx::Ref operator()(const control::Bytes& b) const {
            // The explicit size keeps zero bytes inside the data.
            return qx::Ref::own(PyBytes_FromStringAndSize(b.data.data(), b.data.size()));
        }
        qx::Ref operator()(const std::vector<int>& v) const {
            qx::Ref list = qx::Ref::own(PyList_New(static_cast<Py_ssize_t>(v.size())));
            for (size_t i = 0; i < v.size(); ++i) {
                // PyList_SET_ITEM takes over the reference, hence the release. If a conversion
                // throws midway, the Ref drops the partly filled list, whose empty slots Python
                // can handle.
                PyList_SET_ITEM(list.get(), i, qx::integer(v[i]).release());
            }
            return list;
        }
        qx::Ref operator()(bool b) const { return qx::boolean(b); }
    };
    return std::visit(Convert{}, arg);
}

void set_item(PyObject* dict, const char* key, const qx::Ref& value) {
    // The dict takes its own reference, unlike PyList_SET_ITEM, so `value` stays owned by the
    // caller. An existing key is overwritten.
    qx::check(PyDict_SetItemString(dict, key, value.get()));
}

// Takes any container of string-keyed pairs; `convert` turns each value into a Ref. The dict keeps
// the container's order, and of repeated keys the last value wins.
template <class Pairs, class Convert>
qx::Ref dict_of(const Pairs& pairs, Convert convert) {
    qx::Ref dict = qx::Ref::own(PyDict_New());
    for (const auto& [key, value] : pairs) set_item(dict.get(), key.c_str(), convert(value));
    return dict;
}

qx::Ref list_of_tuples(const std::vector<qx::Ref>& items) {
    qx::Ref list = qx::Ref::own(PyList_New(static_cast<Py_ssize_t>(items.size())));
    for (size_t i = 0; i < items.size(); ++i)
        PyList_SET_ITEM(list.get(), i, Py_NewRef(items[i].get()));
    return list;
}

// The UNSET marker is not part of this state, so it remains the same object across resets.
qx::Ref reset(const qx::Args&) {
    control::reset();
    return qx::none();
}

qx::Ref functions(const qx::Args&) {
    std::vector<qx::Ref> items;
    for (const control::FunctionInfo& f : control::functions()) {
        // PyTuple_Pack takes its own references, so the temporary text and boolean may be dropped
        // at the end of this expression.
        items.push_back(
            qx::Ref::own(PyTuple_Pack(2, qx::text(f.name).get(), qx::boolean(f.can_fail).get())));
    }
    return list_of_tuples(items);
}

// All arguments are converted before the control is called, so a bad one raises its error without
// arming a fault.
qx::Ref fail_next(const qx::Args& a) {
    std::string function = name_arg(a[0]);
    int code = platform::int_arg(a[1]);
    std::string message = name_arg(a[2]);
    int times = platform::int_arg(a[3]);
    // PyObject_IsTrue gives -1 when the object's truth test raises. Without the check, that would
    // convert to true with an exception still pending.
    bool after = qx::check(PyObject_IsTrue(a[4]));
    controlled([&] { control::fail_next(function, code, message, times, after); });
    return qx::none();
}

qx::Ref calls(const qx::Args& a) {
    std::string function = name_arg(a[0]);
    return qx::integer(controlled([&] { return control::call_count(function); }));
}

qx::Ref last_call(const qx::Args& a) {
    std::string function = name_arg(a[0]);
    // The record belongs to the control, which gives null when there is none to show. It is
    // converted to Python objects at once, so the returned dict does not depend on it.
    const control::CallRecord* record = controlled([&] { return control::last_call(function); });
    if (!record) return qx::none();
    return dict_of(*record, arg_object);
}

qx::Ref is_live(const qx::Args& a) {
    // Taken as a void handle, so one function serves environments, models and batches alike.
    return qx::boolean(control::is_live(handle<void>(a[0])));
}

qx::Ref is_freed(const qx::Args& a) {
    return qx::boolean(control::is_freed(handle<void>(a[0])));
}

qx::Ref live_handles(const qx::Args&) {
    control::LiveCounts live = control::live_counts();
    qx::Ref dict = qx::Ref::own(PyDict_New());
    set_item(dict.get(), "envs", qx::integer(live.envs));
    set_item(dict.get(), "models", qx::integer(live.models));
    set_item(dict.get(), "batches", qx::integer(live.batches));
    return dict;
}

// The type code is passed on as given. For one outside the four QRX_ATTRTYPE codes that
// attribute_value knows, set_attr can later take only UNSET.
qx::Ref add_attribute(const qx::Args& a) {
    std::string name = name_arg(a[0]);
    int type = platform::int_arg(a[1]);
    int objclass = platform::int_arg(a[2]);
    bool settable = qx::check(PyObject_IsTrue(a[3]));
    controlled([&] { control::add_attribute(name, type, objclass, settable); });
    return qx::none();
}

qx::Ref set_attr(const qx::Args& a) {
    QRXmodel* model = handle<QRXmodel>(a[0]);
    std::string name = name_arg(a[1]);
    std::optional<int> element = element_arg(a[3]);
    // The type is looked up before the value is converted, because the conversion depends on it. A
    // name that the control refuses is therefore reported ahead of a bad value.
    int type = controlled([&] { return control::attribute_type(name); });
    control::Value value = attribute_value(a[2], type);
    controlled([&] { control::set_value(model, name, element, std::move(value)); });
    return qx::none();
}

qx::Ref get_attr(const qx::Args& a) {
    QRXmodel* model = handle<QRXmodel>(a[0]);
    std::string name = name_arg(a[1]);
    std::optional<int> element = element_arg(a[2]);
    // No type lookup is needed for reading, since the returned value carries its own alternative.
    return value_object(controlled([&] { return control::get_value(model, name, element); }));
}

qx::Ref set_optimizing(const qx::Args& a) {
    QRXmodel* model = handle<QRXmodel>(a[0]);
    bool optimizing = qx::check(PyObject_IsTrue(a[1]));
    controlled([&] { control::set_optimizing(model, optimizing); });
    return qx::none();
}

qx::Ref constr_terms(const qx::Args& a) {
    QRXmodel* model = handle<QRXmodel>(a[0]);
    int row = platform::int_arg(a[1]);
    std::vector<qx::Ref> items;
    for (auto [col, val] : controlled([&] { return control::constr_terms(model, row); })) {
        // Py_BuildValue cannot check its variable arguments, so the format letters must follow the
        // C types: i for col, d for val. A changed term type needs a changed format.
        items.push_back(qx::Ref::own(Py_BuildValue("(id)", col, val)));
    }
    return list_of_tuples(items);
}

qx::Ref qp_terms(const qx::Args& a) {
    QRXmodel* model = handle<QRXmodel>(a[0]);
    std::vector<qx::Ref> items;
    for (const control::QTerm& t : controlled([&] { return control::qp_terms(model); })) {
        items.push_back(qx::Ref::own(Py_BuildValue("(iid)", t.row, t.col, t.val)));
    }
    return list_of_tuples(items);
}

qx::Ref pending(const qx::Args& a) {
    QRXmodel* model = handle<QRXmodel>(a[0]);
    // The temporary result lives until dict_of returns, by which time its counts have been copied
    // into Python integers.
    return dict_of(controlled([&] { return control::pending(model); }), qx::integer);
}

control::BatchValues batch_values(PyObject* mapping) {
    control::BatchValues values;
    // None counts as an empty mapping: add_batch then seeds no attributes and set_batch passes on
    // no changes.
    if (mapping == Py_None) return values;
    qx::Ref items = qx::Ref::own(PyMapping_Items(mapping));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* item = PyList_GET_ITEM(items.get(), i);
        // A mapping other than a dict can supply whatever its own items() method yields. The
        // PyTuple_GET_ITEM calls below do no checking, so the shape has to be established here.
        if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) {
            qx::raise(PyExc_TypeError, "each item of attributes must be a (name, value) pair");
        }
        // Pairs are appended in the mapping's order and not merged by name.
        values.emplace_back(name_arg(PyTuple_GET_ITEM(item, 0)),
                            batch_value(PyTuple_GET_ITEM(item, 1)));
    }
    return values;
}

qx::Ref add_batch(const qx::Args& a) {
    std::string id = name_arg(a[0]);
    int status = platform::int_arg(a[1]);
    // None stays an empty optional, so a request without a solution differs from one whose
    // solution is an empty text.
    std::optional<std::string> solution = platform::text_arg(a[2]);
    control::BatchValues values = batch_values(a[3]);
    controlled([&] { control::add_batch(id, status, solution, values); });
    return qx::none();
}

qx::Ref set_batch(const qx::Args& a) {
    std::string id = name_arg(a[0]);
    control::BatchValues values = batch_values(a[1]);
    controlled([&] { control::set_batch(id, values); });
    return qx::none();
}

qx::Ref set_batch_solution(const qx::Args& a) {
    std::string id = name_arg(a[0]);
    std::optional<std::string> solution = platform::text_arg(a[1]);
    controlled([&] { control::set_batch_solution(id, solution); });
    return qx::none();
}

qx::Ref batch_info(const qx::Args& a) {
    std::string id = name_arg(a[0]);
    control::BatchInfo info = controlled([&] { return control::batch_info(id); });
    // The action counts lie at the top level, next to the fixed keys. Those are set afterwards, so
    // a count with the same name as one of them would be replaced.
    qx::Ref dict = dict_of(info.counts, qx::integer);
    // Attributes get a dict of their own, so their names cannot collide with the counts or the
    // fixed keys.
    set_item(dict.get(), "attributes", dict_of(info.values, value_object));
    set_item(dict.get(), "solution",
             info.solution ? platform::text_object(*info.solution) : qx::none());
    set_item(dict.get(), "is_discarded", qx::boolean(info.discarded));
    set_item(dict.get(), "handles", qx::integer(info.handles));
    return dict;
}

qx::Ref out_of_memory_failures(const qx::Args&) {
    return qx::integer(control::out_of_memory_failures());
}

qx::Ref free_calls(const qx::Args&) {
    return qx::integer(control::free_calls());
}

qx::Ref outstanding_texts(const qx::Args&) {
    return qx::integer(control::outstanding_texts());
}

qx::Ref unset_repr(const qx::Args&) {
    // The same name under which add_control publishes the marker, so a printed result reads as it
    // would be written in a test.
    return qx::text("UNSET");
}

using qx::Kind;
// The functions read their arguments by position in these signatures: set_attr takes the value
// from a[2] and the element from a[3]. Reordering parameters here means changing the indices in
// the function as well.
const qx::Member control_members[] = {
    {"reset", Kind::function, "()", reset,
     "Forgets faults, call counts and records, added attributes, batch requests and texts."},
    {"functions", Kind::function, "()", functions,
     "The library's functions as (name, can_fail) pairs."},
    {"fail_next", Kind::function, "(function, code, message='', times=1, after=False)", fail_next,
     "The next `times` calls of the named function fail with `code` and `message`; with "
     "`after`, once they have done their work."},
    {"calls", Kind::function, "(function)", calls, "How often the named function was called."},
    {"out_of_memory_failures", Kind::function, "()", out_of_memory_failures,
     "How often a call failed for want of the library's own memory."},
    {"last_call", Kind::function, "(function)", last_call,
     "The arguments of the function's last call as a dict, or None."},
    {"is_live", Kind::function, "(handle)", is_live,
     "Whether the capsule's handle is a live environment, model or batch."},
    {"is_freed", Kind::function, "(handle)", is_freed,
     "Whether the capsule's handle is one the library freed and has not given out since."},
    {"live_handles", Kind::function, "()", live_handles,
     "How many environments, models and batch handles are live, as a dict."},
    {"add_attribute", Kind::function, "(name, type, objclass, settable)", add_attribute,
     "Adds an attribute to the catalogue until the next reset."},
    {"set_attr", Kind::function, "(model, attrname, value, element=None)", set_attr,
     "Writes a stored value directly, read-only attributes included."},
    {"get_attr", Kind::function, "(model, attrname, element=None)", get_attr,
     "Reads a stored value as the library holds it."},
    {"set_optimizing", Kind::function, "(model, optimizing)", set_optimizing,
     "While set, single-value reads answer that optimization is in progress."},
    {"constr_terms", Kind::function, "(model, row)", constr_terms,
     "The (column, coefficient) terms of a linear constraint."},
    {"qp_terms", Kind::function, "(model)", qp_terms,
     "The (row, column, coefficient) quadratic objective terms."},
    {"pending", Kind::function, "(model)", pending,
     "The additions and removals that await the next update."},
    {"add_batch", Kind::function, "(batchid, status, solution=None, attributes=None)", add_batch,
     "Seeds a Job Exchange request."},
    {"set_batch", Kind::function, "(batchid, attributes)", set_batch,
     "Changes attributes of a request; handles see them after their next update."},
    {"set_batch_solution", Kind::function, "(batchid, solution)", set_batch_solution,
     "Replaces the request's stored solution text (None: no solution)."},
    {"batch_info", Kind::function, "(batchid)", batch_info,
     "A request's attributes, solution, handles and action counts."},
    {"free_calls", Kind::function, "()", free_calls, "How often QRXfree was called."},
    {"outstanding_texts", Kind::function, "()", outstanding_texts,
     "Solution texts handed out and not yet released."},
};

const qx::Member unset_members[] = {
    {"__repr__", Kind::method, "(self)", unset_repr},
};

}  // namespace

namespace platform {

// The marker is null until this has run. The functions that use it are reached through the module
// being filled here, so the marker must be in place before the module is handed to Python code.
void add_control(qx::Module& module) {
    for (const qx::Member& m : control_members) module.add_function(m);
    qx::Ref cls =
        module.add_class({"Unset", "A stored value that is not set.", {}, {}, unset_members});
    qx::Ref marker = qx::Ref::own(PyObject_CallNoArgs(cls.get()));
    // This second reference belongs to the global. The local Ref gives up its own on return, and
    // code that deletes UNSET from the module would otherwise leave the global pointing at a freed
    // object.
    unset_marker = Py_NewRef(marker.get());  // kept for the life of the process
    module.set("UNSET", marker.get());
}

}  // namespace platform
