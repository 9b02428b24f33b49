// The 26 commands: layouts, response codes, qualifiers and masks, and the references that go
// through item arrays and collections with their diagnostics.
#include <map>
#include <set>
#include <sstream>

#include "support/test_model.hpp"

namespace {

// One item as text: "#254" a constant, the variable's name (or "<none>" without reference),
// "&F8" its mask, "!" both INFO and INDEX, "?" only one of them. The status items are RC and DS.
std::string item_text(const ddk::DataItemDef& item) {
    // A constant item renders as '#' and its value, such as #254 in the identity reply; no
    // reference, mask or flag is shown for it.
    if (item.Kind == ddk::kConstantItem) return "#" + std::to_string(item.Constant);
    std::string s = item.Ref ? item.Ref->Name : "<none>";
    // The two status variables are shortened to RC and DS so the layout strings stay readable.
    if (s == "response_code") s = "RC";
    if (s == "device_status") s = "DS";
    // A reference to anything but a variable gets a kind suffix, so a wrong item kind shows up as
    // a text mismatch.
    if (item.Ref && item.Ref->Kind != ddk::kVariable) s += "(kind " + std::to_string(item.Ref->Kind) + ")";
    if (item.Mask) {
        char buf[8];
        // Two upper-case hex digits: a mask of 0xF8 gives &F8 and a mask of 7 gives &07.
        std::snprintf(buf, sizeof buf, "&%02X", item.Mask);
        s += buf;
    }
    if (item.InfoFlag && item.IndexFlag) s += "!";
    else if (item.InfoFlag || item.IndexFlag) s += "?";
    return s;
}

std::string list_text(const ddk::DataItemListPtr& list) {
    std::string s;
    // A null list renders as <no list>, while an empty one renders as the empty string.
    if (!list) return "<no list>";
    for (const auto& i : list->entries) s += (s.empty() ? "" : " ") + item_text(*i);
    return s;
}

// "N: request / reply" per transaction.
std::vector<std::string> transactions_text(const ddk::CommandDef& c) {
    std::vector<std::string> out;
    for (const auto& t : c.Transactions->entries)
        out.push_back(std::to_string(t->Number) + ": " + list_text(t->Request) + " / " + list_text(t->Reply));
    return out;
}

// "code/kind" per response code.
std::string codes_text(const ddk::CommandDef& c) {
    std::string s;
    for (const auto& r : c.ResponseCodes->entries)
        s += (s.empty() ? "" : " ") + std::to_string(r->Code) + "/" + std::to_string(r->Kind);
    return s;
}

// The expected outcome for one command: its number, its operation, one text per transaction as
// transactions_text makes it, and the response codes as codes_text makes them.
struct Layout {
    const char* name;
    std::int32_t number;
    std::int32_t operation;
    std::vector<std::string> transactions;
    const char* codes;
};

// The reply shared by read_unique_identifier and read_unique_identifier_with_tag: thirteen items,
// with the tenth and eleventh masked.
const std::string kIdentity =
    "RC DS #254 manufacturer_id device_type request_preambles universal_revision transmitter_revision "
    "software_revision hardware_revision&F8 physical_signaling_code&07 device_flags device_id";

// One entry per command in test order; index 24 is read_index_parameter. Only the two
// index-parameter commands number their transactions 1 to 4, and every other command has a single
// transaction 0.
const std::vector<Layout> kLayouts = {
    {"read_unique_identifier", 0, 0, {"0:  / " + kIdentity}, "0/0 6/6 16/4"},
    {"read_pv", 1, 0, {"0:  / RC DS parCustomerUnit parMeasuredValue"}, "0/0 6/6 8/2 16/4"},
    {"read_pv_current_and_percent_range", 2, 0, {"0:  / RC DS parCurrentOutput percent_range"}, "0/0 6/6 8/2 16/4"},
    {"read_dynamic_variables_and_pv_current", 3, 0, {"0:  / RC DS parCurrentOutput parCustomerUnit parMeasuredValue"},
     "0/0 6/6 8/2 16/4"},
    {"write_polling_address", 6, 1, {"0: polling_address / RC DS polling_address"}, "0/0 2/3 5/6 6/6 7/4 16/4"},
    {"read_unique_identifier_with_tag", 11, 2, {"0: tag / " + kIdentity}, "0/0 5/6 6/6 16/4"},
    {"read_message", 12, 0, {"0:  / RC DS message"}, "0/0 6/6 16/4"},
    {"read_tag_descriptor_date", 13, 0, {"0:  / RC DS tag descriptor date"}, "0/0 6/6 16/4"},
    {"read_pv_sensor_info", 14, 0,
     {"0:  / RC DS sensor_serial_number parDistanceUnit sensor_upper_limit sensor_lower_limit sensor_minimum_span"},
     "0/0 6/6 16/4"},
    {"read_pv_output_info", 15, 0,
     {"0:  / RC DS parOutputOnAlarm output_transfer_function parCustomerUnit dummy_float dummy_float "
      "parOutputDamping write_protect private_label_distributor"},
     "0/0 6/6 16/4"},
    {"read_final_assembly_number", 16, 0, {"0:  / RC DS final_assembly_number"}, "0/0 6/6 16/4"},
    {"write_message", 17, 1, {"0: message / RC DS message"}, "0/0 5/6 6/6 7/4 16/4"},
    {"write_tag_descriptor_date", 18, 1, {"0: tag descriptor date / RC DS tag descriptor date"}, "0/0 5/6 6/6 7/4 16/4"},
    {"write_final_assembly_number", 19, 1, {"0: final_assembly_number / RC DS final_assembly_number"},
     "0/0 5/6 6/6 7/4 16/4"},
    {"write_pv_damping_value", 34, 1, {"0: parOutputDamping / RC DS parOutputDamping"},
     "0/0 3/3 4/3 5/6 6/6 7/4 8/1 16/4"},
    {"reset_configuration_change_flag", 38, 2, {"0:  / RC DS"}, "0/0 6/6 7/4 16/4"},
    {"enter_exit_fixed_pv_current_mode", 40, 2, {"0: parCurrentOutput / RC DS parCurrentOutput"},
     "0/0 3/3 4/3 5/6 6/6 7/4 11/4 16/4"},
    {"perform_master_reset", 42, 2, {"0:  / RC DS"}, "0/0 6/6 16/4"},
    {"write_pv_units", 44, 1, {"0: parCustomerUnit / RC DS parCustomerUnit"}, "0/0 2/3 5/6 6/6 7/4 16/4"},
    {"read_additional_transmitter_status", 48, 0,
     {"0:  / RC DS xmtr_specific_status_0 xmtr_specific_status_1 xmtr_specific_status_2 xmtr_specific_status_3 "
      "xmtr_specific_status_4 xmtr_specific_status_5"},
     "0/0 6/6 8/2 16/4"},
    {"write_number_of_response_preambles", 59, 1, {"0: response_preambles / RC DS response_preambles"},
     "0/0 3/3 4/3 5/6 6/6 7/4 16/4"},
    {"write_burst_command_number", 108, 1, {"0: burst_command_number / RC DS burst_command_number"},
     "0/0 2/3 5/6 6/6 7/4 16/4"},
    {"burst_mode_control", 109, 1, {"0: burst_mode_select / RC DS burst_mode_select"}, "0/0 2/3 5/6 6/6 7/4 16/4"},
    {"read_display_format", 142, 0, {"0: format_table_index! / RC DS format_table_index format"}, "0/0 2/3 5/6"},
    {"read_index_parameter", 174, 0,
     {"1: variable_array_index! / RC DS parOperationMode",
      "2: Lin2index! / RC DS LEInputLevelManual_1_0 LE_InputVolume_1_0",
      "3: #0 #46 / RC DS parOperationMode_DIAGNOSTIC", "4: #0 #0 / RC DS parOperationCode_DIAGNOSTIC"},
     "0/0 2/3 5/6"},
    {"write_index_parameter", 175, 1,
     {"1: variable_array_index! parOperationMode / RC DS parOperationMode",
      "2: Lin2index! LEInputLevelManual_1_0 LE_InputVolume_1_0 / RC DS LEInputLevelManual_1_0 LE_InputVolume_1_0",
      "3: #0 #46 parOperationMode_DIAGNOSTIC / RC DS parOperationMode_DIAGNOSTIC",
      "4: #0 #0 parOperationCode_DIAGNOSTIC / RC DS parOperationCode_DIAGNOSTIC"},
     "0/0 2/3 3/3 4/3 5/6 7/4 8/2 9/3 16/4"},
};

// A model whose index variables select existing elements.
struct Commands : ::testing::Test {
    // A fresh model per test, since SetUp and several tests change variable values.
    test::TestModel m;
    void SetUp() override {
        // Values whose elements exist and give the layout texts above: variable_array_index 46
        // selects parOperationMode, and Lin2index 212 selects the _1_0 pair.
        m.set("variable_array_index", 46);
        m.set("Lin2index", 212);
        m.set("format_table_index", 88);
    }
};

}  // namespace

