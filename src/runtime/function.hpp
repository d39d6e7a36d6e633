// Native function objects that behave like Python functions: name, qualified name, module,
// docstring, defaults, a signature that inspect can read, argument errors worded like the
// interpreter's, method binding when they sit in a class, and vectorcall, with a fast path
// for calls that need no binding.
#pragma once

#include "ref.hpp"

#include <cassert>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <utility>

namespace qx {

// The bound arguments of one call, one slot per parameter in signature order; a `*args`
// parameter holds a tuple, a `**kwargs` parameter a dict. All borrowed for the duration of
// the call. A slot beyond the signature is caught where assertions are compiled in (the debug
// build), which alone keeps the count; in release builds the arguments cost what the bare
// pointer does.
class Args {
  public:
#ifdef NDEBUG
    explicit Args(std::span<PyObject* const> slots) : slots_(slots.data()) {}
#else
    explicit Args(std::span<PyObject* const> slots) : slots_(slots.data()), count_(slots.size()) {}
    size_t count() const { return count_; }
#endif
    PyObject* operator[](size_t i) const {
        assert(i < count_ && "a slot beyond the signature");
        return slots_[i];
    }

  private:
    PyObject* const* slots_;
#ifndef NDEBUG
    size_t count_;
#endif
};

// A member's body: its result, or an empty Ref with the exception set where a refusal is an
// expected answer (qx::refused).
using Impl = Ref (*)(const Args&);

// A docstring in the house layout, one field per section, each holding the section's lines
// without their indent, joined by '\n' (continuation lines of an argument's description
// start with 6 spaces). Null: the section is absent. `property` heads a property's text in
// place of `routine`.
struct DocSections {
    const char* routine = nullptr;
    const char* property = nullptr;
    const char* purpose = nullptr;
    const char* arguments = nullptr;
    const char* returns = nullptr;  // RETURN VALUE
    const char* example = nullptr;
    const char* notes = nullptr;
};

// A docstring: none, plain text used as it is, or sections laid out when the function is made.
class Doc {
  public:
    constexpr Doc() = default;
    constexpr Doc(const char* text) : text_(text) {}
    constexpr Doc(const DocSections& sections) : sections_(&sections) {}

    // The text as a str, or None when there is none.
    Ref render() const;

  private:
    const char* text_ = nullptr;
    const DocSections* sections_ = nullptr;
};

enum class Kind : std::uint8_t { function, method, staticmethod, classmethod, property };

// One row of a member table. `signature` is the parameter list as Python writes it, for
// example "(self, *shape, order='C')" or "(cls, *args, **kwargs)". A default is a literal
// (None, True, False, a number, a quoted string) or else a Python expression such as
// "QRX.MINIMIZE", whose value the module body gives when it creates the function.
struct Member {
    const char* name = nullptr;
    Kind kind = Kind::function;
    const char* signature = nullptr;
    Impl impl = nullptr;
    Doc doc = {};
};

// The values of the defaults that a signature writes as expressions, by parameter name
// (borrowed; the function keeps its own references).
using ComputedDefaults = std::initializer_list<std::pair<const char*, PyObject*>>;

// A new function object for `member`. `qualprefix` is the class name for members (null for
// module functions); `globals` is the namespace the function reports as its module's.
// `computed` must give exactly the defaults that the signature writes as expressions.
Ref make_function(const Member& member, PyObject* module_name, const char* qualprefix,
                  PyObject* globals, ComputedDefaults computed = {});

// The object to place in a class namespace: the function itself for methods, wrapped in
// staticmethod, classmethod or property as the kind says.
Ref make_member(const Member& member, PyObject* module_name, const char* qualprefix,
                PyObject* globals, ComputedDefaults computed = {});

}  // namespace qx
