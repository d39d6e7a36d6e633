// The types of the solver library's attribute values as one table: a row per type code that
// QRXgetattrinfo gives (and that the batch attribute flags hold), with the C type of a value,
// the NumPy dtype of the arrays that matrix handles read such values into, and the library's
// calls for such values. Code that differs by type asks for the row of a code
// (`with_row`) and works on that row's C type; a call that the library lacks for a type is
// null in its row.
#pragma once

#include "ref.hpp"

#include <cstddef>
#include <tuple>
#include <type_traits>

#include "quorix130.h"

namespace qx::attrtype {

// The list calls of values of C type T.
template <class T>
using ListRead = int (*)(QRXmodel*, const char*, int, const int*, T*);
template <class T>
using ListWrite = int (*)(QRXmodel*, const char*, int, const int*, const T*);

// The row of the values of C type T (const char* for texts).
template <class T>
struct Row {
    int code;
    // The dtype of getAttr's arrays: the NumPy type of that name (numpy.int32), or, without
    // `numpy_type`, the dtype text itself ("U1").
    const char* dtype;
    bool numpy_type;
    ListRead<T> get_list;
    ListWrite<T> set_list;
    int (*get_element)(QRXmodel*, const char*, int, T*);
    int (*set_element)(QRXmodel*, const char*, int, T);
    int (*get_model)(QRXmodel*, const char*, T*);
    int (*set_model)(QRXmodel*, const char*, T);
    int (*get_batch)(QRXbatch*, const char*, T*);
};

// Whether values of C type T are numbers, which NumPy holds as they are.
template <class T>
inline constexpr bool holds_numbers = std::is_same_v<T, int> || std::is_same_v<T, double>;

// In the order of the codes; the character type has no model-level call, and only integers and
// texts have batch calls.
inline constexpr std::tuple rows{
    Row<char>{QRX_ATTRTYPE_CHAR, "U1", false, QRXgetcharattrlist, QRXsetcharattrlist,
              QRXgetcharattrelement, QRXsetcharattrelement, nullptr, nullptr, nullptr},
    Row<int>{QRX_ATTRTYPE_INT, "int32", true, QRXgetintattrlist, QRXsetintattrlist,
             QRXgetintattrelement, QRXsetintattrelement, QRXgetintattr, QRXsetintattr,
             QRXgetbatchintattr},
    Row<double>{QRX_ATTRTYPE_DOUBLE, "float64", true, QRXgetdblattrlist, QRXsetdblattrlist,
                QRXgetdblattrelement, QRXsetdblattrelement, QRXgetdblattr, QRXsetdblattr, nullptr},
    Row<const char*>{QRX_ATTRTYPE_STRING, "object", false, QRXgetstrattrlist, QRXsetstrattrlist,
                     QRXgetstrattrelement, QRXsetstrattrelement, QRXgetstrattr, QRXsetstrattr,
                     QRXgetbatchstrattr},
};

inline constexpr size_t row_count = std::tuple_size_v<decltype(rows)>;

// on_row(row) for the row of `code`, else otherwise(); both give the same type.
template <size_t i = 0, class OnRow, class Otherwise>
decltype(auto) with_row(int code, OnRow&& on_row, Otherwise&& otherwise) {
    if constexpr (i == row_count) {
        return otherwise();
    } else {
        if (std::get<i>(rows).code == code) return on_row(std::get<i>(rows));
        return with_row<i + 1>(code, on_row, otherwise);
    }
}

// Whether the values of the row of `code` are numbers; no for a code of no row.
inline bool numeric(int code) {
    return with_row(
        code, []<class T>(const Row<T>&) { return holds_numbers<T>; }, [] { return false; });
}

// The code of a type code that Python code gave: the first row, in the order of the table,
// whose code it equals (`attrtype == code`); -1 for none.
template <size_t i = 0>
int type_code_of(PyObject* attrtype) {
    if constexpr (i == row_count) {
        return -1;
    } else {
        int code = std::get<i>(rows).code;
        if (check(PyObject_RichCompareBool(attrtype, integer(code).get(), Py_EQ))) return code;
        return type_code_of<i + 1>(attrtype);
    }
}

}  // namespace qx::attrtype
