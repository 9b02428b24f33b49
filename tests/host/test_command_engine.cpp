// The host's command engine with the component: requests from the current values, replies into
// the value store, the widths of the parameter channel, and `ddhost frame`.
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "host/link/command_engine.hpp"
#include "support/run_tool.hpp"

namespace {

// Each test gets a fresh model loaded from DD_TEST_COMPONENT and an engine over it, so values set
// in one test never reach another.
struct CommandEngine : ::testing::Test {
    std::unique_ptr<host::DeviceModel> model = host::load_model(DD_TEST_COMPONENT);
    // Declared after model because members initialize in declaration order; the engine is built
    // over *model, which must already be loaded.
    host::CommandEngine engine{*model};

    void set(const std::string& name, ddk::Value v) { model->set_value(name, std::move(v)); }
    const ddk::Value& value(const std::string& name) { return model->values().get(name); }
    // Plans the command against the store's current values, encodes the request data and renders
    // it as spaced upper-case hex such as "00 2E 01"; an empty string means the request carries no
    // data bytes.
    std::string request(const std::string& command, std::optional<std::int32_t> transaction = std::nullopt) {
        return hart::hex(engine.encode_request(engine.plan(command, transaction)));
    }
    // Plans afresh on every call, so the reply is laid out from the values current when it
    // arrives, for example the table point that Lin2index selects at that moment.
    host::ReplyOutcome reply(const std::string& command, std::optional<std::int32_t> transaction, const char* hex) {
        return engine.apply_reply(engine.plan(command, transaction), hart::parse_hex(hex));
    }
    // The message of the CommandError that `f` throws.
    template <class F>
    std::string error_of(F f) {
        // Only CommandError is caught, so any other exception escapes and fails the test; a call
        // that throws nothing yields "no error", which never matches an expected message.
        try {
            f();
        } catch (const host::CommandError& e) {
            return e.what();
        }
        return "no error";
    }
};

using Stored = std::vector<std::pair<std::string, ddk::Value>>;

}  // namespace

TEST_F(CommandEngine, RequestsCarryTheCurrentValuesInWireOrder) {
    set("tag", "ABCD");
    set("descriptor", "HELLO WORLD");
    set("date", "2024-02-29");
    // 21 bytes: the tag packs into 6 and the descriptor into 12, both padded with spaces, then the
    // date takes 3 as day, month and years after 1900: 29 = 0x1D, 2 and 124 = 0x7C.
    EXPECT_EQ(request("write_tag_descriptor_date"),
              "04 20 C4 82 08 20 20 53 0C 3E 05 CF 48 C1 20 82 08 20 1D 02 7C");

    set("variable_array_index", 46);
    set("parOperationMode", 1);
    // Transaction 1 sends the index as two bytes (46 = 00 2E), followed by the one-byte ENUMERATED
    // value of parOperationMode.
    EXPECT_EQ(request("write_index_parameter", 1), "00 2E 01");
    // Transaction 1 with parameter 46 and transaction 3 send the same number.
    EXPECT_EQ(request("read_index_parameter", 1), "00 2E");
    EXPECT_EQ(request("read_index_parameter", 3), "00 2E");
    // Transaction 4 sends index 0 whatever variable_array_index holds.
    EXPECT_EQ(request("read_index_parameter", 4), "00 00");
    set("parOperationCode_DIAGNOSTIC", 716);
    // 716 = 0x02CC follows transaction 4's index bytes as two bytes.
    EXPECT_EQ(request("write_index_parameter", 4), "00 00 02 CC");

    set("Lin2index", 212);
    set("LEInputLevelManual_1_0", 1.0);
    set("LE_InputVolume_1_0", -2.5);
    // Transaction 2 sends Lin2index 212 = 0xD4 as two bytes, then point 1_0's two IEEE 754 floats:
    // 1.0 is 3F800000 and -2.5 is C0200000.
    EXPECT_EQ(request("write_index_parameter", 2), "00 D4 3F 80 00 00 C0 20 00 00");

    set("parOutputDamping", 12.25);
    // 12.25 as a big-endian IEEE 754 float is 41 44 00 00.
    EXPECT_EQ(request("write_pv_damping_value"), "41 44 00 00");
    // read_pv's request carries no data, so the hex is empty.
    EXPECT_EQ(request("read_pv"), "");

    auto plan = engine.plan("read_index_parameter", 1);
    // A short frame: delimiter 02, polling address 0 with the primary-master bit (80), command
    // 0xAE = 174, byte count 2, data 00 2E, then the XOR checksum 02^80^AE^02^00^2E = 00.
    auto frame = engine.request_frame(plan, hart::Address::polling_address(0));
    EXPECT_EQ(hart::hex(hart::encode_pdu(frame)), "02 80 AE 02 00 2E 00");
}

