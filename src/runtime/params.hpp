// Parameter lists written once. The rule: a member whose signature has a default, a `*` (the
// keyword-only marker, `*args`, `**kwargs`) or more than three parameters declares a list and
// reads its arguments by name; any other member writes its signature text in its row and reads
// the slots by position, a[0] to a[2], which the text shows beside it. A list of three plain
// parameters or fewer is kept only as the rows another list holds.
//
// A list is an X-macro of rows in signature order: X(name) a parameter, X(name, "default") one
// with a default written as the signature writes it, QX_KEYWORD_ONLY(X) the bare `*` after
// which the rest are keyword-only, QX_VARARGS(X, name) `*name` (a tuple) and QX_VARKW(X, name)
// `**name` (a dict).
//
//     #define FROM_QUADFUN_PARAMS(X) X(cls) X(x) X(Q) X(y) X(c, "None") X(z, "None") X(d, "None")
//     QX_PARAMS_STRUCT(FromQuadfunArguments, FROM_QUADFUN_PARAMS);
//
// The struct holds the signature text for the member row (FromQuadfunArguments::signature), one
// borrowed pointer per parameter read from the bound arguments (FromQuadfunArguments p(a); p.x),
// the slot of each (FromQuadfunArguments::Slot::x), their count, and the tuple of their names
// for calls that pass them by keyword. A list may hold another list's rows, whose struct then
// reads them where they stand in the larger one: Inner::within<Outer>(a) finds that slot at
// compile time, and fails to compile unless Outer holds Inner's rows, in order. Where
// assertions are compiled in (the debug build), a list read under a signature of another count
// fails, as does a read a[i] beyond the signature (qx::Args).
#pragma once

#include "function.hpp"

#include <cassert>
#include <cstddef>
#include <string_view>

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

// Whether the spellings of `inner` stand in `outer` from slot `first` on.
template <size_t O, size_t I>
constexpr bool rows_at(const char* const (&outer)[O], const char* const (&inner)[I], size_t first) {
    for (size_t i = 0; i < I; ++i) {
        if (first + i >= O || std::string_view(outer[first + i]) != inner[i]) return false;
    }
    return true;
}

// The slot from which the spellings of `inner` stand in `outer`, or the count of outer's, a
// slot no read can take. A list's names are its struct's fields, so they stand there once.
template <size_t O, size_t I>
constexpr size_t slot_of_rows(const char* const (&outer)[O], const char* const (&inner)[I]) {
    for (size_t first = 0; first < O; ++first) {
        if (rows_at(outer, inner, first)) return first;
    }
    return O;
}

// The first slot of the list Inner's rows within the list Outer's.
template <class Outer, class Inner>
constexpr size_t first_slot_within() {
    constexpr size_t first = slot_of_rows(Outer::spellings, Inner::spellings);
    static_assert(first < Outer::count, "the larger list holds the rows of the smaller in order");
    return first;
}

template <size_t first>
struct FirstSlot {};

}  // namespace qx

// The slots are a plain enum of size_t, as they add to a first slot to index the bound
// arguments; the fields are read in the constructor's body, as the rows are a list. Slots and
// fields are named as Python spells the parameters (batchID, A).
// NOLINTBEGIN(performance-enum-size,cppcoreguidelines-prefer-member-initializer)
#define QX_KEYWORD_ONLY(X) X##_KEYWORD_ONLY()
#define QX_VARARGS(X, name) X##_VARARGS(name)
#define QX_VARKW(X, name) X##_VARKW(name)

