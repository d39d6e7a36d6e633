// Test control of the stand-in solver library: fault injection, call records, direct access to
// stored values and the seeding of Job Exchange requests. Not part of the solver's interface;
// only the test platform module uses it. Misuse (an unknown name, a dead handle, a value of the
// wrong type) throws ControlError.
#pragma once

#include "quorix130.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qrx::control {

struct ControlError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A stored attribute value. Unset: no value yet (a solution value before a solve); NullText: a
// string that the library hands out as a null pointer.
struct Unset {
    bool operator==(const Unset&) const = default;
};
struct NullText {
    bool operator==(const NullText&) const = default;
};
using Value = std::variant<Unset, char, int, double, std::string, NullText>;

// One recorded argument of a call. Texts are kept as given; `Bytes` are character arrays read
// by count; `bool` says whether a pointer argument was null; `monostate` is a null text.
struct Bytes {
    std::string data;
};
using Arg =
    std::variant<std::monostate, long long, double, std::string, Bytes, std::vector<int>, bool>;
using CallRecord = std::vector<std::pair<std::string, Arg>>;

struct FunctionInfo {
    const char* name;
    bool can_fail;  // false for the error-text and release functions, which have no result
};

// Calls.
const std::vector<FunctionInfo>& functions();
// The next `times` calls of `function` fail with `code`, their text left where that call leaves
// its error texts. Functions without a code return `code` as their count, or a null handle.
// With `after`, a call that has a code first does its work and keeps what it made (a new
// handle too), then fails.
void fail_next(std::string_view function, int code, std::string text, int times,
               bool after = false);
long long call_count(std::string_view function);
// Failures for want of the library's own memory (the out-of-memory code) since the reset.
int out_of_memory_failures();
// The arguments of the last call of `function`, or null when it has not been called.
const CallRecord* last_call(std::string_view function);
// Forgets faults, counts, records, added attributes, Job Exchange requests and released texts.
void reset();

// Handles.
bool is_live(const void* handle);
// Whether `handle` was freed and not given out again since.
bool is_freed(const void* handle);
struct LiveCounts {
    int envs, models, batches;
};
LiveCounts live_counts();

// Attributes. `element` absent: the model attribute.
int attribute_type(std::string_view name);
void add_attribute(std::string name, int type, int objclass, bool settable);
void set_value(QRXmodel* model, std::string_view name, std::optional<int> element, Value value);
Value get_value(QRXmodel* model, std::string_view name, std::optional<int> element);
void set_optimizing(QRXmodel* model, bool optimizing);

// Model contents: the terms of a linear constraint as (column, coefficient), the quadratic
// objective terms as (row, column, coefficient), and what awaits the next update.
std::vector<std::pair<int, double>> constr_terms(QRXmodel* model, int row);
struct QTerm {
    int row, col;
    double val;
};
std::vector<QTerm> qp_terms(QRXmodel* model);
std::vector<std::pair<std::string, int>> pending(QRXmodel* model);

// Job Exchange. Attribute values are keyed by the library's attribute names.
using BatchValues = std::vector<std::pair<std::string, Value>>;
void add_batch(std::string id, int status, std::optional<std::string> solution,
               const BatchValues& values);
void set_batch(std::string_view id, const BatchValues& values);
void set_batch_solution(std::string_view id, std::optional<std::string> solution);
struct BatchInfo {
    BatchValues values;
    std::optional<std::string> solution;
    bool discarded;
    int handles;                                      // open handles on the request
    std::vector<std::pair<std::string, int>> counts;  // opened, aborted, retried, ...
};
BatchInfo batch_info(std::string_view id);
int free_calls();         // calls of QRXfree
int outstanding_texts();  // solution texts handed out and not yet released

}  // namespace qrx::control
