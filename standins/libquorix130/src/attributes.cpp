// Attribute calls: information, names, and typed reads and writes of models, single elements
// and lists of elements.
#include "internal.hpp"

#include <type_traits>

namespace qrx {
namespace {

// The C type of each attribute type and the type it is stored as.
template <class T>
struct Type;
// The general template is only declared, so a call with a value type other than the four
// specialised here fails to compile. Each specialisation gives the type code that typed compares
// with the attribute, and the C++ type in which the model keeps the value.
template <>
struct Type<char> {
    static constexpr int code = QRX_ATTRTYPE_CHAR;
    using Stored = char;
};
template <>
struct Type<int> {
    static constexpr int code = QRX_ATTRTYPE_INT;
    using Stored = int;
};
template <>
struct Type<double> {
    static constexpr int code = QRX_ATTRTYPE_DOUBLE;
    using Stored = double;
};
// Strings cross the interface as C pointers but are kept as std::string, so a stored text does not
// depend on the caller's buffer after the call.
template <>
struct Type<const char*> {
    static constexpr int code = QRX_ATTRTYPE_STRING;
    using Stored = std::string;
};
template <class T>
using Stored = typename Type<T>::Stored;

// Looks up an attribute for the library calls and turns a miss into an error code. Null is refused
// before the lookup, because a string view cannot be built from a null pointer.
const Attribute& named(const char* name) {
    if (!name) fail(QRX_ERROR_NULL_ARGUMENT, "No attribute name given");
    const Attribute* a = find_attribute(name);
    if (!a) fail(QRX_ERROR_UNKNOWN_ATTRIBUTE, "Unknown attribute " + quoted(name));
    return *a;
}

// The attribute `name`, refused unless it is of type T and of the model or of an element.
template <class T>
const Attribute& typed(const char* name, bool model_level) {
    const Attribute& a = named(name);
    // Both sides are booleans: for a model attribute read through an element call, true differs
    // from false and the call is refused. The level is checked before the type, so an attribute
    // wrong in both ways is reported for its level.
    if ((a.objclass == QRX_ATTRCLASS_MODEL) != model_level) {
        fail(QRX_ERROR_INVALID_ARGUMENT, "Attribute " + quoted(a.name) + " is not " +
                                             (model_level ? "a model" : "an element") +
                                             " attribute");
    }
    // There is no conversion between types: an int attribute asked for through a double call is
    // refused, not widened. The later unpacking of the stored value relies on this match.
    if (a.type != Type<T>::code) {
        fail(QRX_ERROR_INVALID_ARGUMENT, "Attribute " + quoted(a.name) + " is of type " +
                                             type_noun(a.type) + ", not " +
                                             type_noun(Type<T>::code));
    }
    return a;
}

void require_settable(const Attribute& a) {
    if (!a.settable) fail(QRX_ERROR_NOT_SETTABLE, "Attribute " + quoted(a.name) + " cannot be set");
}

// get_model and get_element call this before they read, so a value cannot be fetched through them
// while the model is marked as optimizing.
void require_idle(const QRXmodel& m) {
    if (m.optimizing) fail(QRX_ERROR_OPTIMIZATION_IN_PROGRESS, "Optimization in progress");
}

// Accepts 0 to committed() - 1: with three committed elements, 0 and 2 pass while -1 and 3 are
// refused. It returns the index so that the check can stand inside the argument list of a read or
// write.
int checked_index(const ElementSet& set, const Attribute& a, int index) {
    if (index < 0 || index >= set.committed()) {
        fail(QRX_ERROR_INDEX_OUT_OF_RANGE,
             "Index " + std::to_string(index) + " out of range for attribute " + quoted(a.name));
    }
    return index;
}

// A model attribute's value; counts are computed into `scratch`.
const Value& model_value(const QRXmodel& m, const Attribute& a, Value& scratch) {
    // The result may refer to the caller's scratch, so scratch has to outlive every use of the
    // returned reference. A computed count takes precedence over anything held in m.values.
    if (a.count) return scratch = a.count(m);
    // A missing entry means that the attribute was not given a value on this model, and its
    // initial value is returned. The lookup adds no entry, so reading leaves the model unchanged.
    auto it = m.values.find(a.id);
    return it == m.values.end() ? a.initial : it->second;
}

// Turns a stored cell into what the caller receives. An unset cell is refused before cell.value is
// touched. A null text is a valid result and becomes a null pointer, while other texts are handed
// out as a pointer without a copy being made here, so the caller must not free it.
template <class T>
T readable(Cell<Stored<T>> cell, const Attribute& a) {
    if (cell.state == State::unset) {
        fail(QRX_ERROR_DATA_NOT_AVAILABLE, "Unable to retrieve attribute " + quoted(a.name));
    }
    if constexpr (std::is_same_v<T, const char*>) {
        return cell.state == State::null_text ? nullptr : cell.value->c_str();
    } else {
        return *cell.value;
    }
}

// The counterpart of readable for writes: it checks the value and converts it to its stored type.
// A null string is refused here, since std::string cannot be built from one; characters also have
// to pass check_char for the attribute.
template <class T>
Stored<T> storable(T value, const Attribute& a) {
    if constexpr (std::is_same_v<T, const char*>) {
        if (!value) fail(QRX_ERROR_NULL_ARGUMENT, "No text given for attribute " + quoted(a.name));
        return std::string(value);
    } else {
        if constexpr (std::is_same_v<T, char>) check_char(a, value);
        return value;
    }
}

// The record overloads let the setter templates log a value without knowing its type. A single
// character is logged by count, as it has no terminator.
void record(Call& call, char value) {
    call.chars("value", &value, 1);
}
void record(Call& call, int value) {
    call.integer("value", value);
}
void record(Call& call, double value) {
    call.real("value", value);
}
void record(Call& call, const char* value) {
    call.text("value", value);
}

void record_list(Call& call, const char* values, int len) {
    call.chars("values", values, len);
}
void record_list(Call& call, const int* values, int len) {
    call.ints("values", values, len);
}
// Lists of doubles and of strings have no overload of their own and convert to this one, so their
// record holds the pointer argument and not the elements. Character and int lists match the
// overloads above exactly and are logged with their contents.
void record_list(Call& call, const void* values, int) {
    call.pointer("values", values);
}

// Shared body of the model getters. The arguments are recorded before on_model runs the checks, so
// a refused call is recorded too. The result is assigned only after readable succeeds, which
// leaves *valueP untouched on a refusal.
template <class T>
int get_model(const char* function, QRXmodel* model, const char* attrname, T* valueP) {
    Call call(function);
    call.text("attrname", attrname);
    return call.on_model(model, [&](QRXmodel& m) {
        const Attribute& a = typed<T>(attrname, true);
        require_out(valueP, "value");
        require_idle(m);
        // Holds a computed count for the length of this read; model_value may return a reference
        // to it.
        Value scratch;
        *valueP = readable<T>(cell_of<Stored<T>>(model_value(m, a, scratch)), a);
    });
}

// Shared body of the model setters. The value goes straight into m.values, where the next
// get_model finds it. The right side of that assignment is evaluated first, so a value refused by
// storable does not leave an empty entry behind.
template <class T>
int set_model(const char* function, QRXmodel* model, const char* attrname, T value) {
    Call call(function);
    call.text("attrname", attrname);
    record(call, value);
    return call.on_model(model, [&](QRXmodel& m) {
        const Attribute& a = typed<T>(attrname, true);
        require_settable(a);
        m.values[a.id] = storable(value, a);
    });
}

// Shared body of the single-element getters. The attribute's class selects the element set, and
// the index is then checked against that set, so the same number can be valid for one attribute
// and out of range for another.
template <class T>
int get_element(const char* function, QRXmodel* model, const char* attrname, int element,
                T* valueP) {
    Call call(function);
    call.text("attrname", attrname).integer("element", element);
    return call.on_model(model, [&](QRXmodel& m) {
        const Attribute& a = typed<T>(attrname, false);
        require_out(valueP, "value");
        require_idle(m);
        const ElementSet& set = elements_of(m, a.objclass);
        *valueP = readable<T>(set.get<Stored<T>>(a, checked_index(set, a, element)), a);
    });
}

// Shared body of the single-element setters. The index check and the conversion are both arguments
// of put, so a refusal by either happens before put runs and the element keeps its value.
template <class T>
int set_element(const char* function, QRXmodel* model, const char* attrname, int element, T value) {
    Call call(function);
    call.text("attrname", attrname).integer("element", element);
    record(call, value);
    return call.on_model(model, [&](QRXmodel& m) {
        const Attribute& a = typed<T>(attrname, false);
        require_settable(a);
        ElementSet& set = elements_of(m, a.objclass);
        set.put(a, checked_index(set, a, element), storable(value, a));
    });
}

// Shared body of the list getters: values[i] receives the attribute of element ind[i], so the
// order of ind decides the order of the results and an index may be repeated.
template <class T>
int get_list(const char* function, QRXmodel* model, const char* attrname, int len, const int* ind,
             T* values) {
    Call call(function);
    call.text("attrname", attrname).integer("len", len).ints("ind", ind, len);
    call.pointer("values", values);
    return call.on_model(model, [&](QRXmodel& m) {
        const Attribute& a = typed<T>(attrname, false);
        require_array(len, ind, "indices");
        require_array(len, values, "values");
        const ElementSet& set = elements_of(m, a.objclass);
        // Results are written as the loop goes. With five committed elements and ind = {0, 9},
        // values[0] is filled before index 9 is refused, so after an error the caller must not
        // rely on the array.
        for (int i = 0; i < len; ++i) {
            values[i] = readable<T>(set.get<Stored<T>>(a, checked_index(set, a, ind[i])), a);
        }
    });
}

// Every index and value is checked before the first is written.
template <class T>
int set_list(const char* function, QRXmodel* model, const char* attrname, int len, const int* ind,
             const T* values) {
    Call call(function);
    call.text("attrname", attrname).integer("len", len).ints("ind", ind, len);
    record_list(call, values, len);
    return call.on_model(model, [&](QRXmodel& m) {
        const Attribute& a = typed<T>(attrname, false);
        require_settable(a);
        require_array(len, ind, "indices");
        require_array(len, values, "values");
        ElementSet& set = elements_of(m, a.objclass);
        // Holds the converted values until the whole list has passed. A bad entry at the end, or a
        // failed allocation while copying texts, therefore leaves the elements as they were.
        std::vector<Stored<T>> staged;
        staged.reserve(len);
        for (int i = 0; i < len; ++i) {
            checked_index(set, a, ind[i]);
            staged.push_back(storable(values[i], a));
        }
        // Values are put in list order, so an index that occurs twice is put twice, the later
        // value last. The indices were checked in the loop above and need no second check.
        for (int i = 0; i < len; ++i) set.put(a, ind[i], std::move(staged[i]));
    });
}

const Attribute& controlled_attribute(std::string_view name, std::optional<int> element) {
    const Attribute* a = find_attribute(name);
    if (!a) throw control::ControlError("unknown attribute " + quoted(name));
    // The test fails when the attribute's level and the presence of an element disagree. A model
    // attribute with element 2 gives true against false and "has no elements"; an element
    // attribute without an index gives false against true and "needs an element".
    if ((a->objclass == QRX_ATTRCLASS_MODEL) != !element) {
        throw control::ControlError("attribute " + quoted(a->name) +
                                    (element ? " has no elements" : " needs an element"));
    }
    return *a;
}

// Same range as checked_index, but it throws ControlError: a wrong index here is a mistake in the
// test and must not look like an error code of the library.
void check_controlled_index(const ElementSet& set, int element) {
    if (element < 0 || element >= set.committed()) {
        throw control::ControlError("no element " + std::to_string(element));
    }
}

// Unset fits each type, so a test can take a value away again. NullText fits strings only, because
// only they can be handed out as a null pointer.
bool fits(const Attribute& a, const Value& value) {
    if (std::holds_alternative<Unset>(value)) return true;
    switch (a.type) {
        case QRX_ATTRTYPE_CHAR:
            return std::holds_alternative<char>(value);
        case QRX_ATTRTYPE_INT:
            return std::holds_alternative<int>(value);
        case QRX_ATTRTYPE_DOUBLE:
            return std::holds_alternative<double>(value);
        case QRX_ATTRTYPE_STRING:
            return std::holds_alternative<std::string>(value) ||
                   std::holds_alternative<NullText>(value);
        default:
            return false;
    }
}

}  // namespace
}  // namespace qrx

