// Procedure table of the collections: the measured-value collections, the tag and address
// pair, the linearisation selector and the fixed tree of the linearisation interface.
// Contents are fixed; one procedure fills a collection definition from its row.
#include <cstdint>
#include <span>
#include <string>

#include "component/procedures.hpp"

namespace dd {

namespace {

struct Member {
    std::string_view name;
    std::string_view item;
    std::int32_t kind = ddk::kVariable;
    std::string_view description = "";
};

struct Collection {
    std::string_view name;
    const char* label;  // none: the label stays as the host created it
    std::span<const Member> members;
};

constexpr Member kDtmData[] = {{"TAG", "tag"}, {"ADDRESSNr", "polling_address"}};

constexpr Member kMeasValUnit[] = {{"Units", "parCustomerUnit", ddk::kVariable, "Unit"},
                                   {"VALUE", "parMeasuredValue"}};

// The primary-variable collection (element 1 of `dynamic_variables`): the digital and range
// units are both the customer unit, the two range values both `dummy_float`.
constexpr Member kVarCollectionLevel1[] = {
    {"DIGITAL_UNITS", "parCustomerUnit", ddk::kVariable, "Unit"},
    {"DIGITAL_VALUE", "parMeasuredValue"},
    {"ANALOG_VALUE", "parCurrentOutput", ddk::kVariable, "AO"},
    {"PERCENT_RANGE", "percent_range", ddk::kVariable, "%-RANGE"},
    {"SENSOR_UNITS", "parDistanceUnit", ddk::kVariable, "Snsr unit"},
    {"UPPER_SENSOR_LIMIT", "sensor_upper_limit", ddk::kVariable, "USL"},
    {"LOWER_SENSOR_LIMIT", "sensor_lower_limit", ddk::kVariable, "LSL"},
    {"MINIMUM_SPAN", "sensor_minimum_span", ddk::kVariable, "Min span"},
    {"SENSOR_SERIAL_NUMBER", "sensor_serial_number", ddk::kVariable, "Snsr s/n"},
    {"ALARM_CODE", "parOutputOnAlarm", ddk::kVariable, "AO Alrm typ"},
    {"TRANSFER_FUNCTION", "output_transfer_function", ddk::kVariable, "Xfer fnctn"},
    {"RANGE_UNITS", "parCustomerUnit", ddk::kVariable, "Rnge unit"},
    {"UPPER_RANGE_VALUE", "dummy_float", ddk::kVariable, "URV"},
    {"LOWER_RANGE_VALUE", "dummy_float", ddk::kVariable, "LRV"},
    {"DAMPING_VALUE", "parOutputDamping", ddk::kVariable, "Damp"},
};

constexpr Member kColLinearisation[] = {{"Linearisation", "parLinearisation", ddk::kVariable, "|en|linearisation"}};

// The linearisation tree: four top collections of one `DDLin_00` member each, leading to the
// table's X and Y arrays, its variables, its read and write methods and its menu.
constexpr Member kLinearisationMenus[] = {{"DDLin_00", "LinMenu_00", ddk::kCollection}};
constexpr Member kLinearisationMethods[] = {{"DDLin_00", "LinearisationMethods_00", ddk::kCollection}};
constexpr Member kLinearisationTables[] = {{"DDLin_00", "LinearisationArray_00", ddk::kCollection}};
constexpr Member kLinearisationVariables[] = {{"DDLin_00", "LinearisationVariables_00", ddk::kCollection}};
constexpr Member kLinearisationArray00[] = {{"DDLin_XValArr_00", "XValue_00_00", ddk::kItemArray},
                                            {"DDLin_YValArr_00", "YValue_00_00", ddk::kItemArray}};
constexpr Member kLinearisationMethods00[] = {{"DDLin_00", "LinearisationMethods_00_00", ddk::kCollection}};
constexpr Member kLinearisationVariables00[] = {{"DDLin_00", "LinearisationVariables_00_00", ddk::kCollection}};
constexpr Member kLinMenu00[] = {{"DDLin_00", "LinMenu_00_00", ddk::kMenu}};
constexpr Member kLinearisationMethods0000[] = {{"DDLin_WriteTable", "WriteTableToDevice_StdLin", ddk::kMethod},
                                                {"DDLin_ReadTable", "ReadTableFromDevice_StdLin", ddk::kMethod}};

// Status and availability both report through `StatusCallback_StdLin`.
constexpr Member kLinearisationVariables0000[] = {
    {"DDLin_StatusCB", "StatusCallback_StdLin"},
    {"DDLin_Availability", "StatusCallback_StdLin"},
    {"DDLin_ProgressCB", "ProgressCallback_StdLin"},
    {"DDLin_TypeX", "LinTypeX_StdLin"},
    {"DDLin_TypeY", "LinTypeY_StdLin"},
    {"DDLin_TankList", "LinTankList_StdLin"},
    {"DDLin_OutputUnit", "parLocalCustomerUnit_StdLin"},
    {"DDLin_TableDisplayType", "TableDisplayType"},
    {"DD_VoskDeviceType", "VoskDeviceType"},
    {"DD_VoskDeviceVersion", "VoskDeviceVersion"},
    {"DD_VoskDeviceNameShort", "VoskDeviceNameShort"},
    {"DD_VoskDeviceNameLong", "VoskDeviceNameLong"},
    {"DD_VoskDeviceTableID", "LinTable"},
    {"DD_VoskDeviceChannelID", "VoskChannelID_StdLin"},
    {"DDLin_InputUnit", "parDistanceUnit"},
    {"DD_DeviceState", "parActualError"},
    {"DD_Tag", "parTagNumber"},
    {"DD_OrderCode", "parOrderCode"},
    {"DD_DeviceAddress", "parCommAddress"},
    {"DD_DeviceSerialNumber", "parSerialNumber"},
};

constexpr Collection kCollections[] = {
    {"DTMData", nullptr, kDtmData},
    {"meas_val_unit", "MEAS_VAL_UNIT", kMeasValUnit},
    {"var_collection_level_1", "Lvl", kVarCollectionLevel1},
    {"col_Linearisation", nullptr, kColLinearisation},
    {"LinearisationMenus", nullptr, kLinearisationMenus},
    {"LinearisationMethods", nullptr, kLinearisationMethods},
    {"LinearisationTables", nullptr, kLinearisationTables},
    {"LinearisationVariables", nullptr, kLinearisationVariables},
    {"LinearisationArray_00", nullptr, kLinearisationArray00},
    {"LinearisationMethods_00", nullptr, kLinearisationMethods00},
    {"LinearisationVariables_00", nullptr, kLinearisationVariables00},
    {"LinMenu_00", nullptr, kLinMenu00},
    {"LinearisationMethods_00_00", nullptr, kLinearisationMethods0000},
    {"LinearisationVariables_00_00", "Lin-Variables", kLinearisationVariables0000},
};

// The label where the collection has one, then a new member list filled in order.
std::shared_ptr<ddk::CollectionDef> fill_collection(const Collection& c, std::shared_ptr<ddk::CollectionDef> obj) {
    if (c.label) obj->Label = c.label;
    auto members = std::make_shared<ddk::MemberList>();
    obj->Members = members;
    for (const auto& m : c.members) {
        auto member = std::make_shared<ddk::MemberDef>();
        member->Name = std::string(m.name);
        member->Ref = ddk::make_ref(std::string(m.item), m.kind);
        member->Description = std::string(m.description);
        member->Help = std::string();
        members->Add(member);
    }
    return obj;
}

}  // namespace

const ProcedureTable<Procedure<ddk::CollectionDef>>& collection_procedures() {
    static const auto table = [] {
        ProcedureTable<Procedure<ddk::CollectionDef>> t;
        for (const auto& c : kCollections)
            t.emplace(c.name, [&c](ddk::IKernel&, ddk::IComponentModel&, std::shared_ptr<ddk::CollectionDef> obj) {
                return fill_collection(c, std::move(obj));
            });
        return t;
    }();
    return table;
}

}  // namespace dd