// Rebuilds each command through the test model and compares it with its row in kLayouts;
// SCOPED_TRACE names the row in any failure.
TEST_F(Commands, EveryCommandHasItsLayoutAndResponseCodes) {
    // Guards the table itself, so a dropped row cannot pass unnoticed.
    ASSERT_EQ(kLayouts.size(), 26u);
    for (const auto& l : kLayouts) {
        SCOPED_TRACE(l.name);
        auto c = m.command(l.name);
        EXPECT_EQ(c->Number, l.number);
        EXPECT_EQ(c->Operation, l.operation);
        EXPECT_EQ(transactions_text(*c), l.transactions);
        EXPECT_EQ(codes_text(*c), l.codes);
        // Every response code carries an empty help text.
        for (const auto& r : c->ResponseCodes->entries) EXPECT_EQ(r->Help, "");
    }
    // The streamed message is only evaluated when the expectation fails, that is when the list is
    // not empty, so front() is never called on an empty list.
    EXPECT_TRUE(m.diagnostics().empty()) << m.diagnostics().front();
}

TEST_F(Commands, ResponseCodeTextsAreTheFourteenEntries) {
    // A set of (code, kind, text) entries: texts shared by several commands count once, so the
    // fourteen entries are the distinct ones over all 26 commands.
    const std::set<std::tuple<int, int, std::string>> expected = {
        {0, 0, "No specific error|fr|Pas d'erreur spécifique|de|Kein spez.Fehler|kt|tokuteino era-ha arimasenn"},
        {2, 3, "Invalid selection|fr|Mauvaise sélection|de|Ungültige Wahl|kt|mukouna senntakudesu"},
        {3, 3, "Value was too high|fr|Val trop haute|de|Wert war zu hoch|kt|suutiga takasugimasu"},
        {4, 3, "Value was too low|fr|Val trop basse|de|Wert w.z.niedrig|kt|suutiga hikusugimasu"},
        {5, 6,
         "Too few data bytes received|fr|Trop peu d'octets reçus|de|Zu wenig Datenbytes empfang|kt|tadasiku "
         "tuusinnsaremasenndesita"},
        {6, 6,
         "Field device specific error|fr|Erreur spécifique instrument|de|Feldgeräte-spez.Fehler|kt|fwi-rudodebaisu "
         "era-"},
        {7, 4, "In write protect mode|fr|En mode protection d'écriture|de|Schreibschutz aktiv|kt|kakikomikinnsi mo-do"},
        {8, 2, "Update fail|fr|La mise à jour a échoué|de|Fehlerbehebung|kt|altupude-toni siltupaisimasita"},
        {8, 2, "Update In progress|fr|Mise à jour en cours|de|Aktualis.in Arbeit|kt|altupude-to ziltukoutyuudesu"},
        {8, 1,
         "Set to nearest possible value|fr|Prend la plus proche val possible|de|Auf nächstmögl.Wert gesetzt|kt|tikai "
         "ataini seltutosimasu"},
        {8, 2, "Set to nearest possible value"},
        {9, 3, "Invalid value selection"},
        {11, 4, "In multidrop mode|fr|En mode multipoint|de|Multikommunikat.|kt|marutidoroltupu mo-doni naltuteimasu"},
        {16, 4, "Access restricted|fr|Accès limité|de|Zugriff eingeschr|kt|siyouseigennsareteimasu"},
    };
    std::set<std::tuple<int, int, std::string>> seen;
    std::map<std::string, std::string> code8;
    for (const auto& l : kLayouts) {
        auto c = m.command(l.name);
        for (const auto& r : c->ResponseCodes->entries) {
            seen.insert({r->Code, r->Kind, r->Description});
            // Keeps the English segment, the text before the first '|', for each command that has
            // code 8.
            if (r->Code == 8) code8[l.name] = r->Description.substr(0, r->Description.find('|'));
        }
    }
    EXPECT_EQ(seen, expected);
    // Six commands have code 8. The untranslated "Set to nearest possible value" in the expected
    // set must be write_index_parameter's, since its layout lists code 8 with kind 2 while
    // write_pv_damping_value lists kind 1.
    EXPECT_EQ(code8, (std::map<std::string, std::string>{
                         {"read_pv", "Update fail"},
                         {"read_pv_current_and_percent_range", "Update fail"},
                         {"read_dynamic_variables_and_pv_current", "Update fail"},
                         {"read_additional_transmitter_status", "Update In progress"},
                         {"write_pv_damping_value", "Set to nearest possible value"},
                         {"write_index_parameter", "Set to nearest possible value"},
                     }));
}

