// Procedure tables of the relations: the refresh relations (which variables to read again after
// a change of their watch items) and the unit relations (which variables a unit variable
// expresses). Every list is fixed; one procedure per kind fills a definition from its row. The
// three long update lists (after the operation mode, a reset, the distance unit) are a column of
// the variable rows (`VarSpec::refresh`), read in the order of the places the rows give.
#include <string_view>
#include <span>
#include <string>
#include <vector>

#include "component/procedures.hpp"
#include "variables/record.hpp"

namespace dd {

namespace {

using Names = std::span<const std::string_view>;

struct RefreshRelation {
    std::string_view name;
    Names watch;
    Names update;
};

struct UnitRelation {
    std::string_view name;
    std::string_view unit;
    Names dependents;
};

// The variables expressed in the customer unit: read again after it changes, and its dependents.
constexpr std::string_view kCustomerUnitItems[] = {"parMeasuredValue", "parInputVolume", "parMaxVolume",
                                                    "parSimulationValueVolume", "par4mAValue", "par20mAValue"};

constexpr std::string_view kDistanceUnitDependents[] = {
    "parAbsMaxMessDist", "parEditRangeMaxSampleDist", "parLevelWithinSafetyDist", "parInputLevelHalfAuto",
    "parInputLevelManual", "parCylinderVessel", "parSuppressionDistance", "parPresMapRange",
    "parOffsetOfMeasuredDist", "parBlockingDistance", "parSimulationValueLevel", "parMeasuredDistance",
    "parMeasuredLevel", "parRangeFactoryMap", "parAntennaExtensionLength", "parEmptyCalibration",
    "parFullCalibration"};

constexpr std::string_view kWDistanceUnit[] = {"parDistanceUnit"};
constexpr std::string_view kWLevelUllageMode[] = {"parLevelUllageMode"};
constexpr std::string_view kWMamFilterLength[] = {"parMamFilterLength"};
constexpr std::string_view kWMamFilterBorder[] = {"parMamFilterBorder"};
constexpr std::string_view kWOperationMode[] = {"parOperationMode"};
constexpr std::string_view kWLinearisation[] = {"parLinearisation"};
constexpr std::string_view kWTableNumber[] = {"parTableNumber"};
constexpr std::string_view kWClearLastError[] = {"parClearLastError"};
constexpr std::string_view kWReset[] = {"parReset"};
constexpr std::string_view kWStartMappingRecord[] = {"parStartMappingRecord"};
constexpr std::string_view kWCustTankMap[] = {"parCustTankMap"};
constexpr std::string_view kWCheckDistance[] = {"parCheckDistance"};
constexpr std::string_view kWSimulation[] = {"parSimulation"};
constexpr std::string_view kWCommAddress[] = {"parCommAddress"};
constexpr std::string_view kWCurrentOutputMode[] = {"parCurrentOutputMode"};
constexpr std::string_view kWDaaIndices[] = {"parDaaIndex1", "parDaaIndex2"};
constexpr std::string_view kWCustomerUnit[] = {"parCustomerUnit"};
constexpr std::string_view kWTankShape[] = {"parTankShape"};
constexpr std::string_view kWProcessConditionSolid[] = {"parProcessConditionSolid"};

constexpr std::string_view kUCustomerUnit[] = {"parCustomerUnit"};
constexpr std::string_view kULinearisationAndUnit[] = {"parLinearisation", "parCustomerUnit"};
constexpr std::string_view kUMamFilterBorder[] = {"parMamFilterBorder"};
constexpr std::string_view kUMamFilterLength[] = {"parMamFilterLength"};
constexpr std::string_view kULevelUllageMode[] = {"parLinearisation",      "parCustomerUnit",   "parInputLevelManual",
                                                  "parInputVolume",        "parMaxVolume",      "parCylinderVessel",
                                                  "parTableNumber",        "parInputLevelHalfAuto"};
constexpr std::string_view kULinearisation[] = {"parCylinderVessel",   "parMaxVolume",    "parInputVolume",
                                                "parInputLevelManual", "parTableNumber",  "parCustomerUnit",
                                                "parInputLevelHalfAuto"};
constexpr std::string_view kUTableNumber[] = {"parInputLevelManual", "parInputLevelHalfAuto", "parInputVolume"};
constexpr std::string_view kUClearLastError[] = {"parLastError", "parClearLastError"};
constexpr std::string_view kUStartMappingRecord[] = {"parSuppressionDistance", "parPresMapRange",
                                                     "parCustTankMap",         "parRangeFactoryMap",
                                                     "parStartMappingRecord",  "parCheckDistance"};
constexpr std::string_view kUCustTankMap[] = {"parPresMapRange", "parCustTankMap"};
constexpr std::string_view kUCheckDistance[] = {"parSuppressionDistance", "parStartMappingRecord"};
constexpr std::string_view kUSimulation[] = {"parSimulationValueLevel", "parSimulationValueVolume",
                                             "parSimulationValueCurrent"};
constexpr std::string_view kUCommAddress[] = {"parCurrentOutputMode", "par4mAValue", "par20mAValue",
                                              "parFixedCurrentValue"};
constexpr std::string_view kUCurrentOutputMode[] = {"par4mAValue", "par20mAValue", "parFixedCurrentValue"};
constexpr std::string_view kUDaaRdWrValue[] = {"parDaaRdWrValue"};
constexpr std::string_view kUOutputDamping[] = {"parOutputDamping"};

// The long update lists, from the places the variable rows give.
struct LongLists {
    std::vector<std::string_view> operation_mode, reset, distance_unit;
};

const LongLists& long_lists() {
    static const LongLists lists = [] {
        const auto& rows = vars::catalogue();
        return LongLists{
            vars::in_places(rows, "read again after the operation mode",
                            {[](const vars::VarSpec& s) { return s.refresh.operation_mode; }}),
            vars::in_places(rows, "read again after a reset", {[](const vars::VarSpec& s) { return s.refresh.reset; }}),
            vars::in_places(rows, "read again after the distance unit",
                            {[](const vars::VarSpec& s) { return s.refresh.distance_unit; },
                             [](const vars::VarSpec& s) { return s.refresh.distance_unit_again; }}),
        };
    }();
    return lists;
}

// Two relations watch each other (filter length and border); several read their own watch item
// again (the reset among its own places); `parDaaRdWrValue_refresh` is named after its update
// item and watches both indices.
const std::vector<RefreshRelation>& refresh_relations() {
    static const std::vector<RefreshRelation> rows = [] {
        const auto& long_list = long_lists();
        return std::vector<RefreshRelation>{
            {"parDistanceUnit_online_refresh", kWDistanceUnit, kUCustomerUnit},
            {"parLevelUllageMode_online_refresh", kWLevelUllageMode, kULinearisationAndUnit},
            {"parMamFilterLength_refresh", kWMamFilterLength, kUMamFilterBorder},
            {"parMamFilterBorder_refresh", kWMamFilterBorder, kUMamFilterLength},
            {"parOperationMode_refresh", kWOperationMode, long_list.operation_mode},
            {"parLevelUllageMode_refresh", kWLevelUllageMode, kULevelUllageMode},
            {"parLinearisation_refresh", kWLinearisation, kULinearisation},
            {"parTableNumber_refresh", kWTableNumber, kUTableNumber},
            {"parClearLastError_refresh", kWClearLastError, kUClearLastError},
            {"parReset_refresh", kWReset, long_list.reset},
            {"parStartMappingRecord_refresh", kWStartMappingRecord, kUStartMappingRecord},
            {"parCustTankMap_refresh", kWCustTankMap, kUCustTankMap},
            {"parCheckDistance_refresh", kWCheckDistance, kUCheckDistance},
            {"parSimulation_refresh", kWSimulation, kUSimulation},
            {"parCommAddress_refresh", kWCommAddress, kUCommAddress},
            {"parCurrentOutputMode_refresh", kWCurrentOutputMode, kUCurrentOutputMode},
            {"parDaaRdWrValue_refresh", kWDaaIndices, kUDaaRdWrValue},
            {"parCustomerUnit_refresh", kWCustomerUnit, kCustomerUnitItems},
            {"parDistanceUnit_refresh", kWDistanceUnit, long_list.distance_unit},
            {"parTankShape_refresh", kWTankShape, kUOutputDamping},
            {"process_damping_refresh", kWProcessConditionSolid, kUOutputDamping},
        };
    }();
    return rows;
}

constexpr UnitRelation kUnitRelations[] = {
    {"parCustomerUnit_relation", "parCustomerUnit", kCustomerUnitItems},
    {"parDistanceUnit_relation", "parDistanceUnit", kDistanceUnitDependents},
};

// A new reference of a variable for each name, appended in order.
void add_variables(ddk::RelationItemList& list, Names names) {
    for (auto name : names) list.Add(ddk::make_ref(std::string(name), ddk::kVariable));
}

// Update items first, then watch items; each list is replaced by a new one before it is
// filled, so a second computation never doubles the entries.
std::shared_ptr<ddk::RefreshRelationDef> fill_refresh(const RefreshRelation& r,
                                                      std::shared_ptr<ddk::RefreshRelationDef> obj) {
    obj->UpdateItems = std::make_shared<ddk::RelationItemList>();
    add_variables(*obj->UpdateItems, r.update);
    obj->WatchItems = std::make_shared<ddk::RelationItemList>();
    add_variables(*obj->WatchItems, r.watch);
    return obj;
}

std::shared_ptr<ddk::UnitRelationDef> fill_unit(const UnitRelation& r, std::shared_ptr<ddk::UnitRelationDef> obj) {
    obj->UnitItem = ddk::make_ref(std::string(r.unit), ddk::kVariable);
    obj->DependentItems = std::make_shared<ddk::RelationItemList>();
    add_variables(*obj->DependentItems, r.dependents);
    return obj;
}

}  // namespace

const ProcedureTable<Procedure<ddk::RefreshRelationDef>>& refresh_relation_procedures() {
    static const auto table = [] {
        ProcedureTable<Procedure<ddk::RefreshRelationDef>> t;
        for (const auto& r : refresh_relations())
            t.emplace(r.name, [&r](ddk::IKernel&, ddk::IComponentModel&, std::shared_ptr<ddk::RefreshRelationDef> obj) {
                return fill_refresh(r, std::move(obj));
            });
        return t;
    }();
    return table;
}

const ProcedureTable<Procedure<ddk::UnitRelationDef>>& unit_relation_procedures() {
    static const auto table = [] {
        ProcedureTable<Procedure<ddk::UnitRelationDef>> t;
        for (const auto& r : kUnitRelations)
            t.emplace(r.name, [&r](ddk::IKernel&, ddk::IComponentModel&, std::shared_ptr<ddk::UnitRelationDef> obj) {
                return fill_unit(r, std::move(obj));
            });
        return t;
    }();
    return table;
}

}  // namespace dd