TEST_F(CommandEngine, ParameterChannelFieldsHaveTheWidthOfEachParameter) {
    // Every parameter number the index may select, grouped by the type and size expected for it;
    // the group sizes add up to the 152 checked at the end.
    const std::map<std::string, std::vector<int>> by_type = {
        {"ENUMERATED(1)", {25,  26,  33,  34,  36,  40,  43,  46,  55,  68,  88,  102, 107, 108,
                           110, 111, 114, 118, 123, 126, 130, 142, 143, 150, 165, 187, 197, 202,
                           203, 244, 246, 250, 449, 450, 735, 736, 737, 738, 920, 921, 965, 966}},
        {"INTEGER(1)", {13, 14, 127, 159, 205, 211}},
        {"UNSIGNED_INTEGER(1)",
         {38, 61, 64, 65, 90, 91, 92, 136, 140, 145, 148, 152, 162, 171, 172, 175, 741, 742, 969, 972}},
        {"ENUMERATED(2)", {2, 3}},
        {"INTEGER(2)", {117}},
        {"UNSIGNED_INTEGER(2)", {0, 35, 53, 63, 120, 181, 186, 204, 915, 916, 917}},
        {"FLOAT", {37,  42,  44,  45,  47,  48,  52,  54,  56,  57,  58,  59,  60,  62,  66,  67,
                   80,  82,  83,  85,  87,  95,  98,  109, 121, 122, 134, 135, 153, 154, 155, 158,
                   160, 166, 167, 173, 174, 176, 177, 199, 200, 207, 245, 366, 448, 451, 452, 459,
                   460, 740, 771, 772, 773, 918, 919, 967, 968, 970, 997, 998, 999}},
        {"UNSIGNED_INTEGER(4)", {132, 133, 461}},
        {"PACKED_ASCII(16)", {81, 192, 193, 247, 371}},
        {"PACKED_ASCII(32)", {78}},
    };
    // Wire bytes per type. Packed ASCII uses six bits per character, so 16 characters fill 12
    // bytes and 32 fill 24.
    const std::map<std::string, std::size_t> width = {
        {"ENUMERATED(1)", 1}, {"INTEGER(1)", 1},          {"UNSIGNED_INTEGER(1)", 1}, {"ENUMERATED(2)", 2},
        {"INTEGER(2)", 2},    {"UNSIGNED_INTEGER(2)", 2}, {"FLOAT", 4},               {"UNSIGNED_INTEGER(4)", 4},
        {"PACKED_ASCII(16)", 12}, {"PACKED_ASCII(32)", 24},
    };
    std::size_t count = 0;
    for (const auto& [type, numbers] : by_type)
        for (int n : numbers) {
            ++count;
            set("variable_array_index", n);
            struct Where {
                const char* command;
                bool reply;
            };
            // For a read, the parameter is reply item 2, after the response code and device
            // status. For a write, it is request item 1, after the index.
            for (auto [command, in_reply] : {Where{"read_index_parameter", true}, Where{"write_index_parameter", false}}) {
                std::string got;
                try {
                    auto plan = engine.plan(command, 1);
                    const auto& layout = in_reply ? plan.reply : plan.request;
                    // at() throws if the layout has fewer fields, which fails the test rather than
                    // reading past the end.
                    const auto& f = layout.fields.at(in_reply ? 2 : 1);
                    // An unresolved layout records its reason as the result, so the comparison
                    // below fails and shows that reason.
                    if (!layout.complete() || f.variables.empty()) {
                        got = layout.unresolved;
                    } else {
                        const auto& v = f.variables.front();
                        // Type 0 prints with no size, matching the bare "FLOAT" key in by_type.
                        got = hart::type_name(v.type) + (v.type == 0 ? "" : "(" + std::to_string(v.size) + ")");
                        EXPECT_EQ(f.width, width.at(type)) << "parameter " << n;
                        // The reply is the two status bytes plus the parameter, for example 2 + 4
                        // = 6 for FLOAT.
                        EXPECT_EQ(plan.reply.size, 2 + width.at(type)) << "parameter " << n;
                    }
                } catch (const host::CommandError& e) {
                    // A refusal is compared as the result too, so its message appears in the
                    // failure.
                    got = e.what();
                }
                EXPECT_EQ(got, type) << "parameter " << n << " in " << command;
            }
        }
    // Catches a table entry that silently drops out of the loop.
    EXPECT_EQ(count, 152u);
}

