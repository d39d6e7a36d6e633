// The library's functions as the test control knows them: call counts, the last call's
// arguments and armed faults.
#include "internal.hpp"

#include <cctype>
#include <cstdlib>
#include <new>
#include <unordered_map>

namespace qrx {
namespace {

// Every function of the C interface. Those without a result cannot be made to fail.
const std::vector<control::FunctionInfo> function_table = {
    {"QRXgeterrormsg", false},
    {"QRXgetmerrormsg", false},
    {"QRXloadenv", true},
    {"QRXfreeenv", false},
    {"QRXnewmodel", true},
    {"QRXfreemodel", true},
    {"QRXgetenv", true},
    {"QRXaddvar", true},
    {"QRXaddconstr", true},
    {"QRXaddconstrs", true},
    {"QRXaddqconstr", true},
    {"QRXaddgenconstr", true},
    {"QRXdelvars", true},
    {"QRXdelconstrs", true},
    {"QRXdelqconstrs", true},
    {"QRXdelgenconstrs", true},
    {"QRXupdatemodel", true},
    {"QRXgetattrinfo", true},
    {"QRXgetnumattributes", true},
    {"QRXgetattrname", true},
    {"QRXprefetchattr", true},
    {"QRXgetintattr", true},
    {"QRXgetdblattr", true},
    {"QRXgetstrattr", true},
    {"QRXsetintattr", true},
    {"QRXsetdblattr", true},
    {"QRXsetstrattr", true},
    {"QRXgetcharattrelement", true},
    {"QRXgetintattrelement", true},
    {"QRXgetdblattrelement", true},
    {"QRXgetstrattrelement", true},
    {"QRXsetcharattrelement", true},
    {"QRXsetintattrelement", true},
    {"QRXsetdblattrelement", true},
    {"QRXsetstrattrelement", true},
    {"QRXgetcharattrlist", true},
    {"QRXgetintattrlist", true},
    {"QRXgetdblattrlist", true},
    {"QRXgetstrattrlist", true},
    {"QRXsetcharattrlist", true},
    {"QRXsetintattrlist", true},
    {"QRXsetdblattrlist", true},
    {"QRXsetstrattrlist", true},
    {"QRXXloadmodel", true},
    {"QRXaddqpterms", true},
    {"QRXgetbatch", true},
    {"QRXgetbatchenv", true},
    {"QRXgetbatchattrflags", true},
    {"QRXgetbatchintattr", true},
    {"QRXgetbatchstrattr", true},
    {"QRXgetnumbatchattributes", true},
    {"QRXgetbatchattrname", true},
    {"QRXabortbatch", true},
    {"QRXretrybatch", true},
    {"QRXdiscardbatch", true},
    {"QRXupdatebatch", true},
    {"QRXfreebatch", true},
    {"QRXgetbatchjsonsolution", true},
    {"QRXwritebatchjsonsolution", true},
    {"QRXfree", false},
};

// The slot sits at the same index as its function in function_table. The flag called is kept
// beside last because a call without arguments also leaves last empty. fault_times counts the
// failures still to come; 0 means none is armed.
struct Slot {
    long long count = 0;
    bool called = false;
    control::CallRecord last;
    int fault_times = 0;
    int fault_code = 0;
    bool fault_after = false;
    std::string fault_text;
};

// The table, and the index that finds a function's place in it, are made when the library
// loads: a call never allocates to find its place.
std::vector<Slot> slot_table(function_table.size());

// The keys may view the names in function_table, which is const and defined earlier in this file,
// so it is built first and its names stay put.
const std::unordered_map<std::string_view, int> slot_index = [] {
    std::unordered_map<std::string_view, int> map;
    for (size_t i = 0; i < function_table.size(); ++i) {
        map.emplace(function_table[i].name, static_cast<int>(i));
    }
    return map;
}();

std::vector<Slot>& slots() {
    return slot_table;
}

// -1 for a name that is no function of the library.
int find_slot(std::string_view name) {
    auto it = slot_index.find(name);
    return it == slot_index.end() ? -1 : it->second;
}

int known_slot(std::string_view name) {
    int slot = find_slot(name);
    if (slot < 0) throw control::ControlError("no library function " + std::string(name));
    return slot;
}

}  // namespace

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // std::tolower is undefined for negative values other than EOF, and a plain char can be
        // negative, hence the casts.
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

std::string quoted(std::string_view name) {
    return "'" + std::string(name) + "'";
}

namespace {
int out_of_memory_count = 0;
}  // namespace

// An exception out of the assignment would end the process, since this function is noexcept and is
// itself the last resort.
int out_of_memory(std::string* sink) noexcept {
    ++out_of_memory_count;
    if (sink) *sink = out_of_memory_text;
    return QRX_ERROR_OUT_OF_MEMORY;
}

// A result of false means the text was lost: the sink then holds out_of_memory_text and the
// failure has been counted. A null sink drops the text and still gives true.
bool leave_text(std::string* sink, const std::string& text) noexcept {
    try {
        if (sink) *sink = text;
        return true;
    } catch (const std::bad_alloc&) {
        out_of_memory(sink);
        return false;
    }
}

// The count goes up before any argument is judged, so a call that is later refused or made to fail
// counts too. Clearing the record keeps an earlier call's arguments from mixing with this one's.
Call::Call(const char* function) noexcept : slot_(find_slot(function)) {
    if (slot_ < 0) std::abort();  // a function missing from the table
    Slot& slot = slots()[slot_];
    ++slot.count;
    slot.called = true;
    slot.last.clear();
}

// Building the argument can allocate as well as growing the list, so make() runs inside the try.
// When memory runs out the partial record is dropped and unrecorded_ turns away the rest of this
// call's arguments, so a list with a gap is not left behind. The call itself goes on.
template <class M>
Call& Call::record(const char* name, M&& make) noexcept {
    if (unrecorded_) return *this;
    std::vector<std::pair<std::string, control::Arg>>& last = slots()[slot_].last;
    try {
        last.emplace_back(name, make());
    } catch (const std::bad_alloc&) {
        last.clear();
        unrecorded_ = true;
    }
    return *this;
}

Call& Call::integer(const char* name, long long value) noexcept {
    return record(name, [&] { return control::Arg(value); });
}

Call& Call::real(const char* name, double value) noexcept {
    return record(name, [&] { return control::Arg(value); });
}

Call& Call::text(const char* name, const char* value) noexcept {
    return record(name, [&] {
        // Null becomes std::monostate, which keeps it apart from an empty string.
        return value ? control::Arg(std::string(value)) : control::Arg(std::monostate{});
    });
}

Call& Call::pointer(const char* name, const void* value) noexcept {
    return record(name, [&] { return control::Arg(value != nullptr); });
}

// Arrays are copied only where the count makes them readable; else only their presence.
Call& Call::ints(const char* name, const int* values, int count) noexcept {
    // A null array is recorded as false, a present one with count -1 as true, and a present one
    // with count 0 as an empty vector.
    if (!values || count < 0) return pointer(name, values);
    return record(name, [&] { return control::Arg(std::vector<int>(values, values + count)); });
}

Call& Call::chars(const char* name, const char* values, int count) noexcept {
    if (!values || count < 0) return pointer(name, values);
    return record(name, [&] {
        return control::Arg(control::Bytes{std::string(values, static_cast<size_t>(count))});
    });
}

// Uses up one armed failure: with fault_times at 2, two takes get the code and the third gets
// nullopt. fault_after is not looked at here, so QRXgetenv, which calls this directly, fails
// whichever way the fault was armed.
std::optional<int> Call::fault() noexcept {
    Slot& slot = slots()[slot_];
    if (slot.fault_times == 0) return std::nullopt;
    --slot.fault_times;
    return slot.fault_code;
}

void Call::raise_fault(bool after_work) {
    // A fault armed for the other point is left unspent, so it is still there when the call
    // reaches that point.
    if (slots()[slot_].fault_after != after_work) return;
    if (std::optional<int> code = fault()) fail(*code, slots()[slot_].fault_text);
}

}  // namespace qrx