TEST_F(Commands, UnknownOrMiscasedNamesLeaveTheObjectUntouched) {
    // Names are matched exactly: case variants, a trailing space, an item that is not a command,
    // an unknown name and the empty string all miss.
    for (const char* name : {"READ_PV", "Read_pv", "read_pv ", "tag", "CALIBRATION", ""}) {
        auto obj = std::make_shared<ddk::CommandDef>();
        auto codes = obj->ResponseCodes;
        // On a miss the same object comes back with no number, no transactions and its original
        // response-code list.
        auto same = m.model->ComputeCmdAttrs(*m.kernel, m.component_model, name, obj);
        EXPECT_EQ(same, obj) << name;
        EXPECT_FALSE(obj->Number) << name;
        EXPECT_TRUE(obj->Transactions->entries.empty()) << name;
        EXPECT_EQ(obj->ResponseCodes, codes) << name;
    }
}

TEST_F(Commands, ResponseCodesAreReplacedAndTransactionsAppended) {
    auto obj = std::make_shared<ddk::CommandDef>();
    auto first_codes = obj->ResponseCodes;
    m.model->ComputeCmdAttrs(*m.kernel, m.component_model, "read_index_parameter", obj);
    // Each computation installs a new response-code list rather than filling the old one.
    EXPECT_NE(obj->ResponseCodes, first_codes);
    m.model->ComputeCmdAttrs(*m.kernel, m.component_model, "read_index_parameter", obj);
    // read_index_parameter has three codes, so two runs still leave three. Its four transactions
    // are appended on each run and add up to eight.
    EXPECT_EQ(obj->ResponseCodes->entries.size(), 3u);
    // The host passes a fresh definition for every computation; the same one collects both runs.
    EXPECT_EQ(obj->Transactions->entries.size(), 8u);
    // A fresh definition still gets exactly the four layout transactions.
    EXPECT_EQ(transactions_text(*m.command("read_index_parameter")), kLayouts[24].transactions);
}

