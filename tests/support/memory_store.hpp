// A plant store in memory for the tests of the host's audit trail: it keeps the records appended,
// and can be told to fail, as a store that cannot be written fails.
#pragma once

#include <string>
#include <vector>

#include "host/store/store.hpp"

namespace test_support {

class MemoryStore final : public host::store::Store {
public:
    bool fail = false;  // every append throws StoreError
    std::vector<host::store::AuditRecord> records;

    std::string describe() const override { return "memory"; }
    void record_device(const host::store::DeviceRecord&) override {}
    std::vector<host::store::DeviceRecord> devices() override { return {}; }
    std::optional<host::store::DeviceRecord> find_device(const std::string&) override { return std::nullopt; }
    int add_version(const host::store::Version&) override { return 0; }
    std::vector<host::store::Version> versions(const std::string&) override { return {}; }
    std::optional<host::store::Version> version(const std::string&, int) override { return std::nullopt; }
    void approve(const std::string&, int) override {}
    std::optional<int> approved(const std::string&) override { return std::nullopt; }

    std::int64_t append_audit(const host::store::AuditRecord& record) override {
        if (fail) throw host::store::StoreError("the disk is full");
        records.push_back(record);
        records.back().seq = static_cast<std::int64_t>(records.size());
        return records.back().seq;
    }
    std::vector<host::store::AuditRecord> audit(const host::store::AuditFilter&) override { return records; }
    host::store::AuditCheck verify_audit() override {
        host::store::AuditCheck check;
        check.records = static_cast<std::int64_t>(records.size());
        return check;
    }

    // The completion of a pending record, or nullptr.
    const host::store::AuditRecord* completion_of(std::int64_t seq) const {
        for (const auto& r : records)
            if (r.refers_to == seq) return &r;
        return nullptr;
    }
    // The pending records of a variable, oldest first.
    std::vector<host::store::AuditRecord> pending_of(const std::string& variable) const {
        std::vector<host::store::AuditRecord> out;
        for (const auto& r : records)
            if (r.outcome == "pending" && r.variable == variable) out.push_back(r);
        return out;
    }
};

}  // namespace test_support
