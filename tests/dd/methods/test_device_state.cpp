// Upload and download hooks, the configuration-changed flag, the restart and the offline unlock
// parameter.
#include "dd/methods/method_fixture.hpp"

namespace {

using test::Calls;
using test::Seq;

// Each TEST_F builds a fresh fixture, so the value store, the scripted host and the context start
// empty in every test; inside a loop only `host.created` or `host.values` are cleared by hand.
class MethodsDeviceState : public test::MethodRunTest {};

// Expected prefix of the upload and download table hooks: all four handling calls, in this exact
// order. `__QPK__ResetCCFMethod` makes the same four calls in a different order, so it spells them
// out itself.
Seq ignore_status_and_codes() {
    return Seq() << "SetDeviceStatusHandling(255, 0)" << "SetAllResponseCodesHandling(0)"
                 << "SetXmtrAllResponseCodesHandling(0)" << "SetXmtrDeviceStatusHandling(255, 0)";
}

// Shorter prefix with only two of the four handling calls, used by the single-read hooks, the
// pre-download unlock and the offline copy.
Seq ignore_status() { return Seq() << "SetDeviceStatusHandling(255, 0)" << "SetXmtrAllResponseCodesHandling(0)"; }

// One progress report: the status code is assigned and then saved at once, with no exchange in
// between.
Seq status(int s) { return Seq().assign_long("StatusCallback_StdLin", s).save(); }

// Mode 0 gives one read of `parLevelUllageMode`; any other mode gives a second read. For example,
// mode 2 yields two `IntValue` lines.
Seq mode_reads(int mode) {
    Seq s;
    s.read_int("parLevelUllageMode");
    if (mode != 0) s.read_int("parLevelUllageMode");
    return s;
}

}  // namespace

// Reads parameter 13 with command 174, transaction 1. There is one exchange, and it is followed by
// a save.
TEST_F(MethodsDeviceState, InitUploadReadsTheAddressParameter) {
    run("__QPK__init_upload");
    EXPECT_EQ(calls(), (Calls)(ignore_status().assign_int("variable_array_index", 13).trans(174, 1).save()));
}

TEST_F(MethodsDeviceState, PreUploadReadsTheTableOnlyInCustomerUnitModes) {
    for (int mode : {0, 1, 2, 3}) {
        // Clearing the created runtimes makes `calls()` refer to this iteration's run. Values are
        // kept, so each `set` overwrites the mode from the previous pass.
        host.created.clear();
        set("parLevelUllageMode", mode);
        run("__QPK__pre_upload");
        Seq expected;
        expected << ignore_status_and_codes();
        expected.assign_long("StatusCallback_StdLin", 11).assign_long("ProgressCallback_StdLin", 0).save();
        expected << mode_reads(mode);
        // Only modes 0 and 2 read the table: indexes 212 to 243, which is 32 entries. Each entry
        // assigns the index, saves, does a 174/2 exchange, and then reports progress `i - 212`,
        // running from 0 to 31.
        if (mode == 0 || mode == 2)
            for (int i = 212; i <= 243; ++i)
                expected.assign_long("Lin2index", i).save().trans(174, 2).assign_long("ProgressCallback_StdLin",
                                                                                         i - 212).save();
        expected.assign_long("StatusCallback_StdLin", 12).assign_long("ProgressCallback_StdLin", 0).save();
        EXPECT_EQ(calls(), (Calls)expected) << mode;
        // The exit report (status 12) sets progress back to 0, whatever the table pass left.
        EXPECT_EQ(value("ProgressCallback_StdLin"), "0");
    }
}

TEST_F(MethodsDeviceState, PreUploadAbortedInItsTablePassStaysAtEntry) {
    set("parLevelUllageMode", 0);
    // Exchanges are counted from 0, and pre_upload has none before its table pass. Exchange 5 is
    // therefore `Lin2index` 217, and six exchanges are counted in all.
    prepare("__QPK__pre_upload", [](test::ScriptedRuntime& rt) { rt.abort_at(5); });
    run("__QPK__pre_upload");
    EXPECT_EQ(host.runtime().exchanges, 6);
    EXPECT_EQ(calls().back(), "AbortMethods()");
    // The exit status 12 is never reached, so 11 stays. Progress 4 comes from index 216; the
    // assignment for 217 would come after its exchange.
    EXPECT_EQ(value("StatusCallback_StdLin"), "11");
    EXPECT_EQ(value("Lin2index"), "217");
    EXPECT_EQ(value("ProgressCallback_StdLin"), "4");
}

