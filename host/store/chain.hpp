// What both stores share: the audit chain's hash and its check, the time stamps the store fills
// in, and the comparison of two versions' data sets.
#pragma once

#include <string>
#include <string_view>

#include "host/store/store.hpp"

namespace host::store {

// The prev_hash of the first record.
inline constexpr std::string_view kFirstPrevHash = "0000000000000000000000000000000000000000000000000000000000000000";

// SHA-256, in lower-case hex, over the record's prev_hash and every other field but `hash`, each
// field length-prefixed (8 bytes, big-endian) so that no two records encode alike.
std::string audit_hash(const AuditRecord& record);

// Walks records in seq order and keeps the first that breaks the chain: a record missing (a gap
// in seq), a record whose fields no longer give its hash (changed or moved), a record whose
// prev_hash is not the hash of the one before (removed or reordered).
class ChainCheck {
public:
    // False once the chain is broken (the records after that need not be read).
    bool add(const AuditRecord& record);
    const AuditCheck& result() const { return check_; }

private:
    AuditCheck check_;
    std::int64_t last_seq_ = 0;
    std::string last_hash_{kFirstPrevHash};
};

// Now, UTC, ISO 8601 with milliseconds: 2026-03-01T08:15:02.125Z.
std::string utc_now();

// A `since` filter as the store compares it with the records' times: a date (2026-03-01), a time of
// day added to it (T08:15, T08:15:02, T08:15:02.125), with or without a final Z. Throws
// StoreError (usage) for anything else.
std::string normalise_since(const std::string& since);

// Whether two data sets hold the same configuration: equal as JSON, the time stamp they were taken
// at left out; texts that are no JSON object compare as texts.
bool same_dataset(const std::string& a, const std::string& b);

}  // namespace host::store
