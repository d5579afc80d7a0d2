#pragma once
// Reference-counted, immutable byte and word buffers: frames share their pixels instead of
// copying them, and a copy of the engine costs a few pointer copies whatever the capture's length.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace quillora::scrolling {

template <class T>
class SharedArray {
public:
    SharedArray() = default;
    explicit SharedArray(std::vector<T> values)
        : storage_(values.empty() ? nullptr : std::make_shared<const std::vector<T>>(std::move(values))),
          size_(storage_ ? storage_->size() : 0) {}

    const T* data() const { return storage_ ? storage_->data() + offset_ : nullptr; }
    std::size_t size() const { return size_; }
    bool empty() const { return size() == 0; }
    const T& operator[](std::size_t i) const { return data()[i]; }
    const T* begin() const { return data(); }
    const T* end() const { return data() + size(); }
    std::vector<T> copy() const { return std::vector<T>(begin(), end()); }
    bool sharesStorageWith(const SharedArray& other) const { return storage_ && storage_ == other.storage_; }
    // These elements in storage of their own when they are a slice of a larger buffer: what is
    // kept for long (the joined strips) must not hold the whole frame it was cut from.
    SharedArray compacted() const {
        if (!storage_ || (offset_ == 0 && size_ == storage_->size())) return *this;
        SharedArray out;
        out.storage_ = std::make_shared<const std::vector<T>>(begin(), end());
        out.size_ = size_;
        return out;
    }
    // Elements from..from + count of these, sharing their storage (clamped to what there is): a
    // run of whole rows of a frame costs no copy.
    SharedArray slice(std::size_t from, std::size_t count) const {
        SharedArray out;
        if (from >= size_ || count == 0) return out;
        out.storage_ = storage_;
        out.offset_ = offset_ + from;
        out.size_ = std::min(count, size_ - from);
        return out;
    }

    friend bool operator==(const SharedArray& a, const SharedArray& b) {
        if (a.size() != b.size()) return false;
        if (a.size() == 0 || a.data() == b.data()) return true;
        return std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
    }

private:
    std::shared_ptr<const std::vector<T>> storage_;
    std::size_t offset_ = 0;
    std::size_t size_ = 0;
};

using SharedBytes = SharedArray<std::uint8_t>;
using SharedWords = SharedArray<std::uint32_t>;

// A value held behind a shared pointer and copied only when written while shared
// (copy on write). An empty box reads as a default-constructed value.
template <class T>
class Cow {
public:
    Cow() = default;
    Cow(T value) : box_(std::make_shared<T>(std::move(value))) {}

    const T& get() const {
        static const T empty{};
        return box_ ? *box_ : empty;
    }
    const T& operator*() const { return get(); }
    const T* operator->() const { return &get(); }
    // Mutable access: makes the value unique first.
    T& edit() {
        if (!box_) box_ = std::make_shared<T>();
        else if (box_.use_count() > 1) box_ = std::make_shared<T>(*box_);
        return *box_;
    }
    void reset() { box_.reset(); }
    // Presence, for boxes that stand for an optional value.
    bool has() const { return box_ != nullptr; }

private:
    std::shared_ptr<T> box_;
};

} // namespace quillora::scrolling
