// Local variables of the component: the wizard pages, the support variables of the methods and
// menus, the points of the linearisation table and the variables of the linearisation tool. Each
// part's rows are in registration order.
#include <string>
#include <string_view>
#include <vector>

#include "device_codes.hpp"
#include "model/conditions.hpp"
#include "rules/validity.hpp"
#include "variables/catalogue/common.hpp"
#include "variables/record.hpp"

namespace dd::vars {

namespace {

using ddk::kEnumerated;
using ddk::kFloat;
using ddk::kIndex;
using ddk::kInteger;
using ddk::kUnsignedInteger;

using enum Handling;
using namespace validity;
namespace callback = ktv::callback;

// A wizard page variable: it carries nothing but its validity.
VarSpec wizard_page(std::string_view name, Rule rule) {
    // Every page row has the same class, integer type and two-byte size, so only the name and the
    // validity rule differ from page to page. The rule is moved into the row. The name is kept as
    // a view, and the string literals passed in by add_wizard_pages outlive it.
    return {.name = name, .validity = std::move(rule), .classes = {12}, .type = kInteger, .size = 2};
}

// The overspill protection mode 1 (German WHG) locks the offline unlock code and moves its
// maximum to the WHG service code.
bool whg_mode(ddk::IKernel& k) { return eq(read(k, "parOperationMode"), 1); }

}  // namespace

// Appends fifteen page rows after whatever out already holds. Nothing here clears out or checks
// for names already present, so a second call registers every page a second time.
void add_wizard_pages(std::vector<VarSpec>& out) {
    // The rows land in out in the order of this braced list. The setup pages without the S suffix
    // pass a list of shapes to liquid_unless_shape and all_vessels() to solid_unless_vessel. The S
    // pages pass all_shapes() and a list of vessel numbers from 0 to 6 instead. 3_1S leaves out 6,
    // 3_2_DomeS leaves out 4, 3_3S leaves out 5, and 3_2S keeps only 4 to 6. Each linearisation
    // page passes four or five cases, and only 2_1 passes true as the flag.
    out.insert(out.end(), {
        wizard_page("parDVPBasicSetup2S", setup_page(when({kLiquid}, false), when({kSolid}, true))),
        wizard_page("parDVPBasicSetup3_1",
                    setup_page(liquid_unless_shape({kBypass, kStillingWell, kFlatCeiling, kSphere, kHorizontalCyl}),
                               solid_unless_vessel(all_vessels()))),
        wizard_page("parDVPBasicSetup3_2",
                    setup_page(liquid_unless_shape({kDomeCeiling, kBypass, kStillingWell, kFlatCeiling}),
                               solid_unless_vessel(all_vessels()))),
        wizard_page("parDVPLinearisation3", linearisation_page({kLinear, kHorizontalCyl}, false)),
        wizard_page("parDVPBasicSetup3_3",
                    setup_page(liquid_unless_shape({kDomeCeiling, kFlatCeiling, kSphere, kHorizontalCyl}),
                               solid_unless_vessel(all_vessels()))),
        wizard_page("parDVPBasicSetup3_4",
                    setup_page(liquid_unless_shape({kDomeCeiling, kBypass, kStillingWell, kSphere, kHorizontalCyl}),
                               solid_unless_vessel(all_vessels()))),
        wizard_page("parDVPBasicSetup2", setup_page(when({kLiquid}, true), when({kSolid}, false))),
        wizard_page("parDVPLinearisation2_1",
                    linearisation_page({kTableOn, kManual, kSemiAutomatic, kHorizontalCyl}, true)),
        wizard_page("parDVPLinearisation2_2",
                    linearisation_page({kLinear, kSemiAutomatic, kClearTable, kHorizontalCyl}, false)),
        wizard_page("parDVPBasicSetup3_1S",
                    setup_page(liquid_unless_shape(all_shapes()), solid_unless_vessel({0, 1, 2, 3, 4, 5}))),
        wizard_page("parDVPLinearisation2_3",
                    linearisation_page({kLinear, kTableOn, kManual, kClearTable, kHorizontalCyl}, false)),
        wizard_page("parDVPLinearisation2_4",
                    linearisation_page({kLinear, kTableOn, kManual, kSemiAutomatic, kClearTable}, false)),
        wizard_page("parDVPBasicSetup3_2S",
                    setup_page(liquid_unless_shape(all_shapes()), solid_unless_vessel({4, 5, 6}))),
        wizard_page("parDVPBasicSetup3_2_DomeS",
                    setup_page(liquid_unless_shape(all_shapes()), solid_unless_vessel({0, 1, 2, 3, 5, 6}))),
        wizard_page("parDVPBasicSetup3_3S",
                    setup_page(liquid_unless_shape(all_shapes()), solid_unless_vessel({0, 1, 2, 3, 4, 6}))),
    });
}

// Connection and download state, index variables, unlock-code copies, two reserved variables of
// the component family.
void add_support_variables(std::vector<VarSpec>& out) {
    // Most labels go through en(), but abort_process, the bus category and dummy_menu carry bare
    // strings, and parOperationMode_DIAGNOSTIC has no label. variable_array_index has a lower
    // bound of 0 and no upper bound. format_table_index is of index type over the array named
    // "format_table". The offline unlock code can be written only while whg_mode is false, and
    // after an edit it names post_edit_parOperationCodeOffP.
    out.insert(out.end(), {
        {.name = "variable_array_index",
         .label = en("VARIABLE_ARRAY_INDEX"), .classes = {12}, .type = kInteger, .size = 2, .min = constant(0)},
        {.name = "format_table_index",
         .label = en("FORMAT_TABLE_INDEX"), .classes = {12}, .type = kIndex,
         .size = 1, .indexed_array = "format_table"},
        {.name = "dummy_menu", .label = "", .classes = {8}, .handling = Read, .type = kInteger, .size = 1},
        {.name = "__QPK__abort_process",
         .label = "abort", .classes = {12}, .type = kEnumerated, .size = 1, .enums = {{0, "Continue"},
                   {1, "Download aborted, device is in WHG Mode."},
                   {2, "Download aborted, device is locked. "}}},
        {.name = "parOperationMode_DIAGNOSTIC",
         .classes = {2}, .handling = ReadWrite, .type = kEnumerated,
         .size = 1, .enums = {{0, en("standard")}, {1, en("german WHG")}}},
        {.name = "parOperationCode_DIAGNOSTIC",
         .label = en("unlock parameter"), .classes = {2}, .handling = ReadWrite, .type = kUnsignedInteger, .size = 2},
        {.name = "parOperationCode_BACKUP", .label = en("unlock parameter"), .classes = {12},
         .handling = ReadWrite, .type = kUnsignedInteger, .size = 2},
        {.name = "parOperationCodeOffP", .label = en("unlock parameter"), .classes = {12},
         .handling = ReadWriteIf, .write_if = [](ddk::IKernel& k) { return !whg_mode(k); },
         .type = kUnsignedInteger, .size = 2, .display_format = "5u", .edit_format = "5u", .min = constant(0),
         .max = [](ddk::IKernel& k) {
             // Both arms are wrapped in ddk::Value so the conditional has a single type. The mode
             // is read again on each call, so a change of parOperationMode moves the bound without
             // rebuilding the row.
             return whg_mode(k) ? ddk::Value(ktv::kWhgServiceCode) : ddk::Value(47213);
         },
         .post_edit = {"post_edit_parOperationCodeOffP"}},
        {.name = "DownloadActive",
         .classes = {12}, .type = kEnumerated, .size = 1, .enums = {{0, en("No")}, {1, en("Yes")}}},
        {.name = "__QPK__BUSCATEGORY",
         .label = "Bus type", .classes = {12}, .handling = ReadWrite, .type = kEnumerated, .size = 1,
         .enums = {{0, "036D1498-387B-11D4-86E1-00E0987270B9", "HART"}}},
        {.name = "PrintActivate",
         .label = en("PrintActivate"), .classes = {12}, .handling = ReadWrite, .type = kInteger, .size = 1},
        {.name = "metaDeviceType_local",
         .label = en("Device Type"), .classes = {12}, .handling = Read,
         .type = kEnumerated, .size = 1, .enums = {{0, en("Sondrix M")}}}
    });
}

// The points of the linearisation table: 32 levels, then 32 volumes. Local to the host, handling
// left to it. The names are static strings, since a catalogue row only views its name.
void add_table_points(std::vector<VarSpec>& out) {
    // The immediately invoked lambda runs once, on the first call, and later calls reuse the same
    // vector. Because of this, the name views kept by rows from every call keep pointing into
    // storage that is never rebuilt. Indices 0 to 31 hold the level names and 32 to 63 the volume
    // names.
    static const auto point_names = [] {
        std::vector<std::string> names;
        // The point number is appended without padding. For example, i = 5 gives
        // LEInputLevelManual_1_5 and i = 31 gives LEInputLevelManual_1_31.
        for (int i = 0; i < 32; ++i) names.push_back("LEInputLevelManual_1_" + std::to_string(i));
        // These land after the 32 level names, so volume point i sits at index 32 + i.
        for (int i = 0; i < 32; ++i) names.push_back("LE_InputVolume_1_" + std::to_string(i));
        return names;
    }();
    // One constant(0) is made here and given as the min of every level row. The volume rows build
    // their own bounds inline.
    const auto zero = constant(0);
    // Level point i takes point_names[i] and the label "X-Value i". For example, i = 3 gives
    // LEInputLevelManual_1_3 labelled X-Value 3, with range 0 to level_point_max. No handling is
    // set, so the row keeps the VarSpec default.
    for (int i = 0; i < 32; ++i)
        out.push_back({.name = point_names[static_cast<std::size_t>(i)], .validity = always(),
                       .label = en("X-Value " + std::to_string(i)), .classes = {12}, .type = kFloat,
                       .display_format = "8.3f", .edit_format = "8.3f", .min = zero, .max = level_point_max});
    // Volume point i takes point_names[32 + i]. For example, i = 0 gives LE_InputVolume_1_0
    // labelled Y-Value 0, shown with %G and bounded by -999999 and 999999, with max_first set.
    for (int i = 0; i < 32; ++i)
        out.push_back({.name = point_names[static_cast<std::size_t>(32 + i)], .validity = always(),
                       .label = en("Y-Value " + std::to_string(i)), .classes = {12}, .type = kFloat,
                       .display_format = "%G", .edit_format = "%G", .min = constant(-999999),
                       .max = constant(999999), .max_first = true});
}

// Local variables of the linearisation table tool (untranslated English texts). The device type
// text is "M", the maker's manufacturer code (0x5A), "D" and the device type code (0x3C), both
// in decimal.
void add_linearisation_tool_variables(std::vector<VarSpec>& out) {
    // Labels here are bare strings, not en() texts. The customer unit enumeration has 18 codes;
    // its length codes 45, 44, 49 and 47 are the same codes the distance unit uses. After an edit,
    // the customer unit names m_CopyLocalToDevice_CustomerUnit. The status callback values come
    // from the ktv::callback constants and are valid only under in_customer_unit_mode. The input
    // level and input volume rows are writable only when user_unlocked holds. Lin2index runs from
    // 212 to 243, which is 243 - 212 + 1 = 32 values.
    out.insert(out.end(), {
        {.name = "VoskDeviceType", .label = "M90D60", .classes = {12}, .type = kUnsignedInteger, .size = 1},
        {.name = "VoskDeviceVersion", .label = "8.4", .classes = {12}, .type = kUnsignedInteger, .size = 1},
        {.name = "VoskDeviceNameShort", .label = "KTV 7x", .classes = {12}, .type = kUnsignedInteger, .size = 1},
        {.name = "VoskDeviceNameLong", .label = "Sondrix M", .classes = {12}, .type = kUnsignedInteger, .size = 1},
        {.name = "LinTable", .label = "  ", .classes = {12}, .type = kUnsignedInteger, .size = 1},
        {.name = "VoskChannelID_StdLin",
         .label = "Linearization Table", .classes = {12}, .type = kUnsignedInteger, .size = 1},
        {.name = "parLocalCustomerUnit_StdLin",
         .label = "customer unit", .classes = {12}, .handling = ReadWrite, .type = kEnumerated, .size = 1,
         .enums = {{57, "%"},  {41, "l"},   {236, "hl"},  {43, "m³"},  {244, "dm³"},    {245, "cm³"},
                   {112, "ft³"}, {40, "usgal"}, {42, "i gal"}, {61, "kg"},  {62, "t"},    {63, "lb"},
                   {64, "ton"},  {45, "m"},   {44, "ft"},   {49, "mm"},  {47, "inch"}, {251, "  "}},
         .post_edit = {"m_CopyLocalToDevice_CustomerUnit"}},
        {.name = "StatusCallback_StdLin",
         .validity = validity::in_customer_unit_mode(),
         .label = "Status Callback", .classes = {12}, .type = kEnumerated, .size = 1,
         .enums = {{callback::kIdle, "IDLE"},
                   {callback::kUploadStarted, "UPLOAD_STARTED"},
                   {callback::kUploadEnded, "UPLOAD_ENDED"},
                   {callback::kUploadCanceled, "UPLOAD_CANCELED"},
                   {callback::kDownloadStarted, "DOWNLOAD_STARTED"},
                   {callback::kDownloadEnded, "DOWNLOAD_ENDED"},
                   {callback::kDownloadCanceled, "DOWNLOAD_CANCELED"},
                   {callback::kEntryReadTable, "ENTRY_READ_TABLE"},
                   {callback::kExitReadTable, "EXIT_READ_TABLE"},
                   {callback::kEntryWriteTable, "ENTRY_WRITE_TABLE"},
                   {callback::kExitWriteTable, "EXIT_WRITE_TABLE"},
                   {callback::kEntryPreUpload, "ENTRY_PRE_UPLOAD"},
                   {callback::kExitPreUpload, "EXIT_PRE_UPLOAD"},
                   {callback::kEntryPostUpload, "ENTRY_POST_UPLOAD"},
                   {callback::kExitPostUpload, "EXIT_POST_UPLOAD"},
                   {callback::kEntryPreDownload, "ENTRY_PRE_DOWNLOAD"},
                   {callback::kExitPreDownload, "EXIT_PRE_DOWNLOAD"},
                   {callback::kEntryPostDownload, "ENTRY_POST_DOWNLOAD"},
                   {callback::kExitPostDownload, "EXIT_POST_DOWNLOAD"},
                   {callback::kPreActivate, "PRE_ACTIVATE"},
                   {callback::kPostActivate, "POST_ACTIVATE"},
                   {callback::kInvalid, "INVALID"}}},
        {.name = "ProgressCallback_StdLin",
         .label = "Progress Callback", .classes = {12}, .type = kInteger, .size = 1},
        {.name = "LinTypeX_StdLin",
         .label = "input level", .classes = {12}, .handling = ReadWriteIf,
         .write_if = user_unlocked, .type = kFloat, .display_format = "5.3f", .edit_format = "5.3f",
         .min = constant(0),
         .max = level_point_max},
        {.name = "LinTypeY_StdLin",
         .label = "input volume", .classes = {12}, .handling = ReadWriteIf,
         .write_if = user_unlocked, .type = kFloat, .display_format = "5.3f", .edit_format = "5.3f",
         .min = constant(-99999.9), .max = constant(99999.9), .max_first = true},
        {.name = "LinTankList_StdLin",
         .classes = {12}, .type = kEnumerated, .size = 1, .enums = {{0, "StandardCircularModules"},
                   {1, "StandardCylinder"},
                   {2, "StandardCylinder90"},
                   {3, "StandardRectangularModules"},
                   {4, "StandardSphere"}}},
        {.name = "TableDisplayType_StdLin",
         .classes = {12}, .type = kEnumerated, .size = 1,
         .enums = {{0, "Undefined"}, {1, "Standard"}, {2, "DipTable"}}},
        {.name = "StatusControl_00", .label = "Status Control", .classes = {12}, .type = kInteger, .size = 1},
        {.name = "LinFeatures_00", .classes = {12}, .type = kInteger, .size = 2},
        {.name = "DeviceKind",
         .classes = {12}, .type = kEnumerated, .size = 1, .enums = {{0, "Undefined"}, {1, "Level"}, {2, "Pressure"}}},
        {.name = "TableDisplayType",
         .classes = {12}, .type = kEnumerated, .size = 1,
         .enums = {{0, "Undefined"}, {1, "Standard"}, {2, "DipTable"}}},
        {.name = "DifferentialUnitMap",
         .classes = {12}, .type = kEnumerated, .size = 1, .enums = {{45, "mm"}, {44, "inch"}}},
        {.name = "Lin2index",
         .label = "VARIABLE_ARRAY_INDEX", .classes = {12}, .type = kInteger, .size = 2,
         .min = constant(212), .max = constant(243)},
        {.name = "parCustomerUnit_BUFFER", .classes = {12}, .type = kUnsignedInteger, .size = 1}
    });
}

}  // namespace dd::vars
