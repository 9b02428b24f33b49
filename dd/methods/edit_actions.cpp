// Edit actions: copies between twin variables, the distance-unit change through every distance
// parameter, derived values, and single parameters read back through command 174.
#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "methods/run.hpp"
#include "variables/record.hpp"

namespace dd::methods {

// Named, not anonymous: the file is compiled in one batch with others of its kind.
namespace edit_actions {

// Unit codes of the distance unit.
constexpr std::int16_t kMetre = 45;
constexpr std::int16_t kMillimetre = 49;
constexpr std::int16_t kFoot = 44;
constexpr std::int16_t kInch = 47;
constexpr double kMillimetresPerInch = 25.4;

bool metric(std::int16_t unit) { return unit == kMetre || unit == kMillimetre; }
bool imperial(std::int16_t unit) { return unit == kFoot || unit == kInch; }

// The distance parameters (held in millimetres under a metric unit and in inches under an
// imperial one) in the order of one conversion pass, by the steps of their catalogue rows.
enum class Pass { ToImperial, ToMetric };

std::vector<std::string> distance_parameters(Pass pass) {
    const auto names =
        pass == Pass::ToImperial
            ? vars::in_places(vars::catalogue(), "conversion to imperial",
                              {[](const vars::VarSpec& s) { return s.conversion.to_imperial; }})
            : vars::in_places(vars::catalogue(), "conversion to metric",
                              {[](const vars::VarSpec& s) { return s.conversion.to_metric; }});
    return {names.begin(), names.end()};
}

const std::vector<std::string>& to_imperial() {
    static const auto names = distance_parameters(Pass::ToImperial);
    return names;
}

const std::vector<std::string>& to_metric() {
    static const auto names = distance_parameters(Pass::ToMetric);
    return names;
}

// Copies one variable into its twin (destination first) and saves.
template <const char* Destination, const char* Source>
void copy_action(MethodRun& r) {
    r.rt.AssignVariable(Destination, Source);
    r.rt.SaveValues();
}

constexpr char kPollingAddress[] = "polling_address";
constexpr char kCommAddress[] = "parCommAddress";
constexpr char kTag[] = "tag";
constexpr char kTagNumber[] = "parTagNumber";
constexpr char kDistanceUnit[] = "parDistanceUnit";
constexpr char kDistanceUnitCache[] = "parDistanceUnit_cache";

void set_is_online(MethodRun& r) {
    r.rt.AssignInt("IsOnline", 1);
    r.rt.SaveValues();
}

// The output damping (seconds) that goes with each process condition.
void sync_process_condition_to_output_damping(MethodRun& r) {
    const std::int32_t condition = r.rt.LongValue("parProcessCondition");
    std::optional<float> damping;
    switch (condition) {
        case 0: damping = 3.0f; break;
        case 1: damping = 10.0f; break;
        case 2:
        case 3: damping = 5.0f; break;
        case 4:
        case 5: damping = 0.0f; break;
        default: break;
    }
    if (damping) r.rt.AssignFloat("parOutputDamping", *damping);
    r.rt.SaveValues();
}

// Offline, a level/ullage mode in the distance unit takes the new distance unit as its
// customer unit.
void distance_unit_offline(MethodRun& r) {
    if (r.rt.IntValue("IsOnline") != 0) return;
    if (r.rt.IntValue("parLevelUllageMode") == 1 || r.rt.IntValue("parLevelUllageMode") == 3) {
        r.rt.AssignVariable("parCustomerUnit", "parDistanceUnit");
        r.rt.SaveValues();
    }
}

// Offline, a change between the metric and the imperial system converts every distance
// parameter; the new unit then becomes the cached one.
void distance_unit_post_edit(MethodRun& r) {
    const std::int16_t online = r.rt.IntValue("IsOnline");
    const std::int16_t old_unit = r.rt.IntValue(kDistanceUnitCache);
    const std::int16_t new_unit = r.rt.IntValue(kDistanceUnit);
    if (online != 0) return;
    if (metric(old_unit) && imperial(new_unit))
        for (const auto& p : to_imperial())
            r.rt.AssignFloat(p, static_cast<float>(r.rt.FloatValue(p) / kMillimetresPerInch));
    if (imperial(old_unit) && metric(new_unit))
        for (const auto& p : to_metric())
            r.rt.AssignFloat(p, static_cast<float>(r.rt.FloatValue(p) * kMillimetresPerInch));
    r.rt.AssignVariable(kDistanceUnitCache, kDistanceUnit);
    r.rt.SaveValues();
}

// The maximum measuring distance in millimetres (metric units) or inches (imperial units).
void abs_max_mess_dist_special_recalc(MethodRun& r) {
    const std::int16_t unit = r.rt.IntValue(kDistanceUnit);
    double factor = 0;
    switch (unit) {
        case kMetre: factor = 1000; break;
        case kMillimetre: factor = 1; break;
        case kFoot: factor = 12; break;
        case kInch: factor = 1; break;
        default: break;
    }
    if (factor != 0) {
        const double value = r.rt.FloatValue("parAbsMaxMessDist");
        r.rt.AssignFloat("parAbsMaxMessDist_special", static_cast<float>(value * factor));
    }
    r.rt.SaveValues();
}

// Reads the maximum measuring distance, except while a download runs.
void read_max_dist(MethodRun& r) {
    if (r.rt.IntValue("DownloadActive") != 0) return;
    r.rt.AssignLong(kVariableArrayIndex, vars::parameter_number("parAbsMaxMessDist"));
    r.send_command_trans(174, 1);
}

// Offline, a level/ullage mode in the customer unit shows percent; one in the distance unit
// takes the distance unit. The linearisation goes back to linear.
void level_ullage_mode_offline(MethodRun& r) {
    if (r.rt.IntValue("IsOnline") != 0) return;
    r.rt.AssignInt("parLinearisation", 0);
    if (r.rt.IntValue("parLevelUllageMode") == 0 || r.rt.IntValue("parLevelUllageMode") == 2)
        r.rt.AssignLong("parCustomerUnit", 57);
    else
        r.rt.AssignVariable("parCustomerUnit", "parDistanceUnit");
    r.rt.SaveValues();
}

// A started mapping record is followed by a read of the actual error.
void post_read_start_mapping_record(MethodRun& r) {
    if (r.rt.IntValue("parStartMappingRecord") == 0) return;
    r.rt.AssignInt(kVariableArrayIndex, vars::parameter_number("parActualError"));
    r.send_command(174);
}

constexpr Body kBodies[] = {
    {"address_post_edit_action", copy_action<kCommAddress, kPollingAddress>},
    {"tag_post_edit_action", copy_action<kTagNumber, kTag>},
    {"syncParProcessConditionToParOutputDamping", sync_process_condition_to_output_damping},
    {"method_parDistanceUnit_offline", distance_unit_offline},
    {"setIsOnline", set_is_online},
    {"read_MaxDist", read_max_dist},
    {"parDistanceUnit_pre_edit", copy_action<kDistanceUnitCache, kDistanceUnit>},
    {"parDistanceUnit_post_edit", distance_unit_post_edit},
    {"parAbsMaxMessDist_special_recalc", abs_max_mess_dist_special_recalc},
    {"post_edit_parLevelUllageMode_offline", level_ullage_mode_offline},
    {"post_read_parStartMappingRecord", post_read_start_mapping_record},
    {"parTagNumber_post_edit_action", copy_action<kTag, kTagNumber>},
};

}  // namespace edit_actions

std::span<const Body> edit_action_bodies() { return edit_actions::kBodies; }

}  // namespace dd::methods
