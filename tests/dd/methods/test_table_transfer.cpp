// Reading and writing the linearisation table, and the abort methods of the two transfers.
#include "dd/methods/method_fixture.hpp"

namespace {

using test::Calls;
using test::Seq;

// Fixture for the linearisation table transfers; a test sets up a runtime's failures and replies
// with prepare, starts a method with run and then compares the recorded calls with the sequences
// built below.
class MethodsTableTransfer : public test::MethodRunTest {};

// Opening shared by every expected read: Lin2index starts at 212, then four handling settings,
// with all response codes handled as 0, where a write uses 1.
Seq read_start() {
    return Seq()
        .assign_int("Lin2index", 212)
        << "SetCommStatusHandling(127, 1)" << "SetNoDeviceHandling(1)" << "SetAllResponseCodesHandling(0)"
        << "SetDeviceStatusHandling(255, 0)";
}

// Expected calls of a complete read: status 0 then 7, registration of the read's abort method, one
// exchange with index 26, the 32 points, then status 8 with progress 0.
Seq read_table() {
    Seq s = read_start();
    s.assign_long("ProgressCallback_StdLin", 0).assign_long("StatusCallback_StdLin", 0).save();
    s.assign_long("StatusCallback_StdLin", 7).save() << "AddAbortMethod(abort_ReadTableFromDevice_StdLin)";
    s.assign_int("variable_array_index", 26).trans(174, 1).save();
    // Each point sends Lin2index i and then records progress i - 211 and saves, so i = 212 gives
    // progress 1 and i = 243 gives 32.
    for (int i = 212; i <= 243; ++i) s.assign_int("Lin2index", i).trans(174, 2).assign_long("ProgressCallback_StdLin", i - 211).save();
    s.assign_long("StatusCallback_StdLin", 8).assign_long("ProgressCallback_StdLin", 0).save();
    return s;
}

// A write up to the read-back of the linearisation mode, for a device in `mode`.
Seq write_until_check(int mode) {
    // A write opens like a read except that all response codes are handled as 1, and it keeps
    // parCustomerUnit in parCustomerUnit_BUFFER before any exchange.
    Seq s;
    s.assign_int("Lin2index", 212) << "SetCommStatusHandling(127, 1)" << "SetNoDeviceHandling(1)"
                                   << "SetAllResponseCodesHandling(1)" << "SetDeviceStatusHandling(255, 0)";
    s << "AssignVariable(parCustomerUnit_BUFFER, parCustomerUnit)";
    s.assign_int("StatusCallback_StdLin", 0).assign_int("ProgressCallback_StdLin", 0).save();
    s.assign_int("StatusCallback_StdLin", 9).save() << "AddAbortMethod(abort_WriteTableToDevice_StdLin)";
    // First exchange: command 174 at index 126 reads the device's parLevelUllageMode.
    s.assign_int("variable_array_index", 126).save().trans(174, 1).read_int("parLevelUllageMode");
    // Mode 1 is rewritten as 0 and mode 3 as 2; modes 0 and 2 are sent unchanged, so they add no
    // assignment.
    if (mode == 1) s.assign_int("parLevelUllageMode", 0);
    if (mode == 3) s.assign_int("parLevelUllageMode", 2);
    // Second exchange writes the mode with command 175; the third writes parLinearisation 241 at
    // index 55, and the fourth reads it back with 174.
    s.assign_int("variable_array_index", 126).save().trans(175, 1);
    s.assign_int("parLinearisation", 241).assign_int("variable_array_index", 55).save().trans(175, 1);
    s.trans(174, 1).read_int("parLinearisation");
    return s;
}

// After a successful check the customer unit is restored from the buffer and sent at index 26, the
// 32 points go out with command 175, then parLinearisation 4 is written at index 55, giving 4 + 1
// + 32 + 1 = 38 exchanges.
Seq write_table(int mode) {
    Seq s = write_until_check(mode);
    s << "AssignVariable(parCustomerUnit, parCustomerUnit_BUFFER)";
    s.assign_int("variable_array_index", 26).save().trans(175, 1);
    for (int i = 212; i <= 243; ++i) s.assign_int("Lin2index", i).trans(175, 2).assign_int("ProgressCallback_StdLin", i - 211).save();
    s.assign_long("StatusCallback_StdLin", 19).save();
    s.assign_int("parLinearisation", 4).assign_int("variable_array_index", 55).save().trans(175, 1);
    s.assign_long("StatusCallback_StdLin", 20).save().assign_long("StatusCallback_StdLin", 10).save();
    s.assign_long("ProgressCallback_StdLin", 0).save();
    return s;
}

// The read's abort method assigns with AssignLong and the write's with AssignInt; both set status
// 21 and progress 0 and then save.
const Calls kAbortRead = {"AssignLong(StatusCallback_StdLin, 21)", "AssignLong(ProgressCallback_StdLin, 0)",
                          "SaveValues()"};
const Calls kAbortWrite = {"AssignInt(StatusCallback_StdLin, 21)", "AssignInt(ProgressCallback_StdLin, 0)",
                           "SaveValues()"};

// The device accepts manual entry when asked (the read-back of the linearisation mode is the
// fourth exchange of a write).
void accepts_manual_entry(test::ScriptedRuntime& rt) { rt.reply_at(3, "parLinearisation", 241); }

}  // namespace

