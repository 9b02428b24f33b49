// Replies from a device: the first input byte picks one of the component's commands and one of
// its transactions, the rest is the reply data (status bytes first) given to the command engine.
// A reply is stored, taken as status only, or refused with CommandError, never more.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/link/command_engine.hpp"
#include "host/model/model.hpp"

namespace {

struct Plans {
    std::unique_ptr<host::DeviceModel> model = host::load_model(DD_FUZZ_COMPONENT);
    std::vector<host::CommandPlan> plans;
    Plans() {
        model->set_value("parOperationCode", ddk::Value(716));
        model->set_value("variable_array_index", ddk::Value(46));
        model->set_value("Lin2index", ddk::Value(1));
        host::CommandEngine engine(*model);
        for (const auto& name : model->registry().names(ddk::kCommand)) {
            auto def = model->compute_command(name);
            for (const auto& t : def->Transactions->entries) {
                try {
                    plans.push_back(engine.plan(name, t->Number));
                } catch (const host::CommandError&) {
                }
            }
        }
        model->diagnostics().clear();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Plans p;
    if (size == 0 || p.plans.empty()) return 0;
    const auto& plan = p.plans[data[0] % p.plans.size()];
    host::CommandEngine engine(*p.model);
    try {
        (void)engine.apply_reply(plan, {data + 1, size - 1});
    } catch (const host::CommandError&) {
    }
    p.model->diagnostics().clear();
    return 0;
}