#define QX_PARAM_TEXT(name, ...) ", " #name __VA_OPT__("=" __VA_ARGS__)
#define QX_PARAM_TEXT_KEYWORD_ONLY() ", *"
#define QX_PARAM_TEXT_VARARGS(name) ", *" #name
#define QX_PARAM_TEXT_VARKW(name) ", **" #name
#define QX_PARAM_NAME_TEXT(name, ...) ", " #name
#define QX_PARAM_NAME_TEXT_KEYWORD_ONLY() ", *"
#define QX_PARAM_NAME_TEXT_VARARGS(name) QX_PARAM_TEXT_VARARGS(name)
#define QX_PARAM_NAME_TEXT_VARKW(name) QX_PARAM_TEXT_VARKW(name)
// NOLINTNEXTLINE(readability-identifier-naming)
#define QX_PARAM_SLOT(name, ...) name,
#define QX_PARAM_SLOT_KEYWORD_ONLY()
#define QX_PARAM_SLOT_VARARGS(name) QX_PARAM_SLOT(name)
#define QX_PARAM_SLOT_VARKW(name) QX_PARAM_SLOT(name)
// NOLINTNEXTLINE(readability-identifier-naming)
#define QX_PARAM_FIELD(name, ...) PyObject* name = nullptr;
#define QX_PARAM_FIELD_KEYWORD_ONLY()
#define QX_PARAM_FIELD_VARARGS(name) QX_PARAM_FIELD(name)
#define QX_PARAM_FIELD_VARKW(name) QX_PARAM_FIELD(name)
#define QX_PARAM_READ(name, ...) name = bound[first + Slot::name];
#define QX_PARAM_READ_KEYWORD_ONLY()
#define QX_PARAM_READ_VARARGS(name) QX_PARAM_READ(name)
#define QX_PARAM_READ_VARKW(name) QX_PARAM_READ(name)
#define QX_PARAM_SPELLING(name, ...) #name,
#define QX_PARAM_SPELLING_KEYWORD_ONLY()
#define QX_PARAM_SPELLING_VARARGS(name) QX_PARAM_SPELLING(name)
#define QX_PARAM_SPELLING_VARKW(name) QX_PARAM_SPELLING(name)

// The struct of LIST described above. The slots it reads are constants, so a read costs what
// a[0] does.
// clang-format off
#define QX_PARAMS_STRUCT(Type, LIST)                                                        \
    struct Type {                                                                           \
        struct Slot {                                                                       \
            enum : size_t { LIST(QX_PARAM_SLOT) };                                          \
        };                                                                                  \
        [[maybe_unused]] static constexpr ::qx::SignatureText signature{                    \
            "" LIST(QX_PARAM_TEXT)};                                                        \
        static constexpr const char* spellings[] = {LIST(QX_PARAM_SPELLING)};               \
        [[maybe_unused]] static constexpr size_t count =                                    \
            sizeof spellings / sizeof *spellings;                                           \
        static ::qx::Ref keywords() { return ::qx::name_tuple(spellings); }                 \
                                                                                            \
        /* The arguments of a member whose signature is this list. */                       \
        explicit Type(const ::qx::Args& bound) : Type(bound, ::qx::FirstSlot<0>{}) {        \
            assert(bound.count() == count && "a list read under another signature");        \
        }                                                                                   \
        /* This list's rows within the arguments of a member whose list is Outer. */        \
        template <class Outer>                                                              \
        static Type within(const ::qx::Args& bound) {                                       \
            assert(bound.count() == Outer::count && "a list read under another signature"); \
            return Type(bound, ::qx::FirstSlot<::qx::first_slot_within<Outer, Type>()>{});  \
        }                                                                                   \
        LIST(QX_PARAM_FIELD)                                                                \
                                                                                            \
      private:                                                                              \
        template <size_t first>                                                             \
        Type(const ::qx::Args& bound, ::qx::FirstSlot<first>) {                             \
            LIST(QX_PARAM_READ)                                                             \
        }                                                                                   \
    }
// clang-format on
// NOLINTEND(performance-enum-size,cppcoreguidelines-prefer-member-initializer)

// The signature of LIST with no default: that of a validator which is handed every argument
// of a member by keyword.
#define QX_SIGNATURE_WITHOUT_DEFAULTS(LIST) ::qx::SignatureText("" LIST(QX_PARAM_NAME_TEXT))