// Gathers every flagged or masked item across all commands and transactions, so a flag or mask
// anywhere else fails the exact list comparisons below.
TEST_F(Commands, QualifiersAndMasksStandOnlyWhereTheyBelong) {
    std::vector<std::string> flagged, masked;
    for (const auto& l : kLayouts) {
        auto c = m.command(l.name);
        for (const auto& t : c->Transactions->entries)
            for (const auto* list : {&t->Request, &t->Reply})
                for (std::size_t i = 0; i < (*list)->entries.size(); ++i) {
                    const auto& item = *(*list)->entries[i];
                    // Labels an item as command.transaction, side and 1-based position;
                    // hardware_revision, for example, is the tenth item of command 0's reply.
                    const std::string where = std::to_string(*c->Number) + "." + std::to_string(t->Number) +
                                              (list == &t->Request ? " request " : " reply ") + std::to_string(i + 1);
                    if (item.InfoFlag || item.IndexFlag) flagged.push_back(where + " " + item_text(item));
                    if (item.Mask) masked.push_back(where + " " + item_text(item));
                }
    }
    // Only the index items of commands 142, 174 and 175 carry flags, and each of them has both
    // INFO and INDEX.
    EXPECT_EQ(flagged, (std::vector<std::string>{"142.0 request 1 format_table_index!",
                                                  "174.1 request 1 variable_array_index!",
                                                  "174.2 request 1 Lin2index!",
                                                  "175.1 request 1 variable_array_index!",
                                                  "175.2 request 1 Lin2index!"}));
    // Masks occur only in the identity reply of commands 0 and 11.
    EXPECT_EQ(masked, (std::vector<std::string>{"0.0 reply 10 hardware_revision&F8",
                                                 "0.0 reply 11 physical_signaling_code&07",
                                                 "11.0 reply 10 hardware_revision&F8",
                                                 "11.0 reply 11 physical_signaling_code&07"}));
}

