// Inner working of the stand-in solver library: failures, the attribute catalogue, element
// storage, the handles and the recording of calls.
#pragma once

#include "quorix130.h"
#include "quorix130_control.hpp"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace qrx {

using control::NullText;
using control::Unset;
using control::Value;

// A copy of a value, made from the alternative it holds: when the copy of a text fails,
// libstdc++'s own copy constructor of this variant (never valueless) destroys an alternative
// that it never made.
inline Value copy_of(const Value& value) {
    return std::visit(
        [](const auto& held) {
            return Value(std::in_place_type<std::decay_t<decltype(held)>>, held);
        },
        value);
}
std::vector<Value> copies_of(const std::vector<Value>& values);

// A refused call: the code it returns and the text it leaves as the last error.
struct Failure {
    int code;
    std::string text;
};

[[noreturn]] inline void fail(int code, std::string text) {
    throw Failure{code, std::move(text)};
}

// Names of attributes and functions match regardless of case.
bool same_name(std::string_view a, std::string_view b);
std::string quoted(std::string_view name);  // 'name', for error texts

// ---- Attribute catalogue

// Ids of the built-in attributes, in catalogue order. Attributes added through the test
// control get ids from first_added_id on, never reused.
enum AttrId : int {
    NumVars,
    NumConstrs,
    NumQConstrs,
    NumGenConstrs,
    NumNZs,
    NumQNZs,
    ModelName,
    ModelSense,
    ObjCon,
    ObjVal,
    Status,
    LB,
    UB,
    Obj,
    VType,
    VarName,
    BranchPriority,
    Start,
    X,
    RC,
    VBasis,
    RHS,
    Sense,
    ConstrName,
    Lazy,
    Pi,
    Slack,
    QCRHS,
    QCSense,
    QCName,
    QCPi,
    QCSlack,
    GenConstrName,
    GenConstrType,
    FuncPieces,
    builtin_count
};
constexpr int first_added_id = 1000;

struct Attribute {
    int id;
    std::string name;
    int type;      // QRX_ATTRTYPE_*, or any other code for an added attribute
    int objclass;  // QRX_ATTRCLASS_*
    bool settable;
    Value initial;                            // value of a new model or element
    std::string accepted = {};                // characters a char attribute takes; empty: any
    int (*count)(const QRXmodel&) = nullptr;  // model counts are computed, never stored
};

const Attribute* find_attribute(std::string_view name);
int attribute_count();
const Attribute& attribute_at(int i);  // catalogue order
const Attribute& builtin(AttrId id);
void forget_added_attributes();
const char* type_noun(int type);  // "char", "int", "double", "string"

// A char that `a` takes; refuses others.
void check_char(const Attribute& a, char c);
// The sense and variable-type characters of elements added directly.
void check_sense(char sense);
void check_vtype(char vtype);

// ---- Element storage

enum class State : uint8_t { set, unset, null_text };

// One attribute's values over the elements of a set, made once a value is first written.
template <class T>
struct Column {
    T initial{};
    State initial_state = State::set;
    std::vector<T> data;
    std::vector<State> state;
};
using AnyColumn = std::variant<Column<char>, Column<int>, Column<double>, Column<std::string>>;

template <class T>
struct Cell {
    const T* value;  // null unless state is State::set
    State state;
};

template <class T>
Cell<T> cell_of(const Value& v) {
    if (const T* value = std::get_if<T>(&v)) return {value, State::set};
    return {nullptr, std::holds_alternative<NullText>(v) ? State::null_text : State::unset};
}

template <class T>
Cell<T> initial_cell(const Attribute& a) {
    return cell_of<T>(a.initial);
}

// The variables or constraints of one class: `committed` elements that attribute calls reach
// by index, followed by pending ones that the next update commits. Elements marked for
// removal stay until then.
class ElementSet {
  public:
    int committed() const { return committed_; }
    int total() const { return total_; }
    int pending_count() const { return total_ - committed_; }
    int doomed_count() const;