TEST_F(CommandEngine, RepliesGoIntoTheirVariables) {
    // Response code 0, device status 0x40, unit code 0x2C = 44 and the float 41440000 = 12.25.
    auto outcome = reply("read_pv", std::nullopt, "00 40 2C 41 44 00 00");
    EXPECT_EQ(outcome.kind, host::ReplyOutcome::Kind::Stored);
    ASSERT_TRUE(outcome.response);
    EXPECT_EQ(outcome.response->kind, 0);
    EXPECT_EQ(outcome.status.device_status, 0x40);
    // stored lists every variable written, in reply order, including the two status bytes.
    EXPECT_EQ(outcome.stored, (Stored{{"response_code", 0}, {"device_status", 0x40}, {"parCustomerUnit", 44},
                                      {"parMeasuredValue", 12.25}}));
    EXPECT_EQ(value("parMeasuredValue"), ddk::Value(12.25));
    EXPECT_EQ(value("device_status"), ddk::Value(0x40));

    // The identity, with two variables in one byte.
    reply("read_unique_identifier", std::nullopt, "00 00 FE 5A 3C 05 05 04 01 2E 00 12 34 56");
    // The byte 0x2E yields hardware revision 5 from its upper five bits and physical signaling
    // code 6 from its lower three.
    EXPECT_EQ(value("hardware_revision"), ddk::Value(5));
    EXPECT_EQ(value("physical_signaling_code"), ddk::Value(6));
    // The last three bytes, 12 34 56, form the device id.
    EXPECT_EQ(value("device_id"), ddk::Value(0x123456));
    EXPECT_EQ(value("manufacturer_id"), ddk::Value(0x5A));

    // Texts without their padding, the date as the number of its wire bytes.
    reply("read_tag_descriptor_date", std::nullopt,
          "00 00 04 20 C4 82 08 20 20 53 0C 3E 05 CF 48 C1 20 82 08 20 1D 02 7C");
    EXPECT_EQ(value("tag"), ddk::Value("ABCD"));
    EXPECT_EQ(value("descriptor"), ddk::Value("HELLO WORLD"));
    // The date is kept as the integer of its three wire bytes, 1D 02 7C, not as text.
    EXPECT_EQ(value("date"), ddk::Value(0x1D027C));

    // The point selected by the index at the time of the computation.
    set("Lin2index", 243);
    // Planned with Lin2index 243, so the two floats land in point 1_31's variables and not point
    // 1_0's.
    reply("read_index_parameter", 2, "00 00 3F 80 00 00 C0 20 00 00");
    EXPECT_EQ(value("LEInputLevelManual_1_31"), ddk::Value(1.0));
    EXPECT_EQ(value("LE_InputVolume_1_31"), ddk::Value(-2.5));

    // Both range values go into the one scratch variable; the second stays.
    reply("read_pv_output_info", std::nullopt, "00 00 00 00 2C 3F 80 00 00 C0 20 00 00 41 44 00 00 00 00");
    // The same variable is written twice, 1.0 then -2.5, and the later write remains.
    EXPECT_EQ(value("dummy_float"), ddk::Value(-2.5));
    EXPECT_EQ(value("parOutputDamping"), ddk::Value(12.25));

    // A warning with its data stores the data.
    outcome = reply("write_index_parameter", 4, "08 00 02 CC");
    EXPECT_EQ(outcome.kind, host::ReplyOutcome::Kind::Stored);
    EXPECT_EQ(value("parOperationCode_DIAGNOSTIC"), ddk::Value(716));
    EXPECT_EQ(value("response_code"), ddk::Value(8));
}

// The store is seeded so that any write by a refused or status-only reply shows up as a changed
// value.
TEST_F(CommandEngine, StatusOnlyRepliesAndCommunicationErrorsChangeNoVariable) {
    set("response_code", 0);
    set("device_status", 0);
    set("parOperationMode", 0);
    set("variable_array_index", 46);
    struct Case {
        const char* command;
        std::int32_t transaction;
        const char* hex;
        host::ReplyOutcome::Kind kind;
    };
    // Codes 2, 7, 16 and 32 yield StatusOnly and drop any data bytes. Code 8 on read_pv arrives
    // with no data at all. 0x88 sets the top bit of the first byte, which HART uses to report a
    // communication error.
    const Case cases[] = {
        {"write_index_parameter", 1, "02 00", host::ReplyOutcome::Kind::StatusOnly},        // an error code
        {"write_index_parameter", 1, "07 40 01", host::ReplyOutcome::Kind::StatusOnly},     // an error code with data
        {"read_pv", 0, "08 00", host::ReplyOutcome::Kind::StatusOnly},                      // a warning without data
        {"reset_configuration_change_flag", 0, "10 00", host::ReplyOutcome::Kind::StatusOnly},
        {"read_pv", 0, "20 00", host::ReplyOutcome::Kind::StatusOnly},                      // a code not listed
        {"read_pv", 0, "88 00", host::ReplyOutcome::Kind::CommunicationError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        // Each case replans with the given transaction, so write_index_parameter is laid out from
        // index 46.
        auto outcome = reply(c.command, c.transaction, c.hex);
        EXPECT_EQ(outcome.kind, c.kind);
        EXPECT_TRUE(outcome.stored.empty());
        // Not even the two status bytes are stored for these outcomes.
        EXPECT_EQ(value("response_code"), ddk::Value(0));
        EXPECT_EQ(value("device_status"), ddk::Value(0));
        EXPECT_EQ(value("parOperationMode"), ddk::Value(0));
    }
    // write_index_parameter lists code 2 with the description checked below. Device status 0x10 is
    // reported in the outcome even though nothing is stored.
    auto outcome = reply("write_index_parameter", 1, "02 10");
    ASSERT_TRUE(outcome.response);
    EXPECT_EQ(outcome.response->description.substr(0, 17), "Invalid selection");
    EXPECT_EQ(outcome.status.device_status, 0x10);
    // A command without data whose reply succeeds stores the status.
    EXPECT_EQ(reply("reset_configuration_change_flag", std::nullopt, "00 40").kind, host::ReplyOutcome::Kind::Stored);
    EXPECT_EQ(value("device_status"), ddk::Value(0x40));
}

// A code the command does not list is never success: HART's classes make it an error (the reply's
// data is not taken) or a warning (the data is taken and the code said).
TEST_F(CommandEngine, CodesACommandDoesNotListAreJudgedByTheirClass) {
    // read_pv is planned once, and its list of codes is consulted for every case below.
    const auto plan = engine.plan("read_pv", std::nullopt);
    const struct {
        std::int32_t code;
        bool error;
    } cases[] = {
        {1, true},   {3, true},   {7, true},   {9, true},   {13, true},  {15, true},   {17, true},
        {23, true},  {28, true},  {29, true},  {32, true},  {33, true},  {64, true},   {65, true},
        {95, true},  {14, false}, {24, false}, {27, false}, {30, false}, {31, false}, {96, false},
        {99, false}, {127, false},
    };
    // None of these codes is listed by read_pv, and the table fixes which are treated as errors
    // and which as warnings.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        ASSERT_EQ(plan.response_code(c.code), nullptr);  // not listed by read_pv
        EXPECT_EQ(host::is_error_code(plan, c.code), c.error);
        EXPECT_EQ(host::is_unlisted_warning(c.code), !c.error);
        set("parMeasuredValue", 1.5);
        char hex[32];
        // Two upper-case hex digits, so code 14 gives "0E 00 2C 41 44 00 00", followed by the unit
        // byte and 12.25.
        std::snprintf(hex, sizeof hex, "%02X 00 2C 41 44 00 00", static_cast<unsigned>(c.code));
        const auto outcome = reply("read_pv", std::nullopt, hex);
        EXPECT_EQ(outcome.kind, c.error ? host::ReplyOutcome::Kind::StatusOnly : host::ReplyOutcome::Kind::Stored);
        EXPECT_EQ(value("parMeasuredValue"), ddk::Value(c.error ? 1.5 : 12.25));
        // With no listed entry (nullptr), the phrase still names the code by its number.
        EXPECT_NE(host::response_code_phrase(c.code, nullptr).find("response code " + std::to_string(c.code)),
                  std::string::npos);
    }
    // The command's own entries decide for the codes it lists: 8 is its warning, 0 success.
    EXPECT_FALSE(host::is_error_code(plan, 0));
    ASSERT_NE(plan.response_code(8), nullptr);
    EXPECT_FALSE(host::is_error_code(plan, 8));
    // write_index_parameter lists code 2 itself, and that entry makes it an error.
    const auto write = engine.plan("write_index_parameter", 1);
    ASSERT_NE(write.response_code(2), nullptr);
    EXPECT_TRUE(host::is_error_code(write, 2));
}