TEST_F(MethodsDeviceState, PostUploadReportsEntryAndExit) {
    // Post-upload only reports statuses 13 and 14, each with a save, and makes no exchange.
    run("__QPK__post_upload");
    EXPECT_EQ(calls(), (Calls)(Seq() << status(13) << status(14)));
}

TEST_F(MethodsDeviceState, InitDownloadVetoesWhgModeAndTheNoDownloadCode) {
    struct Case {
        int code;
        int mode;
        bool veto;
    };
    // Code 47215 or mode 1 gives a veto, as in the first three rows. Codes 716 and 47214 with mode
    // 0 or 2, and code 0 with mode 0, do not.
    for (const Case& c : {Case{47215, 0, true}, Case{0, 1, true}, Case{47215, 1, true}, Case{716, 0, false},
                          Case{47214, 2, false}, Case{0, 0, false}}) {
        host.created.clear();
        // Values are cleared as well, so an abort flag set by an earlier case cannot show through.
        host.values->clear();
        // The device answers the two reads; the values are only there after them.
        prepare("__QPK__init_download", [c](test::ScriptedRuntime& rt) {
            // Reply 0 answers the 174/4 exchange and reply 1 answers the 174/3 exchange. Each
            // value is read with `LongValue` only after its exchange.
            rt.reply_at(0, "parOperationCode_DIAGNOSTIC", c.code);
            rt.reply_at(1, "parOperationMode_DIAGNOSTIC", c.mode);
        });
        run("__QPK__init_download");
        Seq expected;
        expected << ignore_status();
        expected.trans(174, 4) << "LongValue(parOperationCode_DIAGNOSTIC)";
        expected.trans(174, 3) << "LongValue(parOperationMode_DIAGNOSTIC)";
        // A veto adds one assignment and a save; without a veto nothing follows the second read.
        if (c.veto) expected.assign_int("__QPK__abort_process", 1).save();
        EXPECT_EQ(calls(), (Calls)expected) << c.code << " " << c.mode;
        // When no veto happens the flag is never assigned, so `value` reports it as "empty".
        EXPECT_EQ(value("__QPK__abort_process"), c.veto ? "1" : "empty");
    }
}

TEST_F(MethodsDeviceState, PreDownloadKeepsTheUnlockParameterAndUnlocks) {
    // Exchange 0 is the 174/1 read of index 13, so reply 1 puts 2000 into the device's operation
    // code at the 174/4 read.
    prepare("__QPK__pre_download",
            [](test::ScriptedRuntime& rt) { rt.reply_at(1, "parOperationCode_DIAGNOSTIC", 2000); });
    run("__QPK__pre_download");
    Seq expected;
    expected.assign_int("DownloadActive", 1) << ignore_status();
    expected.assign_int("variable_array_index", 13).trans(174, 1).save();
    expected.trans(174, 4) << "LongValue(parOperationCode_DIAGNOSTIC)";
    // The code read from the device (2000) is kept in `parOperationCode_BACKUP` before the unlock
    // value 716 is written with command 175, transaction 4.
    expected.assign_long("parOperationCode_BACKUP", 2000);
    expected.assign_int("variable_array_index", 46).trans(174, 1);
    expected.assign_long("parOperationCode_DIAGNOSTIC", 716).trans(175, 4).save();
    EXPECT_EQ(calls(), (Calls)expected);
    // `at_exchange` records the values present at each exchange. The fourth entry is the 175/4
    // write, so it must carry 716.
    const auto& sent = host.runtime().at_exchange;
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(test::value_text(sent[3].at("parOperationCode_DIAGNOSTIC")), "716");
    EXPECT_EQ(value("DownloadActive"), "1");
    EXPECT_EQ(value("parOperationCode_BACKUP"), "2000");
}