TEST_F(Commands, IndexedItemsFollowTheIndexValueAtEachComputation) {
    struct Case {
        const char* command;
        std::int32_t transaction;
        const char* index;
        int value;
        const char* expected;
    };
    // Each case sets one index and recomputes. format_table_index 0 and 89 still give the reply
    // item format, as 88 from SetUp does.
    const Case cases[] = {
        {"read_display_format", 0, "format_table_index", 0, "0: format_table_index! / RC DS format_table_index format"},
        {"read_display_format", 0, "format_table_index", 89, "0: format_table_index! / RC DS format_table_index format"},
        {"read_index_parameter", 1, "variable_array_index", 0, "1: variable_array_index! / RC DS parOperationCode"},
        {"read_index_parameter", 1, "variable_array_index", 59, "1: variable_array_index! / RC DS parMeasuredValue"},
        {"read_index_parameter", 1, "variable_array_index", 371, "1: variable_array_index! / RC DS parTagNumber"},
        {"write_index_parameter", 1, "variable_array_index", 965,
         "1: variable_array_index! parDetectionWindow / RC DS parDetectionWindow"},
        {"read_index_parameter", 2, "Lin2index", 243, "2: Lin2index! / RC DS LEInputLevelManual_1_31 LE_InputVolume_1_31"},
        {"write_index_parameter", 2, "Lin2index", 212,
         "2: Lin2index! LEInputLevelManual_1_0 LE_InputVolume_1_0 / RC DS LEInputLevelManual_1_0 LE_InputVolume_1_0"},
    };
    for (const auto& c : cases) {
        m.set(c.index, c.value);
        auto text = transactions_text(*m.command(c.command));
        // Transaction 0 is the sole entry of its command, while transaction n of the
        // index-parameter commands sits at position n-1; transaction 2, for example, is at index
        // 1.
        const auto position = static_cast<std::size_t>(c.transaction == 0 ? 0 : c.transaction - 1);
        EXPECT_EQ(text.at(position), c.expected) << c.command << " " << c.index << "=" << c.value;
    }
    // None of these index values leads to a missing element.
    EXPECT_TRUE(m.diagnostics().empty());
}