TEST_F(CommandEngine, RepliesThatDoNotFitAreRejectedWhole) {
    set("parMeasuredValue", 1.5);
    set("parCustomerUnit", 45);
    set("response_code", 0);
    struct Case {
        const char* command;
        const char* hex;
        const char* reason;
    };
    // Only the first reason is given in full: 6 bytes against 1+1+1+4 = 7. The others check parts
    // of the message. A warning (08) must still carry all 7 bytes, one byte is refused before any
    // item count, a communication error carrying data is refused, and a wrong constant byte
    // refuses the identifier.
    const Case cases[] = {
        {"read_pv", "00 00 2C 41 44 00", "the reply to read_pv transaction 0 carries 6 bytes, its items take 7: "
                                         "response_code [1], device_status [1], parCustomerUnit [1], "
                                         "parMeasuredValue [4]"},
        {"read_pv", "00 00 2C 41 44 00 00 00", "carries 8 bytes, its items take 7"},
        {"read_pv", "00 00", "carries 2 bytes, its items take 7"},
        {"read_pv", "08 00 2C 41", "carries 4 bytes"},
        {"read_pv", "00", "carries 1 bytes; it takes at least the two status bytes"},
        {"read_pv", "88 00 2C", "the communication-error reply to read_pv carries 1 data bytes"},
        {"read_unique_identifier", "00 00 FD 5A 3C 05 05 04 01 2E 00 12 34 56",
         "byte 2 is 253, the command expects the constant 254"},
    };
    for (const auto& c : cases) {
        // The message is produced a second time only to show it when the check fails.
        EXPECT_NE(error_of([&] { reply(c.command, std::nullopt, c.hex); }).find(c.reason), std::string::npos)
            << c.hex << ": " << error_of([&] { reply(c.command, std::nullopt, c.hex); });
        // A reply is refused whole, so no earlier value changes, and manufacturer_id stays empty
        // although the identifier's later bytes would have fitted.
        EXPECT_EQ(value("parMeasuredValue"), ddk::Value(1.5));
        EXPECT_EQ(value("parCustomerUnit"), ddk::Value(45));
        EXPECT_EQ(value("response_code"), ddk::Value(0));
        EXPECT_TRUE(value("manufacturer_id").is_empty());
    }
}

