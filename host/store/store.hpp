// The host's records of a plant: the inventory of devices found, every configuration's versions
// with the approved baseline, and the audit trail of every write. One interface, two stores behind
// it: an embedded database file (the default) and a database server that several workstations
// share. Every call is one transaction of the store: it happens whole or not at all, and a store
// shared by several processes keeps each call's records consistent with the others'.
//
// Errors (a store that cannot be opened or written, a schema newer than this program knows) are
// thrown as StoreError with the store's own reason.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace host::store {

struct StoreError : std::runtime_error {
    // Usage: what names the store is wrong (a malformed URL, a folder or another program's file, a
    // schema newer than this program knows, a tag two devices share); Runtime: the store could not
    // do it now (a server that does not answer, a full disk, a refused login).
    enum class Kind { Runtime, Usage };
    using std::runtime_error::runtime_error;
    StoreError(const std::string& what, Kind kind) : std::runtime_error(what), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_ = Kind::Runtime;
};

// A device as a scan found it. `uid` is the device's unique identity ("MMMM-TTTT-IIIIII": the
// manufacturer, expanded device type and device id in hex, as the device reports them); `managed`
// is false for a device of another type, listed but not backed up.
struct DeviceRecord {
    std::string uid;
    std::string tag;
    long long manufacturer = -1, device_type = -1, device_revision = -1, device_id = -1;
    std::string connection;  // how to reach it: the device address and, behind it, its polling address
    bool managed = false;
    std::string first_seen, last_seen;  // UTC, ISO 8601
};

// One stored configuration of a device. Numbers count from 1 per device.
struct Version {
    std::string uid;
    int number = 0;
    std::string time;     // UTC, ISO 8601
    std::string user;     // operating-system user
    std::string host;     // workstation
    std::string dataset;  // the data set file's JSON text, as saved
    std::string changes;  // what changed against the version before, one line per value
};

// One record of the audit trail. Records are only ever appended: a write is recorded before it is
// sent (outcome "pending") and its completion is a second record that names the first (`refers_to`)
// with the value read back and the outcome. `seq`, `prev_hash` and `hash` are the store's: each
// record holds the hash of the one before it, so a changed, removed or reordered record breaks the
// chain.
struct AuditRecord {
    std::int64_t seq = 0;
    std::string time;     // UTC, ISO 8601 with milliseconds
    std::string user;     // operating-system user
    std::string session;  // the browser session, empty from the command line
    std::string host;     // workstation
    std::string uid, tag; // the device
    std::string action;   // "set", "download", "table", "method", "restore", ...
    std::string variable;
    std::string before, written, read_back;  // values as text with their units; empty: none
    std::string outcome;  // "pending", "done", "refused", "failed", "interrupted"
    std::int64_t refers_to = 0;  // the pending record a completion closes; 0 for a pending record
    std::string prev_hash, hash;
};

struct AuditFilter {
    std::string tag_or_uid;  // empty: every device
    std::string since;       // empty: from the first record; else UTC, ISO 8601 (a date alone is its start)
};

// What `verify_audit` found: empty `problem` when the chain is whole.
struct AuditCheck {
    std::int64_t records = 0;
    std::int64_t first_bad = 0;  // the seq of the first record that breaks the chain
    std::string problem;
    // The last record of the chain as far as it is whole: noted elsewhere, it shows later that no
    // record after it was removed (the chain alone cannot show that the newest records are gone).
    std::int64_t last_seq = 0;
    std::string last_hash;
    // Writes announced (a pending record) that no completion closes, as far as the chain is whole:
    // a write under way, or one whose completion was lost (the program or the machine stopped
    // between the two): its outcome is unknown.
    std::int64_t not_completed = 0;
};

// A Store is one connection: used by one thread at a time (open one per thread; several
// connections, in one process or many, share a store safely).
class Store {
public:
    virtual ~Store() = default;

    // "sqlite:/path/plant.db" or "postgresql://..." (the password never shown).
    virtual std::string describe() const = 0;

    // Inventory: adds the device or updates what a scan found (tag, connection, last_seen).
    virtual void record_device(const DeviceRecord& device) = 0;
    virtual std::vector<DeviceRecord> devices() = 0;
    // By unique id, else by tag (a tag two devices share is refused with StoreError naming both).
    virtual std::optional<DeviceRecord> find_device(const std::string& tag_or_uid) = 0;

    // Stores the configuration as the device's next version unless it equals the last one's data
    // set; returns the version's number, new or the last one's.
    virtual int add_version(const Version& version) = 0;
    virtual std::vector<Version> versions(const std::string& uid) = 0;  // oldest first
    virtual std::optional<Version> version(const std::string& uid, int number) = 0;
    virtual void approve(const std::string& uid, int number) = 0;  // StoreError for no such version
    virtual std::optional<int> approved(const std::string& uid) = 0;

    // Appends a record (seq, prev_hash and hash filled in by the store, atomically with the records
    // other processes append) and returns its seq.
    virtual std::int64_t append_audit(const AuditRecord& record) = 0;
    virtual std::vector<AuditRecord> audit(const AuditFilter& filter) = 0;  // in seq order
    virtual AuditCheck verify_audit() = 0;
};

// Opens (and creates or migrates) the store a `--db` value names: a file path, or a
// postgresql:// URL.
std::unique_ptr<Store> open_store(const std::string& file_or_url);
// As above; `Existing` refuses a store file that is not there yet (StoreError, usage) instead of
// creating it, for the commands that only read (a mistyped name is said, not made an empty store).
enum class OpenMode { Create, Existing };
std::unique_ptr<Store> open_store(const std::string& file_or_url, OpenMode mode);
// The store used when `--db` is not given: $DDHOST_DB, else plant.db in $XDG_DATA_HOME/ddhost/
// (~/.local/share/ddhost/).
std::string default_store();

}  // namespace host::store