namespace qrx::control {

const std::vector<FunctionInfo>& functions() {
    return function_table;
}

// Arming replaces an earlier fault instead of adding to it, and times of 0 disarms. The checks
// come before the first write, so a refused request leaves the earlier fault in force.
void fail_next(std::string_view function, int code, std::string text, int times, bool after) {
    int index = known_slot(function);
    if (!function_table[index].can_fail) {
        throw ControlError(std::string(function) + " has no result to fail with");
    }
    if (times < 0) throw ControlError("a negative number of failures");
    Slot& slot = slots()[index];
    slot.fault_times = times;
    slot.fault_code = code;
    slot.fault_text = std::move(text);
    slot.fault_after = after;
}

long long call_count(std::string_view function) {
    return slots()[known_slot(function)].count;
}

// The record stays in its slot, and the next call of the same function clears and refills it, so
// copy whatever must outlast that call.
const CallRecord* last_call(std::string_view function) {
    const Slot& slot = slots()[known_slot(function)];
    return slot.called ? &slot.last : nullptr;
}

int out_of_memory_failures() {
    return out_of_memory_count;
}

void reset() {
    // Slots are overwritten in place: their number and order must stay as slot_index has them.
    for (Slot& slot : slots()) slot = Slot{};
    out_of_memory_count = 0;
    forget_added_attributes();
    reset_exchange();
}

}  // namespace qrx::control