TEST_F(CommandEngine, AnItemWithoutVariableStopsTheCommandWithTheComponentsReason) {
    set("variable_array_index", 1);
    // Index 1 selects no parameter, so the write's value item has no variable and the request
    // cannot be built. The message carries the component's own location text.
    const auto refused = error_of([&] { request("write_index_parameter", 1); });
    EXPECT_EQ(refused, "cannot send write_index_parameter transaction 1: request item 2 has no variable "
                       "(5A\\\\3c\\\\0401\\\\Ktv7x010400.SDK: 197, 53: reference evaluates to Nothing)");

    // The read's request is whole; its reply cannot be read, but an error reply can.
    EXPECT_EQ(request("read_index_parameter", 1), "00 01");
    // Three reply bytes: the status plus one data byte, which reaches the item that has no
    // variable and throws.
    EXPECT_NE(error_of([&] { reply("read_index_parameter", 1, "00 00 01"); })
                  .find("reply item 3 has no variable (5A\\\\3c\\\\0401\\\\Ktv7x010400.SDK: 135, 45: reference "
                        "evaluates to Nothing)"),
              std::string::npos);
    // An error code takes no data, so the missing variable never matters.
    EXPECT_EQ(reply("read_index_parameter", 1, "02 00").kind, host::ReplyOutcome::Kind::StatusOnly);

    set("Lin2index", 100);
    // Lin2index 100 selects no point, so both float items fail, and both reasons are listed,
    // joined by "; ".
    EXPECT_EQ(error_of([&] { request("write_index_parameter", 2); }),
              "cannot send write_index_parameter transaction 2: request item 2 has no variable "
              "(5A\\\\3c\\\\0401\\\\Ktv7x010400.SDK: 213, 44: reference evaluates to Nothing); request item 3 has no "
              "variable (5A\\\\3c\\\\0401\\\\Ktv7x010400.SDK: 213, 73: reference evaluates to Nothing)");
}

TEST_F(CommandEngine, ValuesThatDoNotFitStopTheCommand) {
    set("tag", "tank 1");
    // Packed ASCII has no lower-case letters. The first one met is reported, with positions
    // counted from 1.
    EXPECT_NE(error_of([&] { request("read_unique_identifier_with_tag"); })
                  .find("cannot send read_unique_identifier_with_tag transaction 0: tag (PACKED_ASCII): \"tank 1\": "
                        "lower-case 't' at position 1"),
              std::string::npos);
    set("polling_address", 256);
    // 256 needs nine bits, one more than UNSIGNED_INTEGER(1) holds.
    EXPECT_NE(error_of([&] { request("write_polling_address"); }).find("outside UNSIGNED_INTEGER(1)"), std::string::npos);
    set("tag", "TANK 1");
    set("date", ddk::Null{});
    // A variable never read nor entered is refused by name, before any other field is looked at.
    EXPECT_NE(error_of([&] { request("write_tag_descriptor_date"); })
                  .find("cannot send write_tag_descriptor_date transaction 0: descriptor holds no value: it was "
                        "neither read from the device nor entered"),
              std::string::npos);
    set("descriptor", "LEVEL");
    // With descriptor entered, the explicit null in date is now the first failure.
    EXPECT_NE(error_of([&] { request("write_tag_descriptor_date"); }).find("date (DATE): a null value"),
              std::string::npos);
}

TEST_F(CommandEngine, CommandsAndTransactionsAreChosenByNameOrNumber) {
    EXPECT_EQ(engine.command_name("read_pv"), "read_pv");
    // A decimal string is taken as a command number, and the command's name is returned.
    EXPECT_EQ(engine.command_name("1"), "read_pv");
    EXPECT_EQ(engine.command_name("175"), "write_index_parameter");
    // Looking a number up leaves nothing in the diagnostics.
    EXPECT_TRUE(model->diagnostics().lines().empty());
    // A number with no command gets a different message from an unknown name.
    EXPECT_EQ(error_of([&] { engine.command_name("7"); }), "no command has the number 7");
    // Names match case-sensitively, and a variable's name is not a command.
    EXPECT_EQ(error_of([&] { engine.command_name("READ_PV"); }), "unknown command 'READ_PV'");
    EXPECT_EQ(error_of([&] { engine.command_name("tag"); }), "unknown command 'tag'");

    EXPECT_EQ(engine.plan("read_pv", 0).transaction, 0);
    EXPECT_EQ(engine.plan("174", 3).number, 174);
    // The message lists the transactions the command does have.
    EXPECT_EQ(error_of([&] { engine.plan("read_pv", 1); }), "read_pv has no transaction 1 (it has 0)");
    // On a fresh store no request can be filled from values, and transactions made only of
    // constants do not count, so the engine refuses to choose.
    EXPECT_EQ(error_of([&] { engine.plan("read_index_parameter"); }),
              "read_index_parameter has the transactions 1, 2, 3, 4 and no request the current values fill: choose one");
    // Without a transaction, the first whose request the current values fill (never one of
    // constants alone).
    model->set_value("Lin2index", 215);
    // Only transaction 2's request is filled, by Lin2index.
    EXPECT_EQ(engine.plan("read_index_parameter").transaction, 2);
    model->set_value("variable_array_index", 46);
    // Transaction 1 is now filled too and, coming first, wins over 2.
    EXPECT_EQ(engine.plan("read_index_parameter").transaction, 1);
    EXPECT_NE(error_of([&] { engine.plan("write_index_parameter"); }), "");  // the value to write is missing
    model->set_value("parOperationMode", 0);
    // Setting the value to write completes transaction 1.
    EXPECT_EQ(engine.plan("write_index_parameter").transaction, 1);
    EXPECT_EQ(error_of([&] { engine.plan("read_index_parameter", 5); }),
              "read_index_parameter has no transaction 5 (it has 1, 2, 3, 4)");
}

namespace {

// A layout's fields as "name[width]", constants by their value.
std::string fields_of(const host::WireLayout& layout) {
    std::string out;
    for (const auto& f : layout.fields) {
        // A field with no constant and not resolved shows "?"; variables sharing one field are
        // joined with "+", as in "high+low[1]".
        std::string names = f.constant ? std::to_string(*f.constant) : f.resolved ? "" : "?";
        for (const auto& v : f.variables) names += (names.empty() ? "" : "+") + v.name;
        out += (out.empty() ? "" : " ") + names + "[" + std::to_string(f.width) + "]";
    }
    return out;
}

}  // namespace