TEST_F(MethodsDeviceState, PreDownloadAbortedLeavesTheDeviceLockedAndSavesNothingMore) {
    // Exchange 2 is the 174/1 read of index 46, so the abort comes before 716 is assigned or
    // written; three exchanges are counted.
    prepare("__QPK__pre_download", [](test::ScriptedRuntime& rt) { rt.abort_at(2); });
    run("__QPK__pre_download");
    EXPECT_EQ(host.runtime().exchanges, 3);
    EXPECT_EQ(count_prefix(calls(), "AssignLong(parOperationCode_DIAGNOSTIC"), 0u);
    EXPECT_EQ(calls().back(), "AbortMethods()");
}

namespace {

// In modes 0 and 2, linearisation is first set to 241 and written through index 55. Then the 32
// table entries go out with 175/2, and the earlier linearisation is written back. Unlike
// pre_upload, `Lin2index` is set with `AssignInt`. The end writes the backed-up code with 175/4,
// reads index 0, and clears `DownloadActive` without a save.
Seq post_download(int mode, int linearisation) {
    Seq s;
    s << ignore_status_and_codes();
    s.assign_long("StatusCallback_StdLin", 15).assign_long("ProgressCallback_StdLin", 0).save();
    s << status(16) << status(17) << mode_reads(mode);
    if (mode == 0 || mode == 2) {
        s.read_int("parLinearisation");
        s.assign_int("parLinearisation", 241).assign_long("variable_array_index", 55).save().trans(175, 1);
        for (int i = 212; i <= 243; ++i)
            s.assign_int("Lin2index", i).save().trans(175, 2).assign_long("ProgressCallback_StdLin", i - 212).save();
        s.assign_int("parLinearisation", linearisation).assign_long("variable_array_index", 55).save().trans(175, 1);
    }
    s << status(19) << status(20);
    s.assign_long("StatusCallback_StdLin", 18).assign_long("ProgressCallback_StdLin", 0).save();
    s << "LongValue(parOperationCode_BACKUP)";
    s.assign_long("parOperationCode_DIAGNOSTIC", 2000).trans(175, 4);
    s.assign_long("variable_array_index", 0).save().trans(174, 1);
    s.assign_int("DownloadActive", 0);
    return s;
}

}  // namespace

TEST_F(MethodsDeviceState, PostDownloadWritesTheTableOnlyInCustomerUnitModesAndRestoresTheUnlockParameter) {
    for (int mode : {0, 1, 2, 3}) {
        host.created.clear();
        set("parLevelUllageMode", mode);
        set("parLinearisation", 4);
        set("parOperationCode_BACKUP", 2000);
        set("DownloadActive", 1);
        run("__QPK__post_download");
        EXPECT_EQ(calls(), (Calls)post_download(mode, 4)) << mode;
        // Status 18 is reported last, after 19 and 20, whatever the mode.
        EXPECT_EQ(assigned(calls(), "AssignLong", "StatusCallback_StdLin"),
                  (std::vector<std::string>{"15", "16", "17", "19", "20", "18"}));
        // Unlock parameter written back before the final read; nothing saved after DownloadActive.
        const auto& sent = host.runtime().at_exchange;
        // The last exchange is the 174/1 read of index 0, so the second-to-last one is the 175/4
        // write of the restored code.
        EXPECT_EQ(test::value_text(sent.at(sent.size() - 2).at("parOperationCode_DIAGNOSTIC")), "2000");
        EXPECT_EQ(value("DownloadActive"), "0");
        // The 241 used during the table pass must not remain; modes 1 and 3 never touch it.
        EXPECT_EQ(value("parLinearisation"), "4");
    }
}

TEST_F(MethodsDeviceState, PostDownloadAbortedInItsTablePassStaysUnlockedInManualEntry) {
    set("parLevelUllageMode", 2);
    set("parLinearisation", 4);
    set("DownloadActive", 1);
    // In mode 2, exchange 0 is the 175/1 linearisation write and exchanges 1 to 3 are `Lin2index`
    // 212 to 214. The abort at 214 leaves four exchanges, linearisation at 241, and status 17 as
    // the last one reported.
    prepare("__QPK__post_download", [](test::ScriptedRuntime& rt) { rt.abort_at(3); });
    run("__QPK__post_download");
    EXPECT_EQ(calls().back(), "AbortMethods()");
    EXPECT_EQ(host.runtime().exchanges, 4);
    EXPECT_EQ(value("parLinearisation"), "241");
    EXPECT_EQ(value("DownloadActive"), "1");
    EXPECT_EQ(value("StatusCallback_StdLin"), "17");
}

