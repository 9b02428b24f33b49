// Standard HART variables: reserved variables, HART common tables, universal variables and the
// common-practice variables as the device redefines them.
//
// Texts: HART library texts are plain English; texts of the device's own redefinitions carry the
// "|en|" tag; the reserved variables of the component family are plain English as well.
#include <string>

#include "variables/catalogue/common.hpp"
#include "variables/record.hpp"

namespace dd::vars {

namespace {

// The device's registered HART codes.
constexpr std::int32_t kMakerCode = 0x5A;
// kMakerCode appears both in the company table and as the only manufacturer_id entry, and
// kDeviceTypeCode is the only device_type entry, so these constants keep those entries in step.
constexpr std::int32_t kDeviceTypeCode = 0x3C;

// Entries whose descriptions are read from the same values of another variable.
std::vector<EnumEntry> copied(std::string_view source, const std::vector<std::int32_t>& values) {
    // Each entry gets an empty description and names the source variable. Every call below passes
    // only values that exist in the named table; for example, write_protect copies 0, 1 and 250 to
    // 253, all present in write_protect_code once with_generic has run.
    std::vector<EnumEntry> out;
    for (auto v : values) out.push_back({.value = v, .description = {}, .copy_from = source});
    return out;
}

std::vector<std::int32_t> range(std::int32_t first, std::int32_t last) {
    std::vector<std::int32_t> out;
    // Both ends are included and values come out ascending: range(1, 34) yields 34 values, and a
    // first greater than last yields an empty vector.
    for (auto v = first; v <= last; ++v) out.push_back(v);
    return out;
}

// Entries described by their code alone.
std::vector<EnumEntry> numbered(const std::vector<std::int32_t>& values) {
    std::vector<EnumEntry> out;
    // The description is the decimal text of the code, so 39 is shown as "39"; the values keep the
    // order given.
    for (auto v : values) out.push_back({.value = v, .description = std::to_string(v)});
    return out;
}

// A table followed by the four generic codes that close most HART tables.
std::vector<EnumEntry> with_generic(std::vector<EnumEntry> entries) {
    // The generic codes are appended after the caller's entries, so they always come last. Nothing
    // checks whether the caller already listed 250 to 253, and the entries argument is taken by
    // value so braced lists are built straight into it.
    entries.insert(entries.end(), {{250, "Not used"}, {251, "None"}, {252, "Unknown"}, {253, "Spcl"}});
    return entries;
}

std::vector<EnumEntry> unit_codes() {
    // Entries are grouped by quantity and not sorted by code, and the vector keeps this order. The
    // length codes 44 ft, 45 m and 47 in are the same numbers that the unit selectors in
    // common.cpp test.
    return with_generic({
        // Temperature
        {32, "degC"}, {33, "degF"}, {34, "degR"}, {35, "Kelvin"},
        // Pressure
        {1, "inH2O"}, {2, "inHg"}, {3, "ftH2O"}, {4, "mmH2O"}, {5, "mmHg"}, {6, "psi"}, {7, "bar"},
        {8, "mbar"}, {9, "g/Sqcm"}, {10, "kg/Sqcm"}, {11, "Pa"}, {12, "kPa"}, {13, "torr"}, {14, "ATM"},
        {145, "inH2O (60 degF)"}, {237, "MPa"}, {238, "inH2O (4 degC)"}, {239, "mmH2O (4 degC)"},
        // Volumetric flow
        {15, "Cuft/min"}, {16, "gal/min"}, {17, "L/min"}, {18, "ImpGal/min"}, {19, "Cum/h"}, {22, "gal/s"},
        {23, "Mgal/d"}, {24, "L/s"}, {25, "ML/d"}, {26, "Cuft/s"}, {27, "Cuft/d"}, {28, "Cum/s"}, {29, "Cum/d"},
        {30, "ImpGal/h"}, {31, "ImpGal/d"}, {121, "Nml Cum/h"}, {122, "Nml L/h"}, {123, "Std Cuft/min"},
        {130, "Cuft/h"}, {131, "Cum/min"}, {132, "bbl/s"}, {133, "bbl/min"}, {134, "bbl/h"}, {135, "bbl/d"},
        {136, "gal/h"}, {137, "ImpGal/s"}, {138, "L/h"}, {235, "gal/d"},
        // Velocity
        {20, "ft/s"}, {21, "m/s"}, {114, "in/s"}, {115, "in/min"}, {116, "ft/min"}, {120, "m/h"},
        // Volume
        {40, "gal"}, {41, "L"}, {42, "ImpGal"}, {43, "Cum"}, {46, "bbl"}, {110, "bush"}, {111, "Cuyd"},
        {112, "Cuft"}, {113, "Cuin"}, {124, "bbl liq"}, {236, "hL"},
        // Length
        {44, "ft"}, {45, "m"}, {47, "in"}, {48, "cm"}, {49, "mm"},
        // Time
        {50, "min"}, {51, "s"}, {52, "h"}, {53, "d"},
        // Mass
        {60, "g"}, {61, "kg"}, {62, "MetTon"}, {63, "lb"}, {64, "STon"}, {65, "LTon"}, {125, "oz"},
        // Mass flow
        {70, "g/s"}, {71, "g/min"}, {72, "g/h"}, {73, "kg/s"}, {74, "kg/min"}, {75, "kg/h"}, {76, "kg/d"},
        {77, "MetTon/min"}, {78, "MetTon/h"}, {79, "MetTon/d"}, {80, "lb/s"}, {81, "lb/min"}, {82, "lb/h"},
        {83, "lb/d"}, {84, "STon/min"}, {85, "STon/h"}, {86, "STon/d"}, {87, "LTon/h"}, {88, "LTon/d"},
        // Mass per volume
        {90, "SGU"}, {91, "g/Cucm"}, {92, "kg/Cum"}, {93, "lb/gal"}, {94, "lb/Cuft"}, {95, "g/mL"},
        {96, "kg/L"}, {97, "g/L"}, {98, "lb/Cuin"}, {99, "STon/Cuyd"}, {100, "degTwad"}, {102, "degBaum hv"},
        {103, "degBaum lt"}, {104, "degAPI"}, {146, "ug/L"}, {147, "ug/Cum"},
        // Viscosity
        {54, "cSt"}, {55, "cP"},
        // Electric potential, current, resistance
        {36, "mV"}, {58, "V"}, {39, "mA"}, {37, "Ohm"},
        // Energy
        {69, "N-m"}, {89, "Dth"}, {126, "ft-lbf"}, {128, "kWh"},
        // Power
        {127, "kW"}, {129, "hp"}, {140, "Mcal/h"}, {141, "MJ/h"}, {142, "Btu/h"},
        // Angular velocity
        {117, "deg/s"}, {118, "rev/s"}, {119, "rpm"},
        // Miscellaneous
        {38, "Hz"}, {56, "uMho"}, {57, "%"}, {59, "pH"}, {66, "mS/cm"}, {67, "uS/cm"}, {68, "N"},
        {101, "degBrix"}, {105, "% sol/wt"}, {106, "% sol/vol"}, {107, "degBall"}, {108, "proof/vol"},
        {109, "proof/mass"}, {139, "ppm"}, {143, "deg"}, {144, "rad"}, {148, "Cs%"}, {149, "% vol"},
        {150, "% stm qual"}, {151, "ftin16"}, {152, "Cuft/lb"}, {153, "pF"}, {154, "mL/L"}, {155, "uL/L"},
        {160, "% plato"},
    });
}

std::vector<EnumEntry> material_codes() {
    // The codes are not contiguous: 29 and 39 to 233 have no entry, so only the codes listed here
    // get a text.
    return with_generic({
        {0, "Carbon Steel"}, {1, "304 SST"}, {2, "316 SST"}, {3, "Hastelloy C"}, {4, "Monel"},
        {5, "Tantalum"}, {6, "Titanium"}, {7, "Pt-Ir"}, {8, "Alloy 20"}, {9, "Co-Cr-Ni"}, {10, "PTFE"},
        {11, "Viton"}, {12, "Buna-N"}, {13, "Ethyl-Prop"}, {14, "Urethane"}, {15, "Gld-Plt Monel"},
        {16, "Tefzel"}, {17, "Ryton"}, {18, "Ceramic"}, {19, "316L SST"}, {20, "PVC"}, {21, "Nitrile Rubber"},
        {22, "Kalrez"}, {23, "Inconel"}, {24, "Kynar"}, {25, "Aluminum"}, {26, "Nickel"}, {27, "FEP"},
        {28, "316 Ti SST"}, {30, "Hastelloy C276"}, {31, "Klinger C4401"}, {32, "Thermotork"},
        {33, "Grafoil"}, {34, "PTFE-Ctd 316L SST"}, {35, "Gld-Plt Hast C276"}, {36, "Glass-Fill PTFE"},
        {37, "Graphite-Fill PTFE"}, {38, "Aflas"}, {234, "PTFE/Hastelloy"}, {235, "CF-8M SST"},
        {236, "Hast/Nitrile/SST"}, {237, "Gld-Plt SST"},
    });
}

std::vector<EnumEntry> company_codes() {
    // Codes run from 1 to 113 without a gap. The device's own entry sits at kMakerCode, 90,
    // between 89 and 91. Several texts recur under different codes; entries differ only by value.
    return with_generic({
        {1, "Acromag"}, {2, "Allen Bradley"}, {3, "Ametek"}, {4, "Analog Devices"}, {5, "Elsag Bailey"},
        {6, "Beckman"}, {7, "Bell Microsensor"}, {8, "Bourns"}, {9, "Bristol Babcock"},
        {10, "Brooks Instrument"}, {11, "Chessell"}, {12, "Combustion Engineering"}, {13, "Daniel Industries"},
        {14, "Delta"}, {15, "Dieterich Standard"}, {16, "Dohrmann"}, {17, "Endress & Hauser"},
        {18, "Elsag Bailey"}, {19, "Fisher Controls"}, {20, "Foxboro"}, {21, "Fuji"}, {22, "ABB Automation"},
        {23, "Honeywell"}, {24, "ITT Barton"}, {25, "Kay Ray/Sensall"}, {26, "ABB Automation"},
        {27, "Leeds & Northrup"}, {28, "Leslie"}, {29, "M-System Co."}, {30, "Measurex"}, {31, "Micro Motion"},
        {32, "Moore Industries"}, {33, "Moore Products"}, {34, "Ohkura Electric"}, {35, "Paine"},
        {36, "Rochester Instrument Systems"}, {37, "Ronan"}, {38, "Rosemount"}, {39, "Peek Measurement"},
        {40, "Schlumberger"}, {41, "Sensall"}, {42, "Siemens"}, {43, "Weed"}, {44, "Toshiba"},
        {45, "Transmation"}, {46, "Rosemount Analytic"}, {47, "Metso Automation"}, {48, "Flowserve"},
        {49, "Varec"}, {50, "Viatran"}, {51, "Delta/Weed"}, {52, "Westinghouse"}, {53, "Xomox"},
        {54, "Yamatake"}, {55, "Yokogawa"}, {56, "Nuovo Pignone"}, {57, "Promac"}, {58, "Exac Corporation"},
        {59, "Meggitt Mobrey"}, {60, "Arcom Control System"}, {61, "Princo"}, {62, "Smar"},
        {63, "Foxboro Eckardt"}, {64, "Measurement Technology"}, {65, "Applied System Technologies"},
        {66, "Samson"}, {67, "Sparling Instruments"}, {68, "Fireye"}, {69, "Krohne"}, {70, "Betz"},
        {71, "Druck"}, {72, "SOR"}, {73, "Elcon Instruments"}, {74, "EMCO"}, {75, "Termiflex Corporation"},
        {76, "VAF Instruments"}, {77, "Westlock Controls"}, {78, "Drexelbrook"}, {79, "Saab Tank Control"},
        {80, "K-TEK"}, {81, "Flowdata"}, {82, "Draeger"}, {83, "Raytek"}, {84, "Siemens Milltronics PI"},
        {85, "BTG"}, {86, "Magnetrol"}, {87, "Metso Automation"}, {88, "Milltronics"}, {89, "HELIOS"},
        {kMakerCode, "Quorvel"}, {91, "INOR"}, {92, "ROBERTSHAW"}, {93, "PEPPERL+FUCHS"}, {94, "ACCUTECH"},
        {95, "Flow Measurement"}, {96, "KAMSTRUP"}, {97, "Knick"}, {98, "VEGA"}, {99, "MTS Systems Corp."},
        {100, "Oval"}, {101, "Masoneilan-Dresser"}, {102, "BESTA"}, {103, "Ohmart"},
        {104, "Harold Beck and Sons"}, {105, "rittmeyer instrumentation"}, {106, "Rossel Messtechnik"},
        {107, "WIKA"}, {108, "Bopp & Reuther Heinrichs"}, {109, "PR Electronics"}, {110, "Jordan Controls"},
        {111, "Valcom s.r.l."}, {112, "US ELECTRIC MOTORS"}, {113, "Apparatebau Hundsbach"},
    });
}

// The status bytes of the device: the diagnostic codes of the electronics, the measurement and
// the configuration. Texts are the device's own; an empty text marks a bit without meaning.
struct StatusBit {
    // A single-bit mask within the status byte, from 1 to 128.
    std::int32_t mask;
    const char* text;  // English segment; "" for a bit without meaning
    // Status class numbers, copied unchanged into the bit's entry.
    std::vector<std::int32_t> classes;
};

// Each text must point to a string, since its first character is read. An empty one gives an empty
// description rather than the bare tag en would return; "A111    electronics defect" becomes the
// tag followed by that text, spacing kept.
std::vector<BitEntry> status_bits(std::initializer_list<StatusBit> bits) {
    std::vector<BitEntry> out;
    for (const auto& b : bits)
        out.push_back({.mask = b.mask, .description = *b.text ? en(b.text) : std::string(),
                       .status_classes = b.classes});
    return out;
}

// Class lists shared by many status bits; bits whose list differs spell it out inline, as the E641
// and E651 bits do.
const std::vector<std::int32_t> kError{0, 10}, kWarning{7, 8}, kUnused{15};

// One of the six device-specific status bytes, numbered from 1.
VarSpec specific_status_variable(std::string_view name, int number, std::initializer_list<StatusBit> bits) {
    // The number appears in label and help as given, so xmtr_specific_status_0 passed 1 is
    // labelled "Status group 1". Label and help stay untagged plain English while the bit texts
    // get the tag; every status byte is read-only, one byte wide and bit-enumerated.
    const auto n = std::to_string(number);
    return {.name = name,
            .label = "Status group " + n,
            .help = "Field Device Specific Status Byte " + n +
                    "- Data that has Field Device status information relating to: failures / warnings / status of "
                    "process's.",
            .classes = {8, 9, 10},
            .handling = Handling::Read,
            .type = ddk::kBitEnumerated,
            .size = 1,
            .bits = status_bits(bits)};
}

// A code table of the HART common tables: class LOCAL only, no label, no help, no handling.
VarSpec code_table(std::string_view name, std::vector<EnumEntry> entries) {
    // Only name, class, type, size and entries are set. Every table here is one byte wide, so its
    // codes stay within 0 to 255.
    return {.name = name, .classes = {12}, .type = ddk::kEnumerated, .size = 1, .enums = std::move(entries)};
}

// A reserved variable of the component family.
VarSpec reserved(std::string_view name, std::string label, std::int16_t size, std::vector<EnumEntry> entries,
                 std::optional<std::string> help = std::nullopt) {
    // Help is optional and one caller leaves it out; size is the byte width the largest code
    // needs.
    return {.name = name,
            .label = std::move(label),
            .help = std::move(help),
            .classes = {12},
            .type = ddk::kEnumerated,
            .size = size,
            .enums = std::move(entries)};
}

}  // namespace

// Appends in a fixed order and never clears out. Each table that entries copy from is pushed
// before the variable that copies from it.
void add_hart_variables(std::vector<VarSpec>& out) {
    // --- Reserved variables of the component family -----------------------------------------
    out.push_back(reserved("__QPK__DynAvailTime", "Dynamic Parameter Refresh", 1,
                           {{0, "No Refresh"}, {5, "after 5 sec"}, {10, "after 10 sec"}, {20, "after 20 sec"},
                            {30, "after 30 sec"}, {60, "after 60 sec"}},
                           "timer interval for refresh of dynamic parameters"));
    // Two bytes here, unlike its neighbours, because its largest code, 3600, does not fit in a
    // single byte's 255.
    out.push_back(reserved("__QPK__StaticAvailTime", "Static Parameter Refresh", 2,
                           {{0, "No Refresh"}, {120, "after 2 min"}, {300, "after 5 min"}, {600, "after 10 min"},
                            {1200, "after 20 min"}, {1800, "after 30 min"}, {3600, "after 60 min"}},
                           "timer interval for refresh of static parameters"));
    // Entries keep the listed order, 1 before 0, since nothing sorts them.
    out.push_back(reserved("__QPK__RefreshOnConnect", "Refresh on Connect", 1,
                           {{1, "Refresh Data Set"}, {0, "No Refresh"}}, "Sets the behavior for the connect."));
    // No help text is passed, so help stays unset; 252 uses the same code as the generic Unknown
    // of the common tables.
    out.push_back(reserved("__QPK__InterfaceVersion", "Interface Version", 1,
                           {{252, "unknown"}, {0, "PACTware IDL"}, {1, "FDT 1.2"}}));

    // --- Code tables of the HART common tables ----------------------------------------------
    out.push_back(code_table("unique_device_type_code", {{0, "ASCII Term"}, {253, "Spcl"}, {254, "Expansion"}}));
    // The model codes of four other manufacturers; the host shows them by their numbers.
    {
        // The first model-code table covers 1 to 34 and then 39, 35 values in all, each shown by
        // its number.
        auto rosemount = range(1, 34);
        rosemount.push_back(39);
        out.push_back(code_table("rosemount_model_code", numbered(rosemount)));
    }
    // The remaining model-code tables list their codes directly and are likewise described only by
    // number, without generic codes.
    out.push_back(code_table("rosemount_analytical_model_code", numbered({6, 7, 8, 9, 10, 11, 80, 81})));
    out.push_back(code_table("kayray_model_code", numbered({8, 9, 15})));
    out.push_back(code_table("micro_motion_model_code", numbered({7, 20, 21, 30})));
    // The unit table ends with the four generic codes that with_generic adds.
    out.push_back(code_table("units_code", unit_codes()));
    // Each entry here gives a short text and a longer one that spells out the abbreviation.
    // output_transfer_function copies only code 0 from this table and gives code 4 its own text.
    out.push_back(code_table("transfer_function_code",
                             with_generic({{0, "Linear", "Linear"},
                                           {1, "Sq root", "Square root"},
                                           {2, "Sq root to 3rd powr", "Square Root to the Third Power"},
                                           {3, "Sq root to 5th powr", "Square Root to the Fifth Power"},
                                           {4, "Spcl curve", "Special Curve"},
                                           {5, "Square", "Square"},
                                           {231, "Sq root+ spcl curve", "Square Root Plus Special Curve"},
                                           {232, "Sq R to 3rd P+SCurv",
                                            "Square Root to the Third Power Plus Special Curve"},
                                           {233, "Sq R to 5th P+SC",
                                            "Square Root to the Fifth Power Plus Special Curve"}})));
    out.push_back(code_table("material_code", material_codes()));
    // 239 comes before the appended generic codes; the list is ordered as written, not by value.
    out.push_back(code_table("alarm_selection_code",
                             with_generic({{0, "Hi", "High"},
                                           {1, "Lo", "Low"},
                                           {239, "Hold last out valu", "Hold Last Output Value"}})));
    // With the generic codes this table holds exactly the six values that write_protect copies.
    out.push_back(code_table("write_protect_code",
                             with_generic({{0, "No", "Not Write Protected"}, {1, "Yes", "Write Protected"}})));
    out.push_back(code_table("company_identification_code", company_codes()));
    // burst_mode_select does not copy from this table; it lists its own On and Off under the same
    // codes.
    out.push_back(code_table("burst_mode_control_code", with_generic({{0, "Off"}, {1, "On"}})));
    // No generic block here; 6 gets its own Spcl text, and only code 3 carries a second text.
    out.push_back(code_table("physical_signaling_codes", {{0, "Bell 202 current"},
                                                          {1, "Bell 202 voltage"},
                                                          {2, "RS-485"},
                                                          {3, "RS-232", "Standards designation."},
                                                          {6, "Spcl"}}));
    // The values are single bits, 1, 2 and 4, because device_flags is bit-enumerated and copies
    // each text by mask.
    out.push_back(code_table("flag_assignment", {{1, "Multisnsr dev", "Multi Sensor Field Device"},
                                                 {2, "Command #39, EEPROM cntrl, required"},
                                                 {4, "Protocol bridge dev"}}));
    // Normal at 0 plus the four generic codes, five entries in all.
    out.push_back(code_table("operating_mode_code", with_generic({{0, "Normal"}})));
    // Four outputs numbered 1 to 4, each with a short and a long text and no generic codes.
    out.push_back(code_table("analog_output_numbers_code", {{1, "AO1", "Analog Output 1"},
                                                            {2, "AO2", "Analog Output 2"},
                                                            {3, "AO3", "Analog Output 3"},
                                                            {4, "AO4", "Analog Output 4"}}));

    // --- HART universal variables ------------------------------------------------------------
    out.push_back({.name = "response_code",
                   .help = "Command Specific Response Code- Data that is returned in the Field Device response, that "
                           "indicates the relative success of the Command sent in the Host request.",
                   .classes = {10, 12},
                   .type = ddk::kEnumerated,
                   .size = 1,
                   .enums = {{0, "Success"}}});
    {
        // One class list shared by all five communication error bits; masks 1 and 128 have no
        // entry.
        const std::vector<std::int32_t> comm{0, 9};
        out.push_back({.name = "comm_status",
                       .help = "Communications Error Summary- The Field Device has detected the following error "
                               "condition while attempting to receive the Host request.",
                       .classes = {7, 9, 10},
                       .type = ddk::kBitEnumerated,
                       .size = 1,
                       .bits = {{2, "Buffer overflow", comm},
                                {8, "Longitudinal parity error", comm},
                                {16, "Framing error", comm},
                                {32, "Overrun error", comm},
                                {64, "Vertical parity error", comm}}});
    }
    {
        // Three output-class values for the first four device_status bits; saturated and fixed
        // share the number 2 but have their two flags swapped.
        const OutputClass out_of_limits{0, false, true}, saturated{2, false, true}, fixed{2, true, false};
        // All eight bits carry text. The lower four give an empty class list and one output class
        // each, and the upper four give class lists only. post_read names the setIsOnline action.
        out.push_back(
            {.name = "device_status",
             .label = "Device status",
             .help = "Field Device Status- Data indicating that the Field Device has detected condition(s) in the "
                     "Field Device relating to: its hardware / the validity of a variable / its operating status / "
                     "an internal process.",
             .classes = {7, 9, 10},
             .handling = Handling::Read,
             .type = ddk::kBitEnumerated,
             .size = 1,
             .bits = {{1,
                       "Process applied to the primary variable is outside the operating limits of the field device",
                       {},
                       {out_of_limits}},
                      {2,
                       "Process applied to the non-primary variable is outside the operating limits of the field "
                       "device",
                       {},
                       {out_of_limits}},
                      {4,
                       "Analog output 1 and its digital representation are outside the operating range limits, and "
                       "not responding to input",
                       {},
                       {saturated}},
                      {8,
                       "Analog output 1 and its digital representation are in fixed mode, and not responsive to input "
                       "changes",
                       {},
                       {fixed}},
                      {16, "Field device has more status available", {13}},
                      {32,
                       "A reset or self test of the field device has occurred, or power has been removed and "
                       "reapplied",
                       {5}},
                      {64, "A modification has been made to the configuration of the field device", {5, 15}},
                      {128, "Field device has malfunctioned due to a hardware error or failure", {13}}},
             .post_read = {"setIsOnline"}});
    }
    // Only the maker code is listed, with the same text as in the company table, so any other
    // manufacturer code has no entry here.
    out.push_back({.name = "manufacturer_id",
                   .label = "Manufacturer",
                   .help = "Manufacturer Identification Code- References a specific manufacturer, which is usually a "
                           "company name, that is responsible for the manufacture of this Field Device.",
                   .classes = {7},
                   .handling = Handling::Read,
                   .type = ddk::kEnumerated,
                   .size = 1,
                   .enums = {{kMakerCode, "Quorvel"}}});
    // The model text carries the en tag, unlike the plain manufacturer text above.
    out.push_back({.name = "device_type",
                   .label = "Model",
                   .help = "Model- References the type of Field Device, usually an advertised model number, that is "
                           "unique to a single manufacturer.",
                   .classes = {7},
                   .handling = Handling::Read,
                   .type = ddk::kEnumerated,
                   .size = 1,
                   .enums = {{kDeviceTypeCode, en("KTV7x")}}});
    // Bounds 2 to 20 are fixed constants, not read from the device.
    out.push_back({.name = "request_preambles",
                   .label = "Num req preams",
                   .help = "Number of Request Preambles- Number of Preambles required from the Host request by the "
                           "Field Device.",
                   .classes = {7},
                   .handling = Handling::Read,
                   .type = ddk::kUnsignedInteger,
                   .size = 1,
                   .min = constant(2),
                   .max = constant(20)});
    // Only an upper bound, 253, is given; no minimum is set.
    out.push_back({.name = "universal_revision",
                   .label = "Universal rev",
                   .help = "Universal Revision- Revision of the Universal Device Description, that the Field Device "
                           "conforms to.",
                   .classes = {7},
                   .handling = Handling::Read,
                   .type = ddk::kUnsignedInteger,
                   .size = 1,
                   .max = constant(253)});
    // Minimum and maximum are both 4, so 4 is the only revision within the bounds.
    out.push_back({.name = "transmitter_revision",
                   .label = "Fld dev rev",
                   .help = "Field Device Revision- Revision of the Field Device Specific Device Description, that the "
                           "Field Device conforms to.",
                   .classes = {7},
                   .handling = Handling::Read,
                   .type = ddk::kUnsignedInteger,
                   .size = 1,
                   .min = constant(4),
                   .max = constant(4)});
    // The same 253 ceiling as the universal revision.
    out.push_back({.name = "software_revision",
                   .label = "Software rev",
                   .help = "Field Device Software Revision- This revision corresponds to the software or firmware, "
                           "that is embedded in the Field Device.",
                   .classes = {8},
                   .handling = Handling::Read,
                   .type = ddk::kUnsignedInteger,
                   .size = 1,
                   .max = constant(253)});
    // No bounds at all are set for the hardware revision.
    out.push_back({.name = "hardware_revision",
                   .label = "Hardware rev",
                   .help = "Hardware Revision- Revision that corresponds to the electronics hardware of the Field "
                           "Device.",
                   .classes = {8},
                   .handling = Handling::Read,
                   .type = ddk::kUnsignedInteger,
                   .size = 1});
    // Copies only codes 0, 1 and 2 from physical_signaling_codes; 3 and 6 are left out.
    out.push_back({.name = "physical_signaling_code",
                   .label = "Physicl signl code",
                   .help = "Physical Signaling Code- The Physical Signaling Code describes the type of Physical Layer "
                           "that has been implemented in the hardware that is responsible for the HART Communication "
                           "port.",
                   .classes = {8},
                   .handling = Handling::Read,
                   .type = ddk::kEnumerated,
                   .size = 1,
                   .enums = copied("physical_signaling_codes", {0, 1, 2})});
    // Each of the three masks takes its text from the flag_assignment entry with the same value.
    out.push_back({.name = "device_flags",
                   .label = "Dev flags",
                   .help = "Field Device Flags- Describes special features of the Field Device that affect the Data "
                           "Link Layer.",
                   .classes = {7},
                   .handling = Handling::Read,
                   .type = ddk::kBitEnumerated,
                   .size = 1,
                   .bits = {{.mask = 1, .description = {}, .copy_from = "flag_assignment"},
                            {.mask = 2, .description = {}, .copy_from = "flag_assignment"},
                            {.mask = 4, .description = {}, .copy_from = "flag_assignment"}}});
    // Three bytes, so the unsigned identifier ranges from 0 to 16777215.
    out.push_back({.name = "device_id",
                   .label = "Dev id",
                   .help = "Field Device Identification- Uniquely identifies the Field Device when combined with the "
                           "Manufacturer Identification and Device Type.",
                   .classes = {7},
                   .handling = Handling::Read,
                   .type = ddk::kUnsignedInteger,
                   .size = 3});
    // The same address action is named both after an edit and after a read. The variable is
    // writable with no write_if condition, and its value is bounded by 15.
    out.push_back({.name = "polling_address",
                   .label = "Poll addr",
                   .help = "Polling Address- Address used by the Host to identify a Field Device, and changeable by "
                           "the User to control: the Multidrop Mode for Analog Output 1), and the Analog Output Fixed "
                           "Mode of Analog Output 1).",
                   .classes = {7},
                   .handling = Handling::Write,
                   .type = ddk::kUnsignedInteger,
                   .size = 1,
                   .max = constant(15),
                   .post_edit = {"address_post_edit_action"},
                   .post_read = {"address_post_edit_action"}});
    // No handling is set, unlike most variables here; tag_post_edit_action is named to follow
    // edits.
    out.push_back({.name = "tag",
                   .label = "Tag",
                   .help = "Tag- Text that is associated with the Field Device installation.",
                   .classes = {8},
                   .type = ddk::kPackedAscii,
                   .size = 8,
                   .post_edit = {"tag_post_edit_action"}});
    // Writable only while user_unlocked holds, and that test reads the unlock parameter afresh
    // each time it runs.
    out.push_back({.name = "message",
                   .label = "Message",
                   .help = "Message- Text that is associated with the Field Device.",
                   .classes = {8},
                   .handling = Handling::ReadWriteIf,
                   .write_if = user_unlocked,
                   .type = ddk::kPackedAscii,
                   .size = 32});
    // The same unlock rule as message, over 16 bytes instead of 32.
    out.push_back({.name = "descriptor",
                   .label = "Descriptor",
                   .help = "Descriptor- Text that is associated with the Field Device.",
                   .classes = {8},
                   .handling = Handling::ReadWriteIf,
                   .write_if = user_unlocked,
                   .type = ddk::kPackedAscii,
                   .size = 16});
    // Also behind the user unlock; three bytes hold the date.
    out.push_back({.name = "date",
                   .label = "Date",
                   .help = "Date- Gregorian calendar date that is stored in the Field Device.",
                   .classes = {8},
                   .handling = Handling::ReadWriteIf,
                   .write_if = user_unlocked,
                   .type = ddk::kDate,
                   .size = 3});
    // Read-only, and all six texts come from write_protect_code by value.
    out.push_back({.name = "write_protect",
                   .label = "Write protect",
                   .help = "Write Protect Mode- Indicates whether variables can be written to the Field Device, or "
                           "whether commands that cause actions, to be performed in the Field Device, can or cannot "
                           "occur.",
                   .classes = {8},
                   .handling = Handling::Read,
                   .type = ddk::kEnumerated,
                   .size = 1,
                   .enums = copied("write_protect_code", {0, 1, 250, 251, 252, 253})});
    {
        // Codes 1 to 74, then 100 and the four generic codes: 79 values, each present in
        // company_identification_code.
        auto distributors = range(1, 74);
        distributors.insert(distributors.end(), {100, 250, 251, 252, 253});
        out.push_back({.name = "private_label_distributor",
                       .label = "Distributor",
                       .help = "Private Label Distributor- References the company that is responsible for the "
                               "distribution of this Field Device to customers.",
                       .classes = {8},
                       .handling = Handling::Read,
                       .type = ddk::kEnumerated,
                       .size = 1,
                       .enums = copied("company_identification_code", distributors)});
    }
    // No handling is set; display and edit share the same unsigned width-6 format.
    out.push_back({.name = "final_assembly_number",
                   .label = "Final asmbly num",
                   .help = "Final Assembly Number- Number that is used for identification purposes, and is associated "
                           "with the overall Field Device.",
                   .classes = {8},
                   .type = ddk::kUnsignedInteger,
                   .size = 3,
                   .display_format = "6u",
                   .edit_format = "6u"});
    // Byte 1: bit 1 has no meaning and gets an empty description; the other seven bits are error
    // codes.
    out.push_back(specific_status_variable("xmtr_specific_status_0", 1,
                                           {{1, "", kUnused},
                                            {2, "A111    electronics defect", kError},
                                            {4, "A113    electronics defect", kError},
                                            {8, "A114    electronics defect", kError},
                                            {16, "A164    electronics defect", kError},
                                            {32, "A102    checksum error - general reset & new calibr.required", kError},
                                            {64, "A121    electronics defect", kError},
                                            {128, "A171    electronics defect", kError}}));
    // Byte 2: all eight bits are error codes, the download messages included.
    out.push_back(specific_status_variable("xmtr_specific_status_1", 2,
                                           {{1, "A110    checksum error - general reset & new calibr.required", kError},
                                            {2, "A160    checksum error - general reset & new calibr.required", kError},
                                            {4, "A155    electronics defect", kError},
                                            {8, "A231    sensor 1 defect - check connection", kError},
                                            {16, "A115    electronics defect", kError},
                                            {32, "A272    electronics defect - amplifier", kError},
                                            {64, "A106    downloading - please wait", kError},
                                            {128, "A116    download error - repeat download", kError}}));
    // Byte 3 repeats two texts: E641 on bits 1 and 16 and E651 on bits 4 and 32, told apart by the
    // class lists {2, 10} and {2, 9}. Bits 64 and 128 are warnings.
    out.push_back(specific_status_variable("xmtr_specific_status_2", 3,
                                           {{1, "E641    no usable echo channel 1 - check calibr.", {2, 10}},
                                            {2, "A671    linearisation ch1 not complete, not usable", kError},
                                            {4, "E651    level in safety distance - risk of overspill", {2, 10}},
                                            {8, "A270    custody switch undef - check position", kError},
                                            {16, "E641    no usable echo channel 1 - check calibr.", {2, 9}},
                                            {32, "E651    level in safety distance - risk of overspill", {2, 9}},
                                            {64, "W271    reduced accuracy - check installation", kWarning},
                                            {128, "W273    reduced accuracy", kWarning}}));
    // Byte 4: all eight bits are warnings.
    out.push_back(specific_status_variable("xmtr_specific_status_3", 4,
                                           {{1, "W274    reduced accuracy - check pipe diameter", kWarning},
                                            {2, "W275    electronics defect - factory settings", kWarning},
                                            {4, "W681    current ch1 out of range", kWarning},
                                            {8, "W512    recording of mapping - please wait", kWarning},
                                            {16, "W511    no factory calibration ch1", kWarning},
                                            {32, "W611    less than 2 linearisation points for channel 1", kWarning},
                                            {64, "W601    linearisation ch1 - curve not monotone", kWarning},
                                            {128, "W621    simulation ch. 1 - on", kWarning}}));
    // Byte 5: only bits 1 and 2 carry warnings; the rest are unused.
    out.push_back(specific_status_variable("xmtr_specific_status_4", 5,
                                           {{1, "W103    initialising - please wait", kWarning},
                                            {2, "W153    initialising - please wait", kWarning},
                                            {4, "", kUnused},
                                            {8, "", kUnused},
                                            {16, "", kUnused},
                                            {32, "", kUnused},
                                            {64, "", kUnused},
                                            {128, "", kUnused}}));
    // Byte 6 has no meaningful bit; all eight masks are listed with empty texts.
    out.push_back(specific_status_variable("xmtr_specific_status_5", 6,
                                           {{1, "", kUnused},
                                            {2, "", kUnused},
                                            {4, "", kUnused},
                                            {8, "", kUnused},
                                            {16, "", kUnused},
                                            {32, "", kUnused},
                                            {64, "", kUnused},
                                            {128, "", kUnused}}));
    // Writable, but with no bounds, unlike request_preambles.
    out.push_back({.name = "response_preambles",
                   .label = "Num resp preams",
                   .help = "Number of Response Preambles- Number of Preambles to be sent in the response message from "
                           "the Field Device to the Host.",
                   .classes = {7},
                   .handling = Handling::Write,
                   .type = ddk::kUnsignedInteger,
                   .size = 1});
    // Three burst options and no generic codes.
    out.push_back({.name = "burst_command_number",
                   .label = "Burst option",
                   .help = "Burst Option- Selects the variable(s) that will be Bursted if Burst Mode is enabled.",
                   .classes = {7},
                   .handling = Handling::Write,
                   .type = ddk::kEnumerated,
                   .size = 1,
                   .enums = {{1, "PV"}, {2, "% range/current"}, {3, "Process vars/crnt"}}});
    // On is listed before Off; the codes match burst_mode_control_code without copying from it.
    out.push_back({.name = "burst_mode_select",
                   .label = "Burst mode",
                   .help = "Burst Mode Select- Selects the mode for the Burst Mode functionality.",
                   .classes = {7},
                   .handling = Handling::Write,
                   .type = ddk::kEnumerated,
                   .size = 1,
                   .enums = {{1, "On"}, {0, "Off"}}});

    // --- Common-practice variables as the device redefines them, auxiliary variables ----------
    out.push_back({.name = "percent_range",
                   .label = en("PERCENT RANGE"),
                   .classes = {8},
                   .handling = Handling::Read,
                   .type = ddk::kFloat,
                   .display_format = "6.1f",
                   .unit = unit("%")});
    // Code 0 takes its text from transfer_function_code, and code 4 gets its own text here instead
    // of the table's. The other entries are codes the common table lacks, all tagged en.
    out.push_back({.name = "output_transfer_function",
                   .label = "Xfer fnctn",
                   .classes = {8},
                   .handling = Handling::Read,
                   .type = ddk::kEnumerated,
                   .size = 1,
                   .enums = {{.value = 0, .description = {}, .copy_from = "transfer_function_code"},
                             {245, en("horizonzal zyl.")},
                             {241, en("manual")},
                             {242, en("semi automatic")},
                             {4, en("activate table")},
                             {243, en("clear table")}}});
    // Unlike percent_range, no unit and no size are given.
    out.push_back({.name = "sensor_minimum_span",
                   .label = en("MIN. SPAN"),
                   .classes = {8},
                   .handling = Handling::Read,
                   .type = ddk::kFloat,
                   .display_format = "6.1f"});
    // The limits show four decimals, against one for the span.
    out.push_back({.name = "sensor_lower_limit",
                   .label = en("LOW SENSOR LIMIT"),
                   .classes = {8},
                   .handling = Handling::Read,
                   .type = ddk::kFloat,
                   .display_format = ".4f"});
    out.push_back({.name = "sensor_upper_limit",
                   .label = en("HIGH SENSOR LIMIT"),
                   .classes = {8},
                   .handling = Handling::Read,
                   .type = ddk::kFloat,
                   .display_format = ".4f"});
    // Three bytes, with a seven-digit display.
    out.push_back({.name = "sensor_serial_number",
                   .label = en("SERIAL-NO. SENS."),
                   .classes = {8},
                   .handling = Handling::Read,
                   .type = ddk::kUnsignedInteger,
                   .size = 3,
                   .display_format = "7u"});
    // The only variable here in class 0; bounded 0 to 4 and shown as one digit.
    out.push_back({.name = "format",
                   .label = en("FORMAT"),
                   .classes = {0},
                   .handling = Handling::Read,
                   .type = ddk::kUnsignedInteger,
                   .size = 1,
                   .display_format = "01u",
                   .min = constant(0),
                   .max = constant(4)});
    // A single entry at 251, the code the generic block calls None.
    out.push_back({.name = "nul_unit",
                   .label = en("NUL_UNIT"),
                   .classes = {8},
                   .handling = Handling::Read,
                   .type = ddk::kEnumerated,
                   .size = 1,
                   .enums = {{251, en("none")}}});
    // A bare float: read-only, with no format, size or unit.
    out.push_back({.name = "dummy_float",
                   .label = en("DUMMY_FLOAT"),
                   .classes = {8},
                   .handling = Handling::Read,
                   .type = ddk::kFloat});
}

}  // namespace dd::vars
