// What both stores share: the audit chain's hash and its check, the time stamps the store fills
// in, the comparison of two versions' data sets, and the records made from a selected row.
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
    bool hash_matches(const AuditRecord& record);
    AuditCheck check_;
    std::string text_;  // the record's encoded fields, kept from record to record
    std::int64_t last_seq_ = 0;
    std::string last_hash_{kFirstPrevHash};
};

// Whether every audit record is committed without waiting for the disk ($DDHOST_STORE_SYNC
// "deferred"), rather than the record that announces a write synced before the write is sent
// ("announce", the default, also when the variable is unset or empty). Throws StoreError (usage)
// for another value.
bool audit_sync_deferred();

// Now, UTC, ISO 8601 with milliseconds: 2026-03-01T08:15:02.125Z.
std::string utc_now();

// A `since` filter as the store compares it with the records' times: a date (2026-03-01), a time of
// day added to it (T08:15, T08:15:02, T08:15:02.125), with or without a final Z. Throws
// StoreError (usage) for anything else.
std::string normalise_since(const std::string& since);

// Whether two data sets hold the same configuration: equal as JSON, the time stamp they were taken
// at left out; texts that are no JSON object compare as texts.
bool same_dataset(const std::string& a, const std::string& b);

// The columns both stores select for a device and an audit record, and the record made from a row
// of them; `row.text(k)` (`row.view(k)`) and `row.integer(k)` give the row's column k.
inline constexpr const char* kDeviceColumns =
    "uid, tag, manufacturer, device_type, device_revision, device_id, connection, managed, first_seen, last_seen";
inline constexpr const char* kAuditColumns =
    "seq, time, user_name, session, host_name, uid, tag, action, variable, value_before, value_written, "
    "value_read_back, outcome, refers_to, prev_hash, hash";

template <class Row>
DeviceRecord device_from(const Row& row) {
    DeviceRecord d;
    d.uid = row.text(0);
    d.tag = row.text(1);
    d.manufacturer = row.integer(2);
    d.device_type = row.integer(3);
    d.device_revision = row.integer(4);
    d.device_id = row.integer(5);
    d.connection = row.text(6);
    d.managed = row.integer(7) != 0;
    d.first_seen = row.text(8);
    d.last_seen = row.text(9);
    return d;
}

// The record of a row into `r`, its fields' storage reused (a chain read record by record
// allocates nothing for each); `row.view(k)` gives the text of column k.
template <class Row>
void read_audit(const Row& row, AuditRecord& r) {
    r.seq = row.integer(0);
    std::string* const texts[] = {&r.time, &r.user, &r.session, &r.host, &r.uid, &r.tag, &r.action, &r.variable,
                                  &r.before, &r.written, &r.read_back, &r.outcome};
    for (int k = 0; k < 12; ++k) texts[k]->assign(row.view(k + 1));
    r.refers_to = row.integer(13);
    r.prev_hash.assign(row.view(14));
    r.hash.assign(row.view(15));
}

template <class Row>
AuditRecord audit_from(const Row& row) {
    AuditRecord r;
    read_audit(row, r);
    return r;
}

}  // namespace host::store
