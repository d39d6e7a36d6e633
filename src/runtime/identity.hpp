// Objects by identity, each with an index of the caller's: a flat table with open addressing
// for the element loops, which look up every cell (a map of nodes allocates at each insertion).
// Keys are compared by address only: the caller holds every key while the table is in use, so
// that no address is reused for another object meanwhile.
#pragma once

#include <Python.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

namespace qx {

class IdentityIndex {
  public:
    // Room for `expected` keys before the table grows.
    explicit IdentityIndex(size_t expected = 0) { rebuild(capacity_for(expected)); }

    // The index stored for `key` and false; or, for a new key, `index` stored and true.
    std::pair<size_t, bool> try_emplace(const PyObject* key, size_t index) {
        if (2 * (count_ + 1) > capacity_) rebuild(2 * capacity_);
        Slot& slot = slots_[position(key)];
        if (slot.key) return {slot.index, false};
        slot = {key, index};
        ++count_;
        return {index, true};
    }
    bool contains(const PyObject* key) const { return slots_[position(key)].key != nullptr; }
    // Room for `more` keys beyond those held, before the table grows again.
    void reserve(size_t more) {
        size_t capacity = capacity_for(count_ + more);
        if (capacity > capacity_) rebuild(capacity);
    }

  private:
    struct Slot {
        const PyObject* key;
        size_t index;
    };

    // A power of two at least twice the keys: a probe ends within a few slots.
    static size_t capacity_for(size_t keys) { return std::bit_ceil(std::max<size_t>(8, 2 * keys)); }

    // The slot of `key`, or the empty slot where it would go.
    size_t position(const PyObject* key) const {
        // Objects are aligned to 16 bytes; Fibonacci hashing spreads the rest of the address.
        auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(key) >> 4);
        size_t mask = capacity_ - 1;
        for (auto i = static_cast<size_t>((bits * 0x9E3779B97F4A7C15ULL) >> shift_);;
             i = (i + 1) & mask) {
            if (slots_[i].key == key || slots_[i].key == nullptr) return i;
        }
    }

    // A new table is zeroed in one fill (an empty slot is a null key), not slot by slot.
    void rebuild(size_t capacity) {
        auto table = std::make_unique_for_overwrite<Slot[]>(capacity);
        std::memset(table.get(), 0, capacity * sizeof(Slot));
        std::unique_ptr<Slot[]> old = std::exchange(slots_, std::move(table));
        const size_t old_capacity = std::exchange(capacity_, capacity);
        shift_ = 64 - std::countr_zero(capacity);
        for (size_t i = 0; i < old_capacity; ++i) {
            if (old[i].key) slots_[position(old[i].key)] = old[i];
        }
    }

    std::unique_ptr<Slot[]> slots_;
    size_t capacity_ = 0;
    int shift_ = 64;
    size_t count_ = 0;
};

}  // namespace qx
