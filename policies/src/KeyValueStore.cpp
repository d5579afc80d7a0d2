/*
 * Keeps Boolean and text values in one in-memory map and counts, key by key, how often they were
 * written and removed. The map and both counters share one lock, so a change and its count are
 * seen together. A typed read gives nothing both for a missing key and for a value of the other
 * kind; contains tells the two apart.
 */
#include "quillora/policies/KeyValueStore.h"

namespace quillora::policies {

bool MemoryKeyValueStore::contains(const std::string& key) const {
    std::lock_guard guard(lock_);
    return values_.count(key) != 0;
}

std::optional<bool> MemoryKeyValueStore::boolValue(const std::string& key) const {
    std::lock_guard guard(lock_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    if (const bool* b = std::get_if<bool>(&it->second)) return *b;
    return std::nullopt;
}

std::optional<std::string> MemoryKeyValueStore::stringValue(const std::string& key) const {
    std::lock_guard guard(lock_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    if (const std::string* s = std::get_if<std::string>(&it->second)) return *s;
    return std::nullopt;
}

// Both setters leave locking and counting to setRaw.
void MemoryKeyValueStore::setBool(const std::string& key, bool value) { setRaw(key, value); }
void MemoryKeyValueStore::setString(const std::string& key, const std::string& value) { setRaw(key, value); }

void MemoryKeyValueStore::remove(const std::string& key) {
    std::lock_guard guard(lock_);
    values_.erase(key);
    // Counted even when the key was absent, so this is the number of remove calls, not of values
    // erased.
    ++removals_[key];
}

void MemoryKeyValueStore::setRaw(const std::string& key, Value value) {
    std::lock_guard guard(lock_);
    values_[key] = std::move(value);
    ++writes_[key];
}

int MemoryKeyValueStore::writes(const std::string& key) const {
    std::lock_guard guard(lock_);
    auto it = writes_.find(key);
    return it == writes_.end() ? 0 : it->second;
}

int MemoryKeyValueStore::removals(const std::string& key) const {
    std::lock_guard guard(lock_);
    auto it = removals_.find(key);
    return it == removals_.end() ? 0 : it->second;
}

} // namespace quillora::policies