TEST_F(Commands, AnIndexWithoutElementLeavesTheItemWithoutReference) {
    // Values 1 and 244 select no element, so each item they index stays in its list without a
    // reference.
    m.set("variable_array_index", 1);
    m.set("Lin2index", 244);
    // write_index_parameter reports its six sites in the order of the comment below: one in
    // transaction 1's request, one in its reply, then two in each list of transaction 2, from the
    // last item to the first.
    auto c = m.command("write_index_parameter");
    // Only the indexed items lose their reference; the index items themselves and RC and DS are
    // unaffected.
    EXPECT_EQ(transactions_text(*c)[0], "1: variable_array_index! <none> / RC DS <none>");
    EXPECT_EQ(transactions_text(*c)[1], "2: Lin2index! <none> <none> / RC DS <none> <none>");
    // Transactions in order, each request before its reply, each list from its last item to its first.
    EXPECT_EQ(m.diagnostics(), (std::vector<std::string>{
                                   "5A\\\\3c\\\\0401\\\\Ktv7x010400.SDK: 197, 53: reference evaluates to Nothing",
                                   "5A\\\\3c\\\\0401\\\\Ktv7x010400.SDK: 205, 53: reference evaluates to Nothing",
                                   "5A\\\\3c\\\\0401\\\\Ktv7x010400.SDK: 213, 73: reference evaluates to Nothing",
                                   "5A\\\\3c\\\\0401\\\\Ktv7x010400.SDK: 213, 44: reference evaluates to Nothing",
                                   "5A\\\\3c\\\\0401\\\\Ktv7x010400.SDK: 219, 73: reference evaluates to Nothing",
                                   "5A\\\\3c\\\\0401\\\\Ktv7x010400.SDK: 219, 44: reference evaluates to Nothing",
                               }));
    // Clears the log so the next expectation sees only the next computation's reports.
    m.component_model.log().clear();
    // With the same values, read_index_parameter reports three sites: one item in transaction 1's
    // reply and two in transaction 2's reply. Its requests hold only index or constant items,
    // which resolve.
    m.command("read_index_parameter");
    EXPECT_EQ(m.diagnostics(), (std::vector<std::string>{
                                   "5A\\\\3c\\\\0401\\\\Ktv7x010400.SDK: 135, 45: reference evaluates to Nothing",
                                   "5A\\\\3c\\\\0401\\\\Ktv7x010400.SDK: 148, 73: reference evaluates to Nothing",
                                   "5A\\\\3c\\\\0401\\\\Ktv7x010400.SDK: 148, 44: reference evaluates to Nothing",
                               }));
    m.component_model.log().clear();
    // Index 5 selects no element for format, so one reply item goes without a reference and one
    // site is reported.
    m.set("format_table_index", 5);
    EXPECT_EQ(transactions_text(*m.command("read_display_format"))[0],
              "0: format_table_index! / RC DS format_table_index <none>");
    EXPECT_EQ(m.diagnostics(), (std::vector<std::string>{
                                   "5A\\\\3C\\\\0401\\\\Ktv7x010400.ddl:6949, 39: reference evaluates to Nothing"}));
}

TEST_F(Commands, IndexVariablesAreReadAtEveryReference) {
    // Counts start from zero so only this computation's reads are counted.
    m.kernel->reset_reads();
    m.command("write_index_parameter");
    // The index is read once per indexed item: one item in each list of transaction 1 gives 2, and
    // two items in each list of transaction 2 give 4. format_table_index is never used by this
    // command.
    EXPECT_EQ(m.kernel->reads("variable_array_index"), 2u);
    EXPECT_EQ(m.kernel->reads("Lin2index"), 4u);
    EXPECT_EQ(m.kernel->reads("format_table_index"), 0u);
}