TEST_F(MethodsDeviceState, ResetConfigChangedFlagAsksThenSendsCommand38) {
    const std::string prompt = "Acknowledge(Do you want to reset the 'Config Changed Flag' ?, 0)";
    run("Reset_Config_changed_Flag");
    // The abort check comes right after the acknowledgement and again after the command. `prompts`
    // records only the text shown.
    EXPECT_EQ(calls(), (Calls)(Seq() << "SetPromptValues(0 values)" << prompt << "Aborted()").send(38));
    EXPECT_EQ(host.runtime().prompts, Calls{"Do you want to reset the 'Config Changed Flag' ?"});

    host.created.clear();
    // Abort check 0 is the one after the prompt, so the method stops before command 38 is sent.
    prepare("Reset_Config_changed_Flag", [](test::ScriptedRuntime& rt) { rt.abort_at(0); });
    run("Reset_Config_changed_Flag");
    EXPECT_EQ(calls(), (Calls{"SetPromptValues(0 values)", prompt, "Aborted()", "AbortMethods()"}));
}

TEST_F(MethodsDeviceState, RestartDeviceAsksThenSendsCommand42) {
    // The prompt text contains CR/LF pairs and runs of spaces, and it must be passed on unchanged.
    const std::string text = "Attention !   Device will be restarted !\r\n \r\n \r\n Loss of information possible !";
    run("Restart_Device");
    EXPECT_EQ(calls(), (Calls)(Seq() << "SetPromptValues(0 values)" << "Acknowledge(" + text + ", 0)" << "Aborted()")
                           .send(42));
    EXPECT_EQ(host.runtime().prompts, Calls{text});

    host.created.clear();
    prepare("Restart_Device", [](test::ScriptedRuntime& rt) { rt.abort_at(0); });
    run("Restart_Device");
    // Aborting at the prompt sends no command of either kind.
    EXPECT_EQ(count_prefix(calls(), "SendCommand"), 0u);
}

TEST_F(MethodsDeviceState, ResetCcfMethodShowsOnlyANonzeroResponseCode) {
    // With a zero response code the method ends after the single `SendWithStatus` of command 38
    // with a 3-byte payload.
    const Calls start = {"SetAllResponseCodesHandling(0)", "SetXmtrAllResponseCodesHandling(0)",
                         "SetDeviceStatusHandling(255, 0)", "SetXmtrDeviceStatusHandling(255, 0)",
                         "SendWithStatus(38, size 3)", "Aborted()"};
    run("__QPK__ResetCCFMethod");
    EXPECT_EQ(calls(), start);

    for (std::uint8_t code : {std::uint8_t{5}, std::uint8_t{255}}) {
        host.created.clear();
        // A response code on scripted exchange 0 is shown by `DisplayResponseStatus`, followed by
        // another abort check. Both 5 and 255 count as nonzero.
        prepare("__QPK__ResetCCFMethod", [code](test::ScriptedRuntime& rt) { rt.script[0].response_code = code; });
        run("__QPK__ResetCCFMethod");
        Calls expected = start;
        expected.push_back("DisplayResponseStatus(38, " + std::to_string(code) + ")");
        expected.push_back("Aborted()");
        EXPECT_EQ(calls(), expected);
    }
}

TEST_F(MethodsDeviceState, OfflineUnlockParameterIsCopiedToTheDevicesOne) {
    set("parOperationCodeOffP", 716);
    run("post_edit_parOperationCodeOffP");
    // The copy goes through `AssignVariable`, so the device parameter takes 716 from the offline
    // one and is then saved.
    EXPECT_EQ(calls(), (Calls)(ignore_status() << "AssignVariable(parOperationCode, parOperationCodeOffP)").save());
    EXPECT_EQ(value("parOperationCode"), "716");
}
