#pragma once
// The set of trust records of one kind, keyed by pairId; the only way records change.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "quillora/pairing/Time.h"
#include "quillora/pairing/TrustRecords.h"
#include "quillora/platform/AtomicFile.h"

namespace quillora::pairing {

class TrustStoreError : public std::runtime_error {
public:
    enum class Code { invalidStateTransition, recordNotFound };
    TrustStoreError(Code code, PairState from = PairState::unpaired, PairState to = PairState::unpaired)
        : std::runtime_error(code == Code::recordNotFound ? "trust record not found" : "invalid state transition"),
          code(code), from(from), to(to) {}
    bool operator==(const TrustStoreError& o) const { return code == o.code && from == o.from && to == o.to; }
    Code code;
    PairState from;
    PairState to;
};

template <typename Record>
class TrustRecordPersistence {
public:
    virtual ~TrustRecordPersistence() = default;
    virtual std::vector<Record> load() = 0;
    virtual void save(const std::vector<Record>& records) = 0;
};

// One JSON file holding every record as an array. The file holds pairing material, so it is
// written atomically, owner-only (0600) in a folder of its own (0700).
template <typename Record>
class JSONFilePersistence : public TrustRecordPersistence<Record> {
public:
    using OnCorrupt = std::function<void(const std::exception&)>;
    JSONFilePersistence(std::filesystem::path url, OnCorrupt onCorrupt) : url(std::move(url)), onCorrupt(std::move(onCorrupt)) {}

    std::vector<Record> load() override {
        std::error_code ec;
        if (!std::filesystem::exists(url, ec)) return {};
        std::string bytes;
        try {
            bytes = platform::readFile(url);
        } catch (const std::exception& error) {
            if (onCorrupt) onCorrupt(error);
            return {};
        }
        if (bytes.empty()) return {};
        try {
            const Json array = decode::parse(asBytes(bytes));
            if (!array.is_array())
                throw DecodingError(DecodingError::Kind::typeMismatch, "", "Expected to decode Array but found another type.");
            std::vector<Record> records;
            for (const auto& element : array) records.push_back(trustRecordFromJson<Record>(element));
            return records;
        } catch (const std::exception& error) {
            if (onCorrupt) onCorrupt(error);
            return {};
        }
    }

    void save(const std::vector<Record>& records) override {
        nlohmann::json array = nlohmann::json::array();
        for (const auto& record : records) array.push_back(nlohmann::json::parse(writeJson(trustRecordToJson(record), {.sortKeys = false, .escapeSlashes = false})));
        // nlohmann's json keeps keys sorted and leaves "/" unescaped.
        const std::string text = array.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
        const auto folder = url.parent_path();
        if (!folder.empty()) {
            std::error_code ec;
            if (!std::filesystem::exists(folder, ec)) platform::createPrivateDirectory(folder);
        }
        platform::writeFileAtomically(url, text, {.mode = 0600, .exclusive = false});
    }

    std::filesystem::path url;
    OnCorrupt onCorrupt;
};

template <typename Record>
class InMemoryTrustRecordPersistence : public TrustRecordPersistence<Record> {
public:
    explicit InMemoryTrustRecordPersistence(std::vector<Record> initialRecords = {}) : records_(std::move(initialRecords)) {}
    std::vector<Record> load() override {
        std::lock_guard guard(lock_);
        return records_;
    }
    void save(const std::vector<Record>& records) override {
        std::lock_guard guard(lock_);
        records_ = records;
        ++saveCount_;
    }
    int saveCount() const {
        std::lock_guard guard(lock_);
        return saveCount_;
    }

private:
    mutable std::mutex lock_;
    std::vector<Record> records_;
    int saveCount_ = 0;
};

template <typename Record>
class TrustStore {
public:
    explicit TrustStore(std::shared_ptr<TrustRecordPersistence<Record>> persistence) : persistence_(std::move(persistence)) {
        for (auto& record : persistence_->load()) records_[record.pairId] = record;
    }