// One engine plans a command again and again while the values it was computed from change in
// between: each plan is the one those values require now (as an engine that never planned it
// computes it), and its request frame carries the selector given last.
TEST_F(CommandEngine, APlanFollowsTheValuesItWasComputedFrom) {
    // While pushed, this layer overrides variable_array_index with 78, a PACKED_ASCII(32)
    // parameter.
    host::PendingValues pending{{"variable_array_index", 78}};
    struct Step {
        const char* what;
        std::function<void()> change;
        const char* command;
        std::int32_t transaction;
        const char* frame;       // the request PDU to polling address 0
        std::size_t reply_size;  // the status bytes and the parameter's width
    };
    // Every frame shares 02^80^AE^02^00 = 2E, so only the index and checksum differ: 2E^25 = 0B
    // for 37, 2E^4E = 60 for 78, 2E^00 = 2E for 0, and FA and DD for 212 and 243. Reply sizes are
    // 2 plus 1, 4, 24, 2, or 8 for two floats.
    const Step steps[] = {
        {"an ENUMERATED(1) parameter", [&] { set("variable_array_index", 46); }, "read_index_parameter", 1,
         "02 80 AE 02 00 2E 00", 3},
        {"nothing changed", [] {}, "read_index_parameter", 1, "02 80 AE 02 00 2E 00", 3},
        {"a FLOAT parameter", [&] { set("variable_array_index", 37); }, "read_index_parameter", 1,
         "02 80 AE 02 00 25 0B", 6},
        {"a method's pending index over it", [&] { model->values().push_layer(&pending); }, "read_index_parameter", 1,
         "02 80 AE 02 00 4E 60", 26},
        {"the pending index gone", [&] { model->values().pop_layer(&pending); }, "read_index_parameter", 1,
         "02 80 AE 02 00 25 0B", 6},
        {"back to the first parameter", [&] { set("variable_array_index", 46); }, "read_index_parameter", 1,
         "02 80 AE 02 00 2E 00", 3},
        {"the store cleared, then an UNSIGNED_INTEGER(2) parameter",
         [&] {
             // clear() empties the store, so the next plan sees only the index set right after it.
             model->values().clear();
             set("variable_array_index", 0);
         },
         "read_index_parameter", 1, "02 80 AE 02 00 00 2E", 4},
        {"the table's first point", [&] { set("Lin2index", 212); }, "read_index_parameter", 2, "02 80 AE 02 00 D4 FA",
         10},
        {"its last point", [&] { set("Lin2index", 243); }, "read_index_parameter", 2, "02 80 AE 02 00 F3 DD", 10},
    };
    // The plans an engine that keeps nothing makes, on a model of its own with the same values.
    auto reference = host::load_model(DD_TEST_COMPONENT);
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        s.change();
        const auto plan = engine.plan(s.command, s.transaction);
        // The reference model gets the same values before each step, so its engine sees what
        // engine sees.
        reference->values() = model->values();
        // A temporary engine has no earlier computations to take, so its plan is computed from
        // scratch.
        const auto fresh = host::CommandEngine(*reference).plan(s.command, s.transaction);
        EXPECT_EQ(fields_of(plan.request), fields_of(fresh.request));
        EXPECT_EQ(fields_of(plan.reply), fields_of(fresh.reply));
        EXPECT_EQ(plan.reply.size, s.reply_size);
        // The frame shows the selector actually sent follows the latest change and not an earlier
        // plan.
        EXPECT_EQ(hart::hex(hart::encode_pdu(engine.request_frame(plan, hart::Address::polling_address(0)))), s.frame);
    }
    // engine.reused() counts computations taken from earlier plans instead of being done again.
    EXPECT_GT(engine.reused(), 10u);  // the steps went through computations taken again
    // The steps ended with Lin2index at 243, so the reply holds point 1_31's variables.
    EXPECT_EQ(fields_of(engine.plan("read_index_parameter", 2).reply),
              "response_code[1] device_status[1] LEInputLevelManual_1_31[4] LE_InputVolume_1_31[4]");
}

// What a request carries is read from the store at the send, never kept with the plan: a value
// changed or gone since the last plan is sent as it is now, or not at all.
TEST_F(CommandEngine, ARequestCarriesTheValuesOfTheMomentItIsSent) {
    set("variable_array_index", 46);
    set("parOperationMode", 1);
    EXPECT_EQ(request("write_index_parameter", 1), "00 2E 01");
    set("parOperationMode", 2);
    // The second send takes the kept computation yet carries the new mode 2.
    EXPECT_EQ(request("write_index_parameter", 1), "00 2E 02");
    ASSERT_GT(engine.reused(), 0u);
    set("parOperationMode", ddk::Null{});
    // A null set after the last plan is caught when the request is built.
    EXPECT_NE(error_of([&] { request("write_index_parameter", 1); }).find("parOperationMode (ENUMERATED): a null value"),
              std::string::npos);
    // An engine that keeps nothing (a plant job's) computes every time and sends the same.
    engine.keep_computations(false);
    set("parOperationMode", 2);
    // With keeping off, the counter must not move across the two sends.
    const auto kept = engine.reused();
    EXPECT_EQ(request("write_index_parameter", 1), "00 2E 02");
    EXPECT_EQ(request("write_index_parameter", 1), "00 2E 02");
    EXPECT_EQ(engine.reused(), kept);
}