    // Makes room for `count` more elements that write the attributes `written`: their columns
    // exist and every column has room, so that those additions and writes cannot fail.
    void make_room(std::initializer_list<AttrId> written, int count);
    int add();  // a pending element; its position
    void doom(int position) { doomed_[position] = true; }
    // Each position's new one at the next commit, or -1 for a doomed element.
    std::vector<int> renumbering() const;
    // Drops doomed elements and commits pending ones, by their renumbering.
    void commit(const std::vector<int>& new_position) noexcept;

    template <class T>
    Cell<T> get(const Attribute& a, int position) const {
        auto it = columns_.find(a.id);
        if (it == columns_.end()) return initial_cell<T>(a);
        const Column<T>& c = std::get<Column<T>>(it->second);
        State state = c.state[position];
        return {state == State::set ? &c.data[position] : nullptr, state};
    }
    template <class T>
    void put(const Attribute& a, int position, T value) {
        Column<T>& c = std::get<Column<T>>(column(a));
        c.data[position] = std::move(value);
        c.state[position] = State::set;
    }
    Value value(const Attribute& a, int position) const;
    void put_value(const Attribute& a, int position, const Value& value);

  private:
    AnyColumn& column(const Attribute& a);

    int committed_ = 0;
    int total_ = 0;
    std::vector<bool> doomed_;
    std::map<int, AnyColumn> columns_;
};

// Room in `values` for `extra` more, grown as push_back grows it.
template <class V>
void room_for(V& values, size_t extra) {
    if (values.capacity() - values.size() >= extra) return;
    values.reserve(std::max(values.size() + extra, 2 * values.size()));
}

// Keeps the entries whose new position is not -1, each moved to that position.
template <class V>
void compact(V& values, const std::vector<int>& new_position) noexcept {
    size_t kept = 0;
    for (size_t i = 0; i < new_position.size(); ++i) {
        if (new_position[i] < 0) continue;
        if (kept != i) values[kept] = std::move(values[i]);
        ++kept;
    }
    values.resize(kept);
}

struct Term {
    int col;  // variable position
    double val;
};
struct QTerm {
    int row, col;  // variable positions
    double val;
};

// ---- Handles

bool live(const QRXenv* env);
bool live(const QRXmodel* model);
bool live(const QRXbatch* batch);
void enlist(const QRXenv* env);
void enlist(const QRXmodel* model);
void enlist(const QRXbatch* batch);
void delist(const QRXenv* env) noexcept;
void delist(const QRXmodel* model) noexcept;
void delist(const QRXbatch* batch) noexcept;
// For the test control.
std::vector<QRXbatch*> live_batches();

// A handle just made, freed again unless the call gives it out (`release`): whatever fails
// after it was made leaves nothing behind. It is live from its construction on.
template <class T>
class Made {
  public:
    explicit Made(std::unique_ptr<T> handle) : handle_(std::move(handle)) { enlist(handle_.get()); }
    Made(const Made&) = delete;
    Made& operator=(const Made&) = delete;
    ~Made() {
        if (handle_) delist(handle_.get());
    }
    T* get() const { return handle_.get(); }
    T* operator->() const { return handle_.get(); }
    T* release() { return handle_.release(); }

  private:
    std::unique_ptr<T> handle_;
};

QRXenv& require(QRXenv* env);
QRXmodel& require(QRXmodel* model);
QRXbatch& require(QRXbatch* batch);
template <class T>
void require_out(T* out, const char* what) {
    if (!out) fail(QRX_ERROR_NULL_ARGUMENT, std::string("No place given for the ") + what);
}
// An array of `count` elements: the count must not be negative, the array given unless empty.
inline void require_array(int count, const void* array, const char* what) {
    if (count < 0) fail(QRX_ERROR_INVALID_ARGUMENT, std::string("Negative count of ") + what);
    if (count > 0 && !array) fail(QRX_ERROR_NULL_ARGUMENT, std::string("No array of ") + what);
}
// For the test control: the model behind a live handle.
QRXmodel& controlled(QRXmodel* model);

