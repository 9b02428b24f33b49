#include "host/plant/restore.hpp"

#include <fmt/format.h>

#include "host/plant/versions.hpp"
#include "host/workflows/audit.hpp"

namespace host::plant {

RestoreResult restore_version(DeviceModel& model, Session& session, const CommandIndex& index,
                              const store::Version& version, WorkflowCallbacks& callbacks) {
    const auto data = version_dataset(version);
    RestoreResult out;
    out.version = version.number;
    out.summary = audited(session, "restore", [&] { return download(model, session, index, data, callbacks); });
    const auto& s = out.summary;
    out.verified = !s.refused && s.mismatches.empty();
    if (s.refused) {
        const char* plural = s.refused == 1 ? "" : "s";
        out.verdict.push_back(fmt::format("the device refused {} value{} of version {} and holds its own value{} there; "
                                          "the others were read back",
                                          s.refused, plural, version.number, plural));
    }
    if (!s.mismatches.empty()) {
        out.verdict.push_back(fmt::format("the device does not hold version {}'s values after the restore ({} differ):",
                                          version.number, s.mismatches.size()));
        for (const auto& m : s.mismatches) out.verdict.push_back("  " + m);
    }
    if (out.verified)
        out.verdict.push_back(fmt::format("verified: the device holds version {}'s values (read back)", version.number));
    return out;
}

}  // namespace host::plant