// Progress runs 0, 1 to 32, 0, and status runs 0, 7, 8; exchange 0 carries index 26 and exchange k
// + 1 carries Lin2index 212 + k.
TEST_F(MethodsTableTransfer, ReadMovesAll32PointsAndEndsAtExit) {
    run("ReadTableFromDevice_StdLin");
    EXPECT_EQ(calls(), (Calls)read_table());
    std::vector<std::string> progress = {"0"};
    for (int k = 1; k <= 32; ++k) progress.push_back(std::to_string(k));
    progress.push_back("0");
    EXPECT_EQ(assigned(calls(), "AssignLong", "ProgressCallback_StdLin"), progress);
    EXPECT_EQ(assigned(calls(), "AssignLong", "StatusCallback_StdLin"), (std::vector<std::string>{"0", "7", "8"}));
    const auto& sent = host.runtime().at_exchange;
    ASSERT_EQ(sent.size(), 33u);
    EXPECT_EQ(test::value_text(sent[0].at("variable_array_index")), "26");
    for (int k = 0; k < 32; ++k) EXPECT_EQ(test::value_text(sent[k + 1].at("Lin2index")), std::to_string(212 + k));
    EXPECT_EQ(host.created_names(), Calls{"ReadTableFromDevice_StdLin"});
}

// Exchange 0 carries index 26 and exchanges 1 to 10 carry points 212 to 221, so abort_at(10) fails
// at point 221, after 11 exchanges.
TEST_F(MethodsTableTransfer, ReadWhoseTenthPointFailsEndsInvalidAndSendsNothingMore) {
    prepare("ReadTableFromDevice_StdLin", [](test::ScriptedRuntime& rt) { rt.abort_at(10); });
    run("ReadTableFromDevice_StdLin");
    Calls expected = read_table();
    // Everything up to the tenth point's send and abort check, then the abort methods are read.
    auto tenth = std::find(expected.begin(), expected.end(), "AssignInt(Lin2index, 221)");
    // Erasing from tenth + 3 also drops that point's progress assignment, so the last progress
    // saved is the ninth point's.
    expected.erase(tenth + 3, expected.end());
    expected.push_back("AbortMethods()");
    EXPECT_EQ(calls(), expected);
    EXPECT_EQ(host.created_names(), (Calls{"ReadTableFromDevice_StdLin", "abort_ReadTableFromDevice_StdLin"}));
    EXPECT_EQ(host.runtime(1).calls, kAbortRead);
    EXPECT_EQ(value("StatusCallback_StdLin"), "21");
    EXPECT_EQ(value("ProgressCallback_StdLin"), "0");
    EXPECT_EQ(host.runtime().exchanges, 11);
}

// abort_at(0) fails the index-26 exchange, so no point is read and the read's abort method runs.
TEST_F(MethodsTableTransfer, ReadFailingAtTheCustomerUnitReadsNoPoint) {
    prepare("ReadTableFromDevice_StdLin", [](test::ScriptedRuntime& rt) { rt.abort_at(0); });
    run("ReadTableFromDevice_StdLin");
    EXPECT_EQ(host.runtime().exchanges, 1);
    EXPECT_EQ(calls().back(), "AbortMethods()");
    EXPECT_EQ(host.runtime(1).calls, kAbortRead);
}

// Clearing host.created each round makes runtime() this round's run; exchange 1 is the one that
// writes the mode.
TEST_F(MethodsTableTransfer, WriteTurnsDistanceUnitModesIntoCustomerUnitModes) {
    for (int mode : {0, 1, 2, 3}) {
        host.created.clear();
        set("parLevelUllageMode", mode);
        prepare("WriteTableToDevice_StdLin", accepts_manual_entry);
        run("WriteTableToDevice_StdLin");
        EXPECT_EQ(calls(), (Calls)write_table(mode)) << mode;
        // The mode that reached the device with the second exchange.
        EXPECT_EQ(test::value_text(host.runtime().at_exchange.at(1).at("parLevelUllageMode")),
                  std::to_string(mode == 1 ? 0 : mode == 3 ? 2 : mode))
            << mode;
    }
}