namespace qrx::control {

// Writes a value for a test without asking whether the attribute is settable, so results that the
// library calls refuse to set can be planted here.
void set_value(QRXmodel* model, std::string_view name, std::optional<int> element, Value value) {
    QRXmodel& m = controlled(model);
    const Attribute& a = controlled_attribute(name, element);
    if (!fits(a, value)) throw ControlError("a value of the wrong type for " + quoted(a.name));
    if (!element) {
        // model_value prefers the computed count, so a value stored for such an attribute would
        // never be read back.
        if (a.count) throw ControlError(quoted(a.name) + " is computed from the model");
        m.values[a.id] = std::move(value);
        return;
    }
    ElementSet& set = elements_of(m, a.objclass);
    check_controlled_index(set, *element);
    set.put_value(a, *element, value);
}

// Unlike the library getters, this works while the model is optimizing, and it returns an unset
// model value as it is instead of failing.
Value get_value(QRXmodel* model, std::string_view name, std::optional<int> element) {
    QRXmodel& m = controlled(model);
    const Attribute& a = controlled_attribute(name, element);
    if (!element) {
        // The value may live in this local, so a copy is returned and not the reference.
        Value scratch;
        return copy_of(model_value(m, a, scratch));
    }
    const ElementSet& set = elements_of(m, a.objclass);
    check_controlled_index(set, *element);
    return set.value(a, *element);
}

// Sets the flag that require_idle tests; it stays as set here until something changes it again.
void set_optimizing(QRXmodel* model, bool optimizing) {
    controlled(model).optimizing = optimizing;
}

}  // namespace qrx::control

