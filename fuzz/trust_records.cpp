// Stored trust records of paired devices, and the migration of the earlier version's records.
#include "FuzzSupport.h"
#include "quillora/pairing/MigrationV5.h"
#include "quillora/pairing/TrustRecords.h"

using namespace quillora;
using namespace quillora::pairing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = fuzz::bytes(data, size);
    fuzz::refusalAllowed([&] {
        const Json json = decode::parse(input);
        // Wrapped a second time so that a refusal of the first record type does not skip the
        // second; the outer wrapper takes the parse error.
        fuzz::refusalAllowed([&] { trustRecordFromJson<TrustedIPadV6>(json); });
        fuzz::refusalAllowed([&] { trustRecordFromJson<TrustedMacV6>(json); });
    });
    // A fixed date, not the clock, so the same input repeats the same run.
    const Date now = dateFromMilliseconds(1'700'000'000'000);
    // The migrations take the raw bytes, so they run even when the parse above failed.
    fuzz::refusalAllowed([&] { MigrationV5::migrateMacRecords(input, now, "Quillora"); });
    fuzz::refusalAllowed([&] { MigrationV5::migrateIPadRecords(input, now, "Quillora"); });
    return 0;
}