void reset_exchange();

// ---- Calls

// The failure of an allocation of the library's own: its code, and its text, short enough for
// a string to hold in place, so that storing it needs no allocation.
inline constexpr const char* out_of_memory_text = "Out of memory";
int out_of_memory(std::string* sink) noexcept;
// Leaves a failure's text in `sink` (null: drops it); false when it could not be stored, and
// the out-of-memory text was stored instead.
bool leave_text(std::string* sink, const std::string& text) noexcept;

// The recording of one library call: counts it, keeps its arguments as the function's last
// call, and runs its body with failures turned into codes and error texts. No exception leaves
// it: a record that cannot be kept for want of memory is dropped, and makes the call fail with
// the out-of-memory code before its work.
class Call {
  public:
    explicit Call(const char* function) noexcept;

    Call& integer(const char* name, long long value) noexcept;
    Call& real(const char* name, double value) noexcept;
    Call& text(const char* name, const char* value) noexcept;
    Call& pointer(const char* name, const void* value) noexcept;
    Call& ints(const char* name, const int* values, int count) noexcept;
    Call& chars(const char* name, const char* values, int count) noexcept;

    // Runs `body`; a failure's text goes to `sink` (null: the text is dropped).
    template <class B>
    int run(std::string* sink, B&& body) noexcept {
        if (unrecorded_) return out_of_memory(sink);
        try {
            raise_fault(false);
            body();
            raise_fault(true);
            return 0;
        } catch (const Failure& f) {
            return leave_text(sink, f.text) ? f.code : QRX_ERROR_OUT_OF_MEMORY;
        } catch (const std::exception&) {
            return out_of_memory(sink);
        }
    }
    template <class B>
    int on_env(QRXenv* env, B&& body) noexcept;
    template <class B>
    int on_model(QRXmodel* model, B&& body) noexcept;
    template <class B>
    int on_batch(QRXbatch* batch, B&& body) noexcept;

    // For functions without a code: the code of a fault that is due.
    std::optional<int> fault() noexcept;

  private:
    // Fails with the armed fault, if it is due before (false) or after (true) the work.
    void raise_fault(bool after_work);
    // Records the argument that `make` gives.
    template <class M>
    Call& record(const char* name, M&& make) noexcept;

    int slot_;
    bool unrecorded_ = false;
};

}  // namespace qrx

struct QRXenv {
    std::string error;
    bool batch_owned = false;  // the environment of a batch handle, freed with it
};

struct QRXmodel {
    QRXenv* env = nullptr;
    std::string error;
    bool optimizing = false;
    std::map<int, qrx::Value> values;  // model attributes written so far
    qrx::ElementSet vars, constrs, qconstrs, genconstrs;
    std::vector<std::vector<qrx::Term>> rows;  // linear terms of each constraint, by position
    std::vector<qrx::QTerm> qterms, pending_qterms;
};

struct QRXbatch {
    std::string id;
    QRXenv* env = nullptr;
    std::vector<qrx::Value> cache;  // attribute values as of the last open or update
    bool free_refused = false;      // by an injected fault: the next reset frees it
};

namespace qrx {

ElementSet& elements_of(QRXmodel& model, int objclass);

template <class B>
int Call::on_env(QRXenv* env, B&& body) noexcept {
    return run(live(env) ? &env->error : nullptr, [&] { body(require(env)); });
}
template <class B>
int Call::on_model(QRXmodel* model, B&& body) noexcept {
    return run(live(model) ? &model->error : nullptr, [&] { body(require(model)); });
}
template <class B>
int Call::on_batch(QRXbatch* batch, B&& body) noexcept {
    return run(live(batch) ? &batch->env->error : nullptr, [&] { body(require(batch)); });
}

}  // namespace qrx
