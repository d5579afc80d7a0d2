#pragma once
// The settings the policies read and write, behind a small key-value interface: the application
// adapts its own settings store, tests use the in-memory one.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace quillora::policies {

class KeyValueStore {
public:
    virtual ~KeyValueStore() = default;
    virtual bool contains(const std::string& key) const = 0;
    // The value when it is present and a Boolean; none when absent or of another type.
    virtual std::optional<bool> boolValue(const std::string& key) const = 0;
    // The value when it is present and text; none otherwise.
    virtual std::optional<std::string> stringValue(const std::string& key) const = 0;
    virtual void setBool(const std::string& key, bool value) = 0;
    virtual void setString(const std::string& key, const std::string& value) = 0;
    virtual void remove(const std::string& key) = 0;
};

// Thread-safe; counts writes so tests can see a save that was skipped.
class MemoryKeyValueStore final : public KeyValueStore {
public:
    using Value = std::variant<bool, std::string, long long>;

    bool contains(const std::string& key) const override;
    std::optional<bool> boolValue(const std::string& key) const override;
    std::optional<std::string> stringValue(const std::string& key) const override;
    void setBool(const std::string& key, bool value) override;
    void setString(const std::string& key, const std::string& value) override;
    void remove(const std::string& key) override;

    // Stores a value of any kind, for tests that put something odd under a key.
    void setRaw(const std::string& key, Value value);
    int writes(const std::string& key) const;
    int removals(const std::string& key) const;

private:
    mutable std::mutex lock_;
    std::map<std::string, Value> values_;
    std::map<std::string, int> writes_;
    std::map<std::string, int> removals_;
};

} // namespace quillora::policies