namespace {

// The test model's kernel, except that the primary-variable element or its members are missing
// or are not variables.
struct PrimaryVariableKernel : ddk::IKernel {
    // NoElement makes the dynamic_variables array miss. NoMember makes var_collection_level_1 miss
    // a member. MemberIsMethod answers with a method item where a member is asked for.
    enum class Fault { NoElement, NoMember, MemberIsMethod };
    ddk::IKernel& inner;
    Fault fault;
    PrimaryVariableKernel(ddk::IKernel& k, Fault f) : inner(k), fault(f) {}

    ddk::VariableDefPtr GetVariable(const ddk::ItemRefPtr& r) override { return inner.GetVariable(r); }
    ddk::ItemArrayDefPtr GetItemArray(const ddk::ItemRefPtr& r) override { return inner.GetItemArray(r); }
    ddk::CollectionDefPtr GetCollection(const ddk::ItemRefPtr& r) override { return inner.GetCollection(r); }
    ddk::MethodDefPtr GetMethod(const ddk::ItemRefPtr& r) override { return inner.GetMethod(r); }
    ddk::ItemDefPtr GetElement(const ddk::ItemArrayDefPtr& a, const ddk::Value& index) override {
        // Only look-ups into dynamic_variables fail; every other array passes through to the real
        // kernel.
        if (fault == Fault::NoElement && a->Ref->Name == "dynamic_variables") return nullptr;
        return inner.GetElement(a, index);
    }
    ddk::ItemDefPtr GetMember(const ddk::CollectionDefPtr& c, const std::string& member) override {
        // Other collections pass through unchanged, whatever the fault.
        if (c->Ref->Name != "var_collection_level_1") return inner.GetMember(c, member);
        if (fault == Fault::NoMember) return nullptr;
        // Hands back a method item, so the component gets a non-variable where it expects a
        // variable.
        if (fault == Fault::MemberIsMethod) return inner.GetMethod(ddk::make_ref("setIsOnline", ddk::kMethod));
        return inner.GetMember(c, member);
    }
};

// The reference sites of the primary-variable items per command, in the order the component
// makes the items (request before reply, each from its last item to its first).
const std::vector<std::pair<const char*, std::vector<const char*>>> kPrimaryVariableSites = {
    {"read_pv", {"00\\\\02\\\\0501\\\\UNIV5.DDL: 668,132", "00\\\\02\\\\0501\\\\UNIV5.DDL: 668, 94"}},
    {"read_pv_current_and_percent_range",
     {"00\\\\02\\\\0501\\\\UNIV5.DDL: 694,131", "00\\\\02\\\\0501\\\\UNIV5.DDL: 694, 94"}},
    {"read_dynamic_variables_and_pv_current",
     {"5A\\\\3C\\\\0401\\\\Ktv7x010400.ddl: 607, 44", "5A\\\\3C\\\\0401\\\\Ktv7x010400.ddl: 606, 44",
      "5A\\\\3C\\\\0401\\\\Ktv7x010400.ddl: 605, 44"}},
    {"read_pv_sensor_info",
     {"00\\\\02\\\\0501\\\\UNIV5.DDL: 930, 64", "00\\\\02\\\\0501\\\\UNIV5.DDL: 929,107",
      "00\\\\02\\\\0501\\\\UNIV5.DDL: 929, 64", "00\\\\02\\\\0501\\\\UNIV5.DDL: 928,109",
      "00\\\\02\\\\0501\\\\UNIV5.DDL: 928, 64"}},
    {"read_pv_output_info",
     {"00\\\\02\\\\0501\\\\UNIV5.DDL: 999, 64", "00\\\\02\\\\0501\\\\UNIV5.DDL: 998,142",
      "00\\\\02\\\\0501\\\\UNIV5.DDL: 998,100", "00\\\\02\\\\0501\\\\UNIV5.DDL: 998, 64",
      "00\\\\02\\\\0501\\\\UNIV5.DDL: 997, 99", "00\\\\02\\\\0501\\\\UNIV5.DDL: 997, 64"}},
    {"write_pv_damping_value",
     {"00\\\\03\\\\0701\\\\COMMON7.DDL: 130, 48", "00\\\\03\\\\0701\\\\COMMON7.DDL: 135, 78"}},
    {"enter_exit_fixed_pv_current_mode",
     {"00\\\\03\\\\0701\\\\COMMON7.DDL: 331, 48", "00\\\\03\\\\0701\\\\COMMON7.DDL: 335, 78"}},
    {"write_pv_units", {"00\\\\03\\\\0701\\\\COMMON7.DDL: 440, 48", "00\\\\03\\\\0701\\\\COMMON7.DDL: 445, 78"}},
};

// Computes through the given kernel instead of m.kernel, on a fresh definition with its own
// command reference set.
ddk::CommandDefPtr compute_with(test::TestModel& m, ddk::IKernel& kernel, const std::string& name) {
    auto obj = std::make_shared<ddk::CommandDef>();
    obj->Ref = ddk::make_ref(name, ddk::kCommand);
    return m.model->ComputeCmdAttrs(kernel, m.component_model, name, obj);
}

}  // namespace

