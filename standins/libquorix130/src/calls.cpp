// The library's functions as the test control knows them: call counts, the last call's
// arguments and armed faults.
#include "internal.hpp"

#include <cctype>
#include <cstdlib>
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

struct Slot {
    long long count = 0;
    bool called = false;
    control::CallRecord last;
    int fault_times = 0;
    int fault_code = 0;
    bool fault_after = false;
    std::string fault_text;
};

std::vector<Slot>& slots() {
    static std::vector<Slot> table(function_table.size());
    return table;
}

// -1 for a name that is no function of the library.
int find_slot(std::string_view name) {
    static const auto index = [] {
        std::unordered_map<std::string_view, int> map;
        for (size_t i = 0; i < function_table.size(); ++i) {
            map.emplace(function_table[i].name, static_cast<int>(i));
        }
        return map;
    }();
    auto it = index.find(name);
    return it == index.end() ? -1 : it->second;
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

Call::Call(const char* function) : slot_(find_slot(function)) {
    if (slot_ < 0) std::abort();  // a function missing from the table
    Slot& slot = slots()[slot_];
    ++slot.count;
    slot.called = true;
    slot.last.clear();
}

void Call::add(const char* name, control::Arg value) {
    slots()[slot_].last.emplace_back(name, std::move(value));
}

Call& Call::integer(const char* name, long long value) {
    add(name, value);
    return *this;
}

Call& Call::real(const char* name, double value) {
    add(name, value);
    return *this;
}

Call& Call::text(const char* name, const char* value) {
    if (value) {
        add(name, std::string(value));
    } else {
        add(name, std::monostate{});
    }
    return *this;
}

Call& Call::pointer(const char* name, const void* value) {
    add(name, value != nullptr);
    return *this;
}

// Arrays are copied only where the count makes them readable; else only their presence.
Call& Call::ints(const char* name, const int* values, int count) {
    if (values && count >= 0) {
        add(name, std::vector<int>(values, values + count));
    } else {
        pointer(name, values);
    }
    return *this;
}

Call& Call::chars(const char* name, const char* values, int count) {
    if (values && count >= 0) {
        add(name, control::Bytes{std::string(values, static_cast<size_t>(count))});
    } else {
        pointer(name, values);
    }
    return *this;
}

std::optional<int> Call::fault() {
    Slot& slot = slots()[slot_];
    if (slot.fault_times == 0) return std::nullopt;
    --slot.fault_times;
    return slot.fault_code;
}

void Call::raise_fault(bool after_work) {
    if (slots()[slot_].fault_after != after_work) return;
    if (std::optional<int> code = fault()) fail(*code, slots()[slot_].fault_text);
}

}  // namespace qrx

namespace qrx::control {

const std::vector<FunctionInfo>& functions() {
    return function_table;
}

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

const CallRecord* last_call(std::string_view function) {
    const Slot& slot = slots()[known_slot(function)];
    return slot.called ? &slot.last : nullptr;
}

void reset() {
    for (Slot& slot : slots()) slot = Slot{};
    forget_added_attributes();
    reset_exchange();
}

}  // namespace qrx::control