// During the points progress is written with AssignInt, 0 and then 1 to 32, and only the final 0
// uses AssignLong; status is written with AssignInt as 0 and 9, then with AssignLong as 19, 20 and
// 10.
TEST_F(MethodsTableTransfer, WriteProgressAndStatusSequence) {
    prepare("WriteTableToDevice_StdLin", accepts_manual_entry);
    run("WriteTableToDevice_StdLin");
    std::vector<std::string> progress = {"0"};
    for (int k = 1; k <= 32; ++k) progress.push_back(std::to_string(k));
    EXPECT_EQ(assigned(calls(), "AssignInt", "ProgressCallback_StdLin"), progress);
    EXPECT_EQ(assigned(calls(), "AssignLong", "ProgressCallback_StdLin"), std::vector<std::string>{"0"});
    EXPECT_EQ(assigned(calls(), "AssignInt", "StatusCallback_StdLin"), (std::vector<std::string>{"0", "9"}));
    EXPECT_EQ(assigned(calls(), "AssignLong", "StatusCallback_StdLin"), (std::vector<std::string>{"19", "20", "10"}));
    const auto& sent = host.runtime().at_exchange;
    ASSERT_EQ(sent.size(), 4u + 1u + 32u + 1u);
    // The points start at exchange 5, after the four check exchanges and the index-26 one.
    for (int k = 0; k < 32; ++k) EXPECT_EQ(test::value_text(sent[5 + k].at("Lin2index")), std::to_string(212 + k));
    EXPECT_EQ(test::value_text(sent.back().at("parLinearisation")), "4");
    EXPECT_EQ(host.created_names(), Calls{"WriteTableToDevice_StdLin"});
}

// The customer unit sent is the one the tool held when the write started, even when the device's
// reply changed it in between.
TEST_F(MethodsTableTransfer, WriteSendsTheCustomerUnitKeptAtTheStart) {
    set("parCustomerUnit", 41);
    // The reply to the first exchange changes parCustomerUnit to 57, after 41 was already kept in
    // the buffer; exchange 4, at index 26, still carries 41.
    prepare("WriteTableToDevice_StdLin", [](test::ScriptedRuntime& rt) {
        rt.reply_at(0, "parCustomerUnit", 57);
        accepts_manual_entry(rt);
    });
    run("WriteTableToDevice_StdLin");
    const auto& sent = host.runtime().at_exchange;
    ASSERT_GE(sent.size(), 5u);
    EXPECT_EQ(test::value_text(sent[4].at("variable_array_index")), "26");
    EXPECT_EQ(test::value_text(sent[4].at("parCustomerUnit")), "41");
    EXPECT_EQ(value("parCustomerUnit_BUFFER"), "41");
}

// Each value read back other than 241 counts as a refusal: the run stops after the four check
// exchanges, saves status 21 and creates no abort runtime.
TEST_F(MethodsTableTransfer, WriteRefusedManualEntryMovesNothingAndEndsInvalid) {
    for (int refused : {0, 4, 240}) {
        host.created.clear();
        prepare("WriteTableToDevice_StdLin",
                [refused](test::ScriptedRuntime& rt) { rt.reply_at(3, "parLinearisation", refused); });
        run("WriteTableToDevice_StdLin");
        // Expects the mode-0 opening, as this test sets no mode.
        EXPECT_EQ(calls(), (Calls)(write_until_check(0).assign_long("StatusCallback_StdLin", 21).save())) << refused;
        EXPECT_EQ(host.runtime().exchanges, 4);
        EXPECT_EQ(host.created_names(), Calls{"WriteTableToDevice_StdLin"});
        EXPECT_EQ(value("StatusCallback_StdLin"), "21");
    }
}

// Exchanges 0 to 3 are the check and 4 is index 26, so abort_at(7) fails at point 214; status 19
// is never written and parLinearisation stays at 241 instead of becoming 4.
TEST_F(MethodsTableTransfer, WriteAbortedDuringThePointsRunsItsAbortMethodAndActivatesNothing) {
    prepare("WriteTableToDevice_StdLin", [](test::ScriptedRuntime& rt) {
        accepts_manual_entry(rt);
        rt.abort_at(7);  // the third point
    });
    run("WriteTableToDevice_StdLin");
    EXPECT_EQ(calls().back(), "AbortMethods()");
    EXPECT_EQ(host.runtime().exchanges, 8);
    EXPECT_EQ(value("Lin2index"), "214");
    EXPECT_EQ(count_prefix(calls(), "AssignLong(StatusCallback_StdLin, 19)"), 0u);
    EXPECT_EQ(host.created_names(), (Calls{"WriteTableToDevice_StdLin", "abort_WriteTableToDevice_StdLin"}));
    EXPECT_EQ(host.runtime(1).calls, kAbortWrite);
    EXPECT_EQ(value("StatusCallback_StdLin"), "21");
    EXPECT_EQ(value("ProgressCallback_StdLin"), "0");
    EXPECT_EQ(value("parLinearisation"), "241");
}

// Starting from status 7 and progress 12, both abort methods, run directly, give status 21 and
// progress 0.
TEST_F(MethodsTableTransfer, AbortMethodsMarkTheTransferInvalid) {
    set("StatusCallback_StdLin", 7);
    set("ProgressCallback_StdLin", 12);
    run("abort_ReadTableFromDevice_StdLin");
    EXPECT_EQ(calls(), kAbortRead);
    // Clearing the created runtimes lets calls() below see only the write abort run.
    host.created.clear();
    run("abort_WriteTableToDevice_StdLin", true);
    EXPECT_EQ(calls(), kAbortWrite);
    EXPECT_EQ(value("StatusCallback_StdLin"), "21");
    EXPECT_EQ(value("ProgressCallback_StdLin"), "0");
}