// A computation is taken again only while every value it read holds and no definition it was
// handed was computed again since; a plan taken so looks up what its computation looked up.
TEST_F(CommandEngine, AComputationIsTakenAgainOnlyWhileNothingItDependedOnChanged) {
    set("variable_array_index", 46);
    // Counts the computations that a single plan takes from earlier ones.
    auto reused = [&] {
        const auto before = engine.reused();
        engine.plan("read_index_parameter", 1);
        return engine.reused() - before;
    };
    // The first plan computes the variables of the items after the command, which was handed
    // them: the second computes the command again, and the third takes everything.
    EXPECT_EQ(reused(), 0u);
    EXPECT_EQ(reused(), 4u);
    const auto all = reused();  // the command and the variable of every item
    EXPECT_EQ(all, 5u);
    struct Case {
        const char* what;
        std::function<void()> change;
        std::size_t reused;
    };
    // Recomputing the array costs one reuse and recomputing the parameter's variable costs two. A
    // value read from the device costs one, whether for the parameter or the status byte. The
    // index stored as 46.0 instead of 46 counts as a changed value and costs two, while writing
    // the same 46 costs none.
    const Case cases[] = {
        {"nothing changed", [] {}, 5},
        {"the index set to the value it holds", [&] { set("variable_array_index", 46); }, 5},
        {"the parameter array computed again", [&] { model->compute_array("variable_array_val"); }, 4},
        {"the parameter's variable computed again", [&] { model->compute_variable("parOperationMode"); }, 3},
        {"the parameter's value read", [&] { model->values().set("parOperationMode", 3, host::Origin::Device); }, 4},
        {"the status byte's value read", [&] { model->values().set("device_status", 64, host::Origin::Device); }, 4},
        {"the index read as a real", [&] { set("variable_array_index", 46.0); }, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        EXPECT_EQ(reused(), c.reused);
        // One more plan between the change and the check, before all five are expected to be kept
        // again.
        reused();
        EXPECT_EQ(reused(), all);  // kept again
    }

    std::set<std::string> again, computed;
    {
        // The recording notes the names the kernel looks up while it exists. Each is scoped so it
        // covers one plan only.
        host::Kernel::Recording recording(model->kernel());
        const auto before = engine.reused();
        engine.plan("read_index_parameter", 1);
        ASSERT_EQ(engine.reused() - before, all);
        again = recording.names();
    }
    {
        host::Kernel::Recording recording(model->kernel());
        // A new engine on the same model computes everything, so its names are what a full
        // computation looks up.
        host::CommandEngine(*model).plan("read_index_parameter", 1);
        computed = recording.names();
    }
    // A plan built from kept computations must look up the same names as one computed fresh, the
    // index among them.
    EXPECT_EQ(again, computed);
    EXPECT_TRUE(computed.count("variable_array_index"));
}

TEST_F(CommandEngine, ReplyFramesMustAnswerTheRequest) {
    auto plan = engine.plan("read_pv");
    auto request = engine.request_frame(plan, hart::Address::polling_address(0));
    // Builds an encoded reply frame to the given polling address, with 1, read_pv's number, as the
    // command and the given data.
    auto answer = [](std::uint8_t polling, hart::Bytes data) {
        return hart::encode({hart::FrameType::Reply, hart::Address::polling_address(polling), 1, std::move(data)});
    };
    // A reply from polling address 1 does not answer a request sent to 0, and nothing is stored.
    EXPECT_THROW(engine.apply_reply_frame(plan, request, answer(1, {0, 0, 0x2C, 0x41, 0x44, 0, 0})), hart::FrameError);
    EXPECT_TRUE(value("parMeasuredValue").is_empty());
    auto bytes = answer(0, {0, 0, 0x2C, 0x41, 0x44, 0, 0});
    // Flipping the low bit of the last byte, the checksum, makes the frame fail its check.
    bytes.back() ^= 1;
    EXPECT_THROW(engine.apply_reply_frame(plan, request, bytes), hart::FrameError);
    EXPECT_EQ(engine.apply_reply_frame(plan, request, answer(0, {0, 0, 0x2C, 0x41, 0x44, 0, 0})).kind,
              host::ReplyOutcome::Kind::Stored);
    EXPECT_EQ(value("parMeasuredValue"), ddk::Value(12.25));
}

namespace {

// Runs ddhost with args and returns its exit status, stdout and stderr.
test::ToolRun ddhost_run(const std::string& args) { return test::run_ddhost(args); }

}  // namespace

TEST(FrameTool, PrintsTheRequestAndWhatAReplySets) {
    // The reply frame has delimiter 06, address 80, command AE, count 3 and data 00 00 01, with
    // checksum 06^80^AE^03^00^00^01 = 2A. Its last byte sets parOperationMode to 1.
    auto r = ddhost_run("frame 174 --transaction 1 --set variable_array_index=46 --reply '06 80 AE 03 00 00 01 2A'");
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* line : {"read_index_parameter: command 174 (READ), transaction 1", "request PDU: 02 80 AE 02 00 2E 00",
                             "variable_array_index = 46  INTEGER(2)  INFO INDEX", "sent after 5 preambles (FF)",
                             "reply items: response_code [1], device_status [1], parOperationMode [1]; 3 bytes",
                             "response code 0 \"No specific error\" (success)", "sets 3 variables:",
                             "  parOperationMode = 1"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;

    // In the long frame, 82 is followed by a five-byte address. Its first byte is 0x80 | (90 &
    // 0x3F) = 9A, then device type 60 = 3C and device id 1193046 = 12 34 56. Command 0x12 and byte
    // count 0x15 = 21 follow.
    r = ddhost_run("frame write_tag_descriptor_date --long --set manufacturer_id=90 --set device_type=60 "
               "--set device_id=1193046 --set-text tag=TANK --set-text descriptor=LEVEL --set-text date=2024-02-29");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("request PDU: 82 9A 3C 12 34 56 12 15"), std::string::npos) << r.out;
    // 1901180 is 0x1D027C, the three date bytes read as one integer.
    EXPECT_NE(r.out.find("date = 1901180 (2024-02-29)  DATE"), std::string::npos) << r.out;
}

TEST(FrameTool, BadInputIsAOneLineErrorWithStatusTwo) {
    // 06^80^01^00 = 87 checks out, so an empty data part is what fails. 81 names polling address 1
    // and its checksum 84 is right, while the same bytes at 80 give 85. Polling addresses run from
    // 0 to 63.
    const std::pair<const char*, const char*> cases[] = {
        {"frame nosuch", "ddhost: unknown command 'nosuch'\n"},
        {"frame 174", "ddhost: read_index_parameter has the transactions 1, 2, 3, 4 and no request the current values fill: "
                      "choose one\n"},
        {"frame 175 --transaction 1 --set variable_array_index=1",
         "ddhost: cannot send write_index_parameter transaction 1: request item 2 has no variable "
         "(5A\\\\3c\\\\0401\\\\Ktv7x010400.SDK: 197, 53: reference evaluates to Nothing)\n"},
        {"frame 1 --reply '06 80 01 00 87'",
         "ddhost: reply rejected: the reply carries 0 bytes of data; every reply starts with the two status bytes\n"},
        {"frame 1 --reply '06 81 01 02 00 00 84'",
         "ddhost: reply rejected: the reply is mis-addressed: it names polling address 1, primary master, the "
         "request went to polling address 0, primary master\n"},
        {"frame 1 --reply '06 80 01 02 00 00 84'", "ddhost: reply rejected: bad checksum 0x84, the bytes give 0x85\n"},
        {"frame 1 --reply 0z", "ddhost: --reply: \"0z\" is not hex\n"},
        {"frame 6 --set polling_address=99", "ddhost: polling_address = 99 cannot go into the address (0 to 63)\n"},
    };
    for (const auto& [args, err] : cases) {
        auto r = ddhost_run(args);
        // Bad input exits with status 2 and prints exactly one "ddhost: " line on stderr.
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_EQ(r.err, err) << args;
    }
}

// Masked items share a byte while their bits are apart: each one's bits go in and come out
// without disturbing the others', and an item whose bits another already holds starts a byte.
TEST(CommandLayout, MaskedItemsShareAByteWhileTheirBitsAreApart) {
    ddk::DataItemList items;
    // Each item refers to a variable by name and takes only the bits of its mask.
    auto add = [&](const char* name, std::int32_t mask) {
        auto d = std::make_shared<ddk::DataItemDef>();
        d->Kind = ddk::kReferenceItem;
        d->Ref = ddk::make_ref(name, ddk::kVariable);
        d->Mask = mask;
        items.entries.push_back(d);
    };
    add("high", 0xF0);
    add("low", 0x0F);
    add("again", 0x0F);  // overlaps the byte's bits: a byte of its own
    // Every variable is a one-byte UNSIGNED_INTEGER here, so only the masks decide the layout.
    const auto layout = host::lay_out(items, [](const std::string&) { return std::pair<std::int32_t, std::int32_t>{ddk::kUnsignedInteger, 1}; });
    // high (F0) and low (0F) share the first byte. again overlaps low's bits and takes the second.
    ASSERT_EQ(layout.size, 2u);
    ASSERT_EQ(layout.fields.size(), 2u);
    EXPECT_EQ(layout.fields[0].variables.size(), 2u);

    const std::map<std::string, ddk::Value> values{{"high", ddk::Value(0x5)}, {"low", ddk::Value(0x6)}, {"again", ddk::Value(0x9)}};
    const auto bytes = host::encode_fields(layout, [&](const std::string& n) { return values.at(n); });
    // 5 placed under F0 gives 50 and 6 under 0F gives 06, together 56. again alone gives 09.
    EXPECT_EQ(bytes, (hart::Bytes{0x56, 0x09}));
    // Decoding masks each value back out of its byte, in item order.
    const auto back = host::decode_fields(layout, bytes);
    EXPECT_EQ(back, (std::vector<std::pair<std::string, ddk::Value>>{
                        {"high", ddk::Value(0x5)}, {"low", ddk::Value(0x6)}, {"again", ddk::Value(0x9)}}));
}