    std::optional<Record> get(const Uuid& pairId) const {
        std::lock_guard guard(lock_);
        const auto it = records_.find(pairId);
        if (it == records_.end()) return std::nullopt;
        return it->second;
    }
    std::optional<Record> getByPeerDeviceId(const std::string& peerDeviceId) const {
        std::lock_guard guard(lock_);
        for (const auto& [id, record] : records_)
            if (record.peerDeviceId() == peerDeviceId) return record;
        return std::nullopt;
    }
    std::vector<Record> list() const {
        std::lock_guard guard(lock_);
        return listLocked();
    }
    std::vector<Record> listActive() const {
        std::lock_guard guard(lock_);
        std::vector<Record> out;
        for (const auto& [id, record] : records_)
            if (record.state == PairState::pairedActive) out.push_back(record);
        return out;
    }
    void upsert(Record record, Date now) {
        std::lock_guard guard(lock_);
        record.updatedAtMs = millisecondsSince1970(now);
        records_[record.pairId] = std::move(record);
        saveLocked();
    }
    void forget(const Uuid& pairId) {
        std::lock_guard guard(lock_);
        records_.erase(pairId);
        saveLocked();
    }
    void promoteToActive(const Uuid& pairId, const std::string& transcriptHash, Date now) {
        std::lock_guard guard(lock_);
        Record& record = find(pairId);
        if (record.state != PairState::pairingPending)
            throw TrustStoreError(TrustStoreError::Code::invalidStateTransition, record.state, PairState::pairedActive);
        record.state = PairState::pairedActive;
        record.activeTranscriptHash = transcriptHash;
        record.pendingTranscriptHash.reset();
        record.updatedAtMs = millisecondsSince1970(now);
        saveLocked();
    }
    void markStale(const Uuid& pairId, Date now) {
        std::lock_guard guard(lock_);
        Record& record = find(pairId);
        if (record.state == PairState::revoked)
            throw TrustStoreError(TrustStoreError::Code::invalidStateTransition, PairState::revoked, PairState::staleNeedsRepair);
        record.state = PairState::staleNeedsRepair;
        record.updatedAtMs = millisecondsSince1970(now);
        saveLocked();
    }
    void markRevoked(const Uuid& pairId, Date now) {
        std::lock_guard guard(lock_);
        Record& record = find(pairId);
        record.state = PairState::revoked;
        record.revokedAtMs = millisecondsSince1970(now);
        record.updatedAtMs = *record.revokedAtMs;
        saveLocked();
    }
    void markAllStale(Date now) {
        std::lock_guard guard(lock_);
        const auto ms = millisecondsSince1970(now);
        for (auto& [id, record] : records_) {
            if (record.state == PairState::revoked) continue;
            record.state = PairState::staleNeedsRepair;
            record.updatedAtMs = ms;
        }
        saveLocked();
    }
    int cleanupExpiredPending(double ttlSeconds, Date now) {
        std::lock_guard guard(lock_);
        const std::int64_t cutoff = millisecondsSince1970(now) - static_cast<std::int64_t>(ttlSeconds * 1000.0);
        int removed = 0;
        for (auto it = records_.begin(); it != records_.end();) {
            if (it->second.state == PairState::pairingPending && it->second.createdAtMs < cutoff) {
                it = records_.erase(it);
                ++removed;
            } else {
                ++it;
            }
        }
        if (removed > 0) saveLocked();
        return removed;
    }
    void save() {
        std::lock_guard guard(lock_);
        saveLocked();
    }

private:
    Record& find(const Uuid& pairId) {
        const auto it = records_.find(pairId);
        if (it == records_.end()) throw TrustStoreError(TrustStoreError::Code::recordNotFound);
        return it->second;
    }
    std::vector<Record> listLocked() const {
        std::vector<Record> out;
        out.reserve(records_.size());
        for (const auto& [id, record] : records_) out.push_back(record);
        return out;
    }
    void saveLocked() { persistence_->save(listLocked()); }

    mutable std::mutex lock_;
    std::unordered_map<Uuid, Record> records_;
    std::shared_ptr<TrustRecordPersistence<Record>> persistence_;
};

} // namespace quillora::pairing
