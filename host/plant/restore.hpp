// Restoring a stored version: its data set downloaded to the device with the download workflow
// (every value compared, the differing ones written, all of them read back), recorded in the audit
// trail as one "restore", and what the device holds afterwards said from that read-back alone.
#pragma once

#include <string>
#include <vector>

#include "host/store/store.hpp"
#include "host/workflows/workflows.hpp"

namespace host::plant {

struct RestoreResult {
    int version = 0;
    DownloadSummary summary;
    // The device holds every value of the version, as read back (nothing refused, nothing differs).
    bool verified = false;
    // What the device holds, a line each: "verified: ..." or why it does not hold the version.
    std::vector<std::string> verdict;
};

// Downloads the version to the device the session is open to (the caller checked that it is the
// version's device). Throws as download does: WorkflowError for a download refused before any
// write (the device as it was), Interrupted when stopped (its text says what was written).
RestoreResult restore_version(DeviceModel& model, Session& session, const CommandIndex& index,
                              const store::Version& version, WorkflowCallbacks& callbacks);

}  // namespace host::plant
