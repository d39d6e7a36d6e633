// Parameter lists written once. A member lists its parameters as an X-macro of rows in
// signature order: X(name) a parameter, X(name, "default") one with a default written as the
// signature writes it, QX_KEYWORD_ONLY(X) the bare `*` after which the rest are keyword-only.
//
//     #define FROM_QUADFUN_PARAMS(X) X(cls) X(x) X(Q) X(y) X(c, "None") X(z, "None") X(d, "None")
//     QX_PARAMS_STRUCT(FromQuadfunArguments, FROM_QUADFUN_PARAMS);
//
// The struct holds the signature text for the member row (FromQuadfunArguments::signature), one
// borrowed pointer per parameter read from the bound arguments (FromQuadfunArguments p(a); p.x),
// the slot of each (FromQuadfunArguments::Slot::x), their count, and the tuple of their names
// for calls that pass them by keyword. A list may hold another list's rows, whose struct then
// reads them from their first slot in the larger list on.
#pragma once

#include "function.hpp"

#include <cstddef>

namespace qx {

// A signature text, made at compile time from the fragments ", name" or ", name=default" of
// its parameters.
template <size_t N>
struct SignatureText {
    char text[N < 3 ? 3 : N] = {};

    constexpr explicit SignatureText(const char (&fragments)[N]) {
        size_t end = 0;
        text[end++] = '(';
        for (size_t i = 2; i + 1 < N; ++i) text[end++] = fragments[i];  // past the first ", "
        text[end] = ')';
    }
    constexpr operator const char*() const { return text; }
};

// A new tuple of the interned names, in their order.
template <size_t N>
Ref name_tuple(const char* const (&spellings)[N]) {
    Ref tuple = Ref::own(PyTuple_New(static_cast<Py_ssize_t>(N)));
    for (size_t i = 0; i < N; ++i) {
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), interned(spellings[i]).release());
    }
    return tuple;
}

}  // namespace qx

// The slots are a plain enum of size_t, as they add to a first slot to index the bound
// arguments; the fields are read in the constructor's body, as the rows are a list.
// NOLINTBEGIN(performance-enum-size,cppcoreguidelines-prefer-member-initializer)
#define QX_KEYWORD_ONLY(X) X##_KEYWORD_ONLY()

#define QX_PARAM_TEXT(name, ...) ", " #name __VA_OPT__("=" __VA_ARGS__)
#define QX_PARAM_TEXT_KEYWORD_ONLY() ", *"
#define QX_PARAM_NAME_TEXT(name, ...) ", " #name
#define QX_PARAM_NAME_TEXT_KEYWORD_ONLY() ", *"
#define QX_PARAM_SLOT(name, ...) name,
#define QX_PARAM_SLOT_KEYWORD_ONLY()
#define QX_PARAM_FIELD(name, ...) PyObject* name = nullptr;
#define QX_PARAM_FIELD_KEYWORD_ONLY()
#define QX_PARAM_READ(name, ...) name = bound[first_slot + Slot::name];
#define QX_PARAM_READ_KEYWORD_ONLY()
#define QX_PARAM_SPELLING(name, ...) #name,
#define QX_PARAM_SPELLING_KEYWORD_ONLY()

// The struct of LIST described above.
// clang-format off
#define QX_PARAMS_STRUCT(Type, LIST)                                                \
    struct Type {                                                                   \
        struct Slot {                                                               \
            enum : size_t { LIST(QX_PARAM_SLOT) };                                  \
        };                                                                          \
        [[maybe_unused]] static constexpr ::qx::SignatureText signature{            \
            "" LIST(QX_PARAM_TEXT)};                                                \
        static constexpr const char* spellings[] = {LIST(QX_PARAM_SPELLING)};       \
        [[maybe_unused]] static constexpr size_t count =                            \
            sizeof spellings / sizeof *spellings;                                   \
        static ::qx::Ref keywords() { return ::qx::name_tuple(spellings); }         \
                                                                                    \
        explicit Type(const ::qx::Args& bound, size_t first_slot = 0) {             \
            LIST(QX_PARAM_READ)                                                     \
        }                                                                           \
        LIST(QX_PARAM_FIELD)                                                        \
    }
// clang-format on
// NOLINTEND(performance-enum-size,cppcoreguidelines-prefer-member-initializer)

// The signature of LIST with no default: that of a validator which is handed every argument
// of a member by keyword.
#define QX_SIGNATURE_WITHOUT_DEFAULTS(LIST) ::qx::SignatureText("" LIST(QX_PARAM_NAME_TEXT))