// Every fault is tried against every command whose items pass through the primary variable, with a
// clean log for each command.
TEST_F(Commands, PrimaryVariableReferencesReportTheirSitesWhenTheyLeadNowhere) {
    using Fault = PrimaryVariableKernel::Fault;
    // Messages per site: a missing element gives two reports, a missing member gives one, and a
    // member that is a method gives one report of its own wording.
    const std::pair<Fault, std::vector<const char*>> faults[] = {
        {Fault::NoElement, {": reference evaluates to Nothing", ": reference evaluates to Nothing"}},
        {Fault::NoMember, {": reference evaluates to Nothing"}},
        {Fault::MemberIsMethod, {": reference must evaluate to variable"}},
    };
    for (const auto& [fault, messages] : faults) {
        PrimaryVariableKernel kernel(*m.kernel, fault);
        for (const auto& [name, sites] : kPrimaryVariableSites) {
            SCOPED_TRACE(name);
            m.component_model.log().clear();
            auto c = compute_with(m, kernel, name);
            std::vector<std::string> expected;
            for (const auto* site : sites)
                for (const auto* message : messages) expected.push_back(std::string(site) + message);
            EXPECT_EQ(m.diagnostics(), expected);
            // Every item is still there; the primary-variable ones have no reference.
            auto normal = m.command(name);
            // Only transaction 0 is compared, the single transaction of each command in the site
            // table.
            auto& t = *c->Transactions->entries.at(0);
            auto& n = *normal->Transactions->entries.at(0);
            ASSERT_EQ(t.Request->entries.size(), n.Request->entries.size());
            ASSERT_EQ(t.Reply->entries.size(), n.Reply->entries.size());
            std::size_t unresolved = 0;
            for (const auto* list : {&t.Request, &t.Reply})
                for (const auto& item : (*list)->entries) {
                    // These commands hold no constant items, so every item, resolved or not, is a
                    // reference item.
                    EXPECT_EQ(item->Kind, ddk::kReferenceItem);
                    if (!item->Ref) ++unresolved;
                }
            // Exactly one item loses its reference per reported site.
            EXPECT_EQ(unresolved, sites.size());
        }
    }
}

TEST_F(Commands, CommandsWithoutPrimaryVariableNeedNoLookUp) {
    // The faulty kernel is used for commands that reach no primary-variable look-up, so nothing
    // may be reported.
    PrimaryVariableKernel kernel(*m.kernel, PrimaryVariableKernel::Fault::NoElement);
    for (const char* name : {"read_unique_identifier", "write_tag_descriptor_date", "read_additional_transmitter_status",
                             "reset_configuration_change_flag"})
        compute_with(m, kernel, name);
    EXPECT_TRUE(m.diagnostics().empty());
}
