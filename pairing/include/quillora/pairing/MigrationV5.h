#pragma once
// One-time conversion of the older v5 trust lists into v6 records that ask for repair.
#include <vector>

#include "quillora/pairing/Time.h"
#include "quillora/pairing/TrustRecords.h"

namespace quillora::pairing {

struct MigrationV5 {
    static constexpr const char* deprecatedKeyMarker = "v5-curve25519-deprecated";
    static std::vector<TrustedIPadV6> migrateMacRecords(ByteView legacyJSON, Date now, const std::string& defaultServiceName);
    static std::vector<TrustedMacV6> migrateIPadRecords(ByteView legacyDefaults, Date now, const std::string& defaultServiceName);
    static Uuid derivePairId(const std::string& deviceId);
};

} // namespace quillora::pairing