using namespace qrx;

extern "C" {

// Each output pointer is optional: a null one is skipped, so a caller can ask for just the type or
// just the class.
int QRXgetattrinfo(QRXmodel* model, const char* attrname, int* datatypeP, int* attrclassP,
                   int* settableP) {
    Call call(__func__);
    call.text("attrname", attrname);
    return call.on_model(model, [&](QRXmodel&) {
        const Attribute& a = named(attrname);
        if (datatypeP) *datatypeP = a.type;
        if (attrclassP) *attrclassP = a.objclass;
        if (settableP) *settableP = a.settable ? 1 : 0;
    });
}

// The result is a count and not an error code, so this does not go through on_model. An injected
// fault returns its code as the count, and a handle that is not live gives 0.
int QRXgetnumattributes(QRXmodel* model) {
    Call call(__func__);
    if (std::optional<int> code = call.fault()) return *code;
    return live(model) ? attribute_count() : 0;
}

// Valid numbers run from 0 to QRXgetnumattributes() - 1. The name handed out points into the
// attribute's own string and must not be freed by the caller.
int QRXgetattrname(QRXmodel* model, int i, const char** attrnameP) {
    Call call(__func__);
    call.integer("i", i);
    return call.on_model(model, [&](QRXmodel&) {
        require_out(attrnameP, "name");
        if (i < 0 || i >= attribute_count()) {
            fail(QRX_ERROR_INDEX_OUT_OF_RANGE, "No attribute number " + std::to_string(i));
        }
        *attrnameP = attribute_at(i).name.c_str();
    });
}

// Only the name is checked; no value is read, so an attribute without a value is accepted here and
// refused later by its getter.
int QRXprefetchattr(QRXmodel* model, const char* attrname) {
    Call call(__func__);
    call.text("attrname", attrname);
    return call.on_model(model, [&](QRXmodel&) { named(attrname); });
}

// In these wrappers the pointer or value type selects T, and with it the type code that is
// demanded. __func__ is passed from here because inside the template it would name the template,
// and faults and records go by the public name.
int QRXgetintattr(QRXmodel* model, const char* attrname, int* valueP) {
    return get_model(__func__, model, attrname, valueP);
}
int QRXgetdblattr(QRXmodel* model, const char* attrname, double* valueP) {
    return get_model(__func__, model, attrname, valueP);
}
int QRXgetstrattr(QRXmodel* model, const char* attrname, const char** valueP) {
    return get_model(__func__, model, attrname, valueP);
}
int QRXsetintattr(QRXmodel* model, const char* attrname, int value) {
    return set_model(__func__, model, attrname, value);
}
int QRXsetdblattr(QRXmodel* model, const char* attrname, double value) {
    return set_model(__func__, model, attrname, value);
}
int QRXsetstrattr(QRXmodel* model, const char* attrname, const char* value) {
    return set_model(__func__, model, attrname, value);
}

int QRXgetcharattrelement(QRXmodel* model, const char* attrname, int element, char* valueP) {
    return get_element(__func__, model, attrname, element, valueP);
}
int QRXgetintattrelement(QRXmodel* model, const char* attrname, int element, int* valueP) {
    return get_element(__func__, model, attrname, element, valueP);
}
int QRXgetdblattrelement(QRXmodel* model, const char* attrname, int element, double* valueP) {
    return get_element(__func__, model, attrname, element, valueP);
}
int QRXgetstrattrelement(QRXmodel* model, const char* attrname, int element, const char** valueP) {
    return get_element(__func__, model, attrname, element, valueP);
}
int QRXsetcharattrelement(QRXmodel* model, const char* attrname, int element, char value) {
    return set_element(__func__, model, attrname, element, value);
}
int QRXsetintattrelement(QRXmodel* model, const char* attrname, int element, int value) {
    return set_element(__func__, model, attrname, element, value);
}
int QRXsetdblattrelement(QRXmodel* model, const char* attrname, int element, double value) {
    return set_element(__func__, model, attrname, element, value);
}
int QRXsetstrattrelement(QRXmodel* model, const char* attrname, int element, const char* value) {
    return set_element(__func__, model, attrname, element, value);
}

int QRXgetcharattrlist(QRXmodel* model, const char* attrname, int len, const int* ind,
                       char* values) {
    return get_list(__func__, model, attrname, len, ind, values);
}
int QRXgetintattrlist(QRXmodel* model, const char* attrname, int len, const int* ind, int* values) {
    return get_list(__func__, model, attrname, len, ind, values);
}
int QRXgetdblattrlist(QRXmodel* model, const char* attrname, int len, const int* ind,
                      double* values) {
    return get_list(__func__, model, attrname, len, ind, values);
}
// With const char** as the result array, T is const char*, so each entry becomes a text pointer,
// or null for a null text.
int QRXgetstrattrlist(QRXmodel* model, const char* attrname, int len, const int* ind,
                      const char** values) {
    return get_list(__func__, model, attrname, len, ind, values);
}
int QRXsetcharattrlist(QRXmodel* model, const char* attrname, int len, const int* ind,
                       const char* values) {
    return set_list(__func__, model, attrname, len, ind, values);
}
int QRXsetintattrlist(QRXmodel* model, const char* attrname, int len, const int* ind,
                      const int* values) {
    return set_list(__func__, model, attrname, len, ind, values);
}
int QRXsetdblattrlist(QRXmodel* model, const char* attrname, int len, const int* ind,
                      const double* values) {
    return set_list(__func__, model, attrname, len, ind, values);
}
// The constness of the array matches the const T* parameter, which again leaves T as const char*.
// The texts are copied while staging, so the caller keeps ownership of them.
int QRXsetstrattrlist(QRXmodel* model, const char* attrname, int len, const int* ind,
                      const char* const* values) {
    return set_list(__func__, model, attrname, len, ind, values);
}

}  // extern "C"
