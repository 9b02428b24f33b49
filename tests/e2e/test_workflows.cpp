// ddhost get, set, upload and download end to end against the embedded simulated transmitter.
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "device/server_thread.hpp"
#include "support/run_tool.hpp"

namespace {

std::string temp_file(const std::string& name) {
    const auto dir = std::filesystem::path(DD_TEST_BUILD_DIR) / "tmp";
    std::filesystem::create_directories(dir);
    return (dir / ("workflow." + std::to_string(::getpid()) + "." + name)).string();
}

int line_count(const std::string& s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

TEST(WorkflowTool, GetReadsTheDeviceAndPrintsFormattedValues) {
    auto r = test::run_ddhost("get parDistanceUnit tag parEmptyCalibration");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("parDistanceUnit = m\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("tag = LT-101\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("parEmptyCalibration =    15.000 m\n"), std::string::npos) << r.out;
    auto j = test::run_ddhost("get parDistanceUnit parEmptyCalibration --json");
    ASSERT_EQ(j.status, 0) << j.err;
    const auto json = nlohmann::json::parse(j.out);
    EXPECT_EQ(json["parDistanceUnit"]["value"], 45);
    EXPECT_EQ(json["parEmptyCalibration"]["unit"], "m");
}

TEST(WorkflowTool, SetOnlineWritesAndPrintsTheNewValues) {
    auto r = test::run_ddhost("set parOperationCode=716 parDistanceUnit=ft");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("parDistanceUnit = ft"), std::string::npos) << r.out;
    // A warning of the device is shown, not dropped.
    auto warned = test::run_ddhost("set parOperationCode=716 parOutputDamping=5 --fault '175#42=rc:8'");
    EXPECT_EQ(warned.status, 0) << warned.err;
    EXPECT_NE(warned.out.find("parOutputDamping: response code 8 \"Set to nearest possible value\""), std::string::npos)
        << warned.out;
    // The limits are the device's (read first): refused before anything is written.
    auto out_of_range = test::run_ddhost("set parOperationCode=716 parEmptyCalibration=999");
    EXPECT_EQ(out_of_range.status, 2);
    EXPECT_NE(out_of_range.err.find("out of range (0 to 20.0)"), std::string::npos) << out_of_range.err;
    // A write the device refuses stops there and says what was written and what was not.
    auto refused = test::run_ddhost("set parOperationCode=716 parDistanceUnit=ft parOutputDamping=5 --fault 175#25=rc:3");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(line_count(refused.err), 2) << refused.err;
    EXPECT_NE(refused.err.find("Value was too high"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("written: parOperationCode; not written: parDistanceUnit, parOutputDamping"),
              std::string::npos)
        << refused.err;
    EXPECT_NE(refused.out.find("parOperationCode = "), std::string::npos) << refused.out;
}

TEST(WorkflowTool, BadInputIsOneLineWithStatus2) {
    for (const char* args : {"set noSuchVariable=1", "set parDistanceUnit=44", "set parOperationCode=716 parEmptyCalibration=-1",
                             "set tag=lower", "set parOperationCode=716 parDistanceUnit=12", "set parDistanceUnit",
                             "get noSuchVariable"}) {
        auto r = test::run_ddhost(args);
        EXPECT_EQ(r.status, 2) << args << ": " << r.err;
        EXPECT_EQ(line_count(r.err), 1) << args << ": " << r.err;
        EXPECT_TRUE(r.out.empty()) << args << ": " << r.out;
    }
}

TEST(WorkflowTool, OfflineSetConvertsTheDistanceParametersAndUploadRoundTrips) {
    const auto file = temp_file("offline.json");
    auto up = test::run_ddhost("upload -o " + file);
    ASSERT_EQ(up.status, 0) << up.err;
    const auto before = nlohmann::json::parse(test::slurp(file));
    EXPECT_EQ(before["identity"]["device_type"], 60);
    EXPECT_EQ(before["values"]["parDistanceUnit"], 45);

    auto set = test::run_ddhost("set --dataset " + file + " parOperationCode=716 parDistanceUnit=44");
    ASSERT_EQ(set.status, 0) << set.err;
    const auto after = nlohmann::json::parse(test::slurp(file));
    EXPECT_EQ(after["values"]["parDistanceUnit"], 44);
    EXPECT_NEAR(after["values"]["parMergingWindow"].get<double>(),
                before["values"]["parMergingWindow"].get<double>() / 25.4, 1e-3);
    auto get = test::run_ddhost("get --dataset " + file + " parDistanceUnit");
    EXPECT_EQ(get.out, "parDistanceUnit = ft\n");

    auto down = test::run_ddhost("download " + file);
    EXPECT_EQ(down.status, 0) << down.err;
    EXPECT_NE(down.out.find("refused; wire time"), std::string::npos) << down.out;
    std::filesystem::remove(file);
}

// Every command that writes records its writes in the plant store's audit trail (--db): pending
// before the write, completed after the read-back. The device is read back by another run; a store
// that cannot be written keeps the write from being sent.
TEST(WorkflowTool, EveryWritingCommandRecordsItsWritesInTheAuditTrail) {
    const auto state = temp_file("audit-state.json"), db = temp_file("audit.db"), data = temp_file("audit-data.json");
    for (const auto& f : {state, db, db + "-wal", db + "-shm", data}) std::filesystem::remove(f);
    const std::string on = "--device sim:" + state + " --db " + db + " ";
    const auto value_of = [&](const std::string& name) {
        auto r = test::run_ddhost(on + "get " + name + " --json");
        EXPECT_EQ(r.status, 0) << r.err;
        return r.status == 0 ? nlohmann::json::parse(r.out)[name]["value"] : nlohmann::json();
    };
    const auto trail = [&] {
        auto r = test::run_ddhost(on + "audit list --json");
        EXPECT_EQ(r.status, 0) << r.err;
        return r.status == 0 ? nlohmann::json::parse(r.out) : nlohmann::json::array();
    };
    ASSERT_EQ(test::run_ddhost(on + "upload -o " + data).status, 0);
    ASSERT_EQ(test::run_ddhost(on + "set parOperationCode=716").status, 0);

    struct Case {
        const char* action;
        std::string command;
        std::string variable;  // a variable it writes ("" for the table's points)
        const char* written;   // what was written to it
        std::function<bool()> device_holds;
    };
    const Case cases[] = {
        {"set", "set parDistanceUnit=ft", "parDistanceUnit", "44", [&] { return value_of("parDistanceUnit") == 44; }},
        {"table", "lin set 1 1.0 100", "", "", [&] {
             auto r = test::run_ddhost(on + "lin read");
             return r.status == 0 && r.out.find("100") != std::string::npos;
         }},
        {"method", "run Reset_Config_changed_Flag --yes", "command 38 (reset_configuration_change_flag)", "",
         [&] { return (value_of("device_status").get<int>() & 64) == 0; }},
        {"download", "download " + data, "parDistanceUnit", "45", [&] { return value_of("parDistanceUnit") == 45; }},
    };
    std::size_t seen = trail().size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        auto r = test::run_ddhost(on + c.command);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(c.device_holds());
        const auto records = trail();
        ASSERT_GT(records.size(), seen);
        bool found = false;
        for (std::size_t i = seen; i < records.size(); ++i) {
            const auto& p = records[i];
            if (p["action"] != c.action || p["outcome"] != "pending") continue;
            EXPECT_EQ(p["uid"], "005A-5A3C-00A3F1");
            EXPECT_EQ(p["tag"], "LT-101");
            EXPECT_FALSE(p["user"].get<std::string>().empty());
            EXPECT_EQ(p["session"], "");
            if (!c.variable.empty() && p["variable"] != c.variable) continue;
            for (const auto& done : records)
                if (done["refers_to"] == p["seq"]) {
                    EXPECT_EQ(done["variable"], p["variable"]);
                    if (done["outcome"] != "done") continue;
                    if (*c.written) {
                        EXPECT_EQ(p["written"].get<std::string>().rfind(c.written, 0), 0u) << p.dump();
                        EXPECT_EQ(done["read_back"], p["written"]) << done.dump();
                    }
                    found = true;
                }
        }
        EXPECT_TRUE(found) << records.dump(1);
        seen = records.size();
    }
    EXPECT_EQ(test::run_ddhost(on + "audit verify").status, 0);

    // A store that cannot be written (its folder is a file): the write is not sent.
    auto refused = test::run_ddhost("--device sim:" + state + " --db " + data + "/plant.db set parOperationCode=716 parDistanceUnit=ft");
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_NE(refused.err.find("audit record could not be stored"), std::string::npos) << refused.err;
    EXPECT_EQ(value_of("parDistanceUnit"), 45);
    for (const auto& f : {state, db, db + "-wal", db + "-shm", data}) std::filesystem::remove(f);
}

TEST(WorkflowTool, FaultsLeaveTheDataSetFileIntact) {
    const auto file = temp_file("fault.json");
    {
        std::ofstream out(file);
        out << "previous\n";
    }
    // With the default retries a single lost or garbled reply is sent again and the upload completes.
    for (const char* fault : {"174.2@5=silent", "174.1@3=comm", "174.1@4=garbled"}) {
        auto r = test::run_ddhost("upload -o " + file + ".ok --fault '" + std::string(fault) + "'");
        EXPECT_EQ(r.status, 0) << fault << ": " << r.err;
        EXPECT_NE(r.err.find("ddhost: retry: command 174: "), std::string::npos) << fault << ": " << r.err;
        EXPECT_NE(r.out.find("; 1 retry\n"), std::string::npos) << fault << ": " << r.out;
    }
    std::filesystem::remove(file + ".ok");
    // Two faults in a row with one retry fail naming the transaction.
    auto twice = test::run_ddhost("upload -o " + file + " --retries 1 --fault '174.2@5+1=silent'");
    EXPECT_EQ(twice.status, 1) << twice.err;
    EXPECT_NE(twice.err.find("aborted (command 174: "), std::string::npos) << twice.err;
    for (const char* fault : {"174.2@5=silent", "174.1@3=comm", "174=rc:6"}) {
        auto r = test::run_ddhost("upload -o " + file + " --retries 0 --fault '" + std::string(fault) + "'");
        EXPECT_EQ(r.status, 1) << fault << ": " << r.err;
        EXPECT_EQ(line_count(r.err), 1) << fault << ": " << r.err;
        EXPECT_EQ(test::slurp(file), "previous\n") << fault;
    }
    // An offline set that fails its checks leaves the data set as it was.
    auto up = test::run_ddhost("upload -o " + file);
    ASSERT_EQ(up.status, 0);
    const auto saved = test::slurp(file);
    auto bad = test::run_ddhost("set --dataset " + file + " parOperationCode=716 tag=lower");
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(test::slurp(file), saved);
    std::filesystem::remove(file);
}

TEST(WorkflowTool, WatchSamplesTheTrendOnTheVirtualClock) {
    auto r = test::run_ddhost("watch --count 3 --interval 3600 --csv");
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream in(r.out);
    std::string header, first, second, third;
    std::getline(in, header);
    std::getline(in, first);
    std::getline(in, second);
    std::getline(in, third);
    EXPECT_EQ(header.rfind("time,parMeasuredValue,parMeasuredDistance,parMeasuredLevel,", 0), 0u) << header;
    EXPECT_EQ(first.rfind("0,", 0), 0u) << first;
    EXPECT_EQ(third.rfind("7200,", 0), 0u) << third;
    EXPECT_NE(first.substr(first.find(',')), second.substr(second.find(',')));  // the level moved
    // The PV and the loop current come in one reply, command 3's: a fault there is the trend's.
    const auto pv = test::run_ddhost("watch --count 1 --fault '3=comm'");
    EXPECT_NE(pv.status, 0) << pv.out;
    EXPECT_NE(pv.err.find("read_dynamic_variables_and_pv_current"), std::string::npos) << pv.err;
    for (const char* bad : {"watch --interval 0", "watch --count -1", "watch --count ''"})
        EXPECT_EQ(test::run_ddhost(bad).status, 2) << bad;
    // Without end the trend follows real time, also against the simulated transmitter: stopped once
    // two samples are out, it has written about one line per interval of the time it ran (a virtual
    // clock would have written thousands), however slow the machine.
    const auto out = temp_file("endless.csv");
    {
        std::ofstream script(out + ".sh");
        // (the file exists before the loop looks at it: the background job may open it later)
        script << "start=$(date +%s%N)\n"
               << ": >'" << out << "'\n"
               << "'" << DD_TEST_DDHOST << "' --component '" << DD_TEST_COMPONENT
               << "' watch --count 0 --interval 0.25 --csv >'" << out << "' 2>&1 &\n"
               << "pid=$!; i=0\n"
               << "while [ $(wc -l <'" << out << "') -lt 3 ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n"
               << "kill $pid; wait $pid\n"
               << "echo $((($(date +%s%N) - start) / 1000000)) >'" << out << ".ms'\n";
    }
    ASSERT_EQ(std::system(("bash '" + out + ".sh'").c_str()) == -1, false);
    const auto endless = test::slurp(out);
    const long ran_ms = std::stol(test::slurp(out + ".ms"));
    EXPECT_GE(line_count(endless), 3) << endless;
    EXPECT_LE(line_count(endless), 4 + ran_ms / 250) << endless;
    std::filesystem::remove(out);
    std::filesystem::remove(out + ".ms");
    std::filesystem::remove(out + ".sh");
}

// Against a device whose answers are slower than the interval, each sample is stamped with the time
// it was taken, not its place in the schedule: a sample cannot come before the reads of the one
// before it (200 ms at least) have ended.
TEST(WorkflowTool, WatchStampsTheTimeASampleWasTaken) {
    device_test::ServerThread server;
    {
        std::lock_guard guard(server.lock);
        server.device.faults().add(device::parse_fault("*=delay:200"));
    }
    auto r = test::run_ddhost("watch --count 2 --interval 0.05 --csv --device hartip://127.0.0.1:" +
                              std::to_string(server.endpoint().port));
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream in(r.out);
    std::string header, first, second;
    std::getline(in, header);
    std::getline(in, first);
    std::getline(in, second);
    EXPECT_EQ(first.rfind("0,", 0), 0u) << first;
    EXPECT_GE(std::stod(second.substr(0, second.find(','))), 0.2) << second;
    std::lock_guard guard(server.lock);
    server.device.faults().clear();
}

TEST(WorkflowTool, LinExportSetAndImportOnADataSet) {
    const auto file = temp_file("lin.json"), csv = temp_file("lin.csv");
    ASSERT_EQ(test::run_ddhost("upload -o " + file).status, 0);
    // On an empty table a point beyond points still (0, 0) would make a table whose levels do not
    // rise (the device could not use it, lin import would refuse its export): refused.
    {
        const auto before = test::slurp(file);
        auto r = test::run_ddhost("lin set 2 3.5 40 --dataset " + file);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("row 2: level 0.0 does not rise above 0.0"), std::string::npos) << r.err;
        EXPECT_EQ(test::slurp(file), before);
    }
    std::ofstream(csv) << "level,volume\n0,0\n1,10\n2,20\n3,30\n";
    ASSERT_EQ(test::run_ddhost("lin import " + csv + " --dataset " + file).status, 0);
    auto set = test::run_ddhost("lin set 3 3.5 42 --dataset " + file);
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(nlohmann::json::parse(test::slurp(file))["values"]["LE_InputVolume_1_3"], 42.0);
    // The point's number as a user may write it.
    for (const char* k : {"01", "+1"}) {
        auto r = test::run_ddhost(std::string("lin set ") + k + " 1.5 15 --dataset " + file);
        ASSERT_EQ(r.status, 0) << k << ": " << r.err;
        EXPECT_EQ(nlohmann::json::parse(test::slurp(file))["values"]["LE_InputVolume_1_1"], 15.0) << k;
    }
    // A point that breaks the rising order is refused as an import of that table is.
    for (const char* bad_set : {"lin set 32 1 1", "lin set 2 1e39 1", "lin set 2 4 20", "lin set 5 1 1", "lin set 1 0 0"})
        EXPECT_EQ(test::run_ddhost(std::string(bad_set) + " --dataset " + file).status, 2) << bad_set;
    ASSERT_EQ(test::run_ddhost("lin export " + csv + " --dataset " + file).status, 0);
    EXPECT_EQ(test::slurp(csv), "level [m],volume [%]\n0.0,0.0\n1.5,15.0\n2.0,20.0\n3.5,42.0\n");
    // What lin set made, lin import takes back.
    EXPECT_EQ(test::run_ddhost("lin import " + csv + " --dataset " + file).status, 0);
    {
        std::ofstream out(csv);
        out << "level,volume\n0,0\n2,10\n1,20\n";
    }
    const auto before = test::slurp(file);
    auto bad = test::run_ddhost("lin import " + csv + " --dataset " + file);
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("row 3"), std::string::npos) << bad.err;
    EXPECT_EQ(test::slurp(file), before);
    std::filesystem::remove(file);
    std::filesystem::remove(csv);
}

// What lin export writes, lin import reads back; a shorter table clears the points after it.
TEST(WorkflowTool, LinExportAndImportRoundTrip) {
    const auto file = temp_file("round.json"), csv = temp_file("round.csv"), again = temp_file("again.csv");
    ASSERT_EQ(test::run_ddhost("upload -o " + file).status, 0);
    std::ofstream(csv) << "level,volume\n0.5,0\n1.5,10\n2.5,30\n";
    ASSERT_EQ(test::run_ddhost("lin import " + csv + " --dataset " + file).status, 0);
    ASSERT_EQ(test::run_ddhost("lin export " + again + " --dataset " + file).status, 0);
    EXPECT_EQ(test::slurp(again), "level [m],volume [%]\n0.5,0.0\n1.5,10.0\n2.5,30.0\n");
    auto back = test::run_ddhost("lin import " + again + " --dataset " + file);
    EXPECT_EQ(back.status, 0) << back.err;
    std::ofstream(csv) << "level,volume\n1,1\n";
    ASSERT_EQ(test::run_ddhost("lin import " + csv + " --dataset " + file).status, 0);
    const auto values = nlohmann::json::parse(test::slurp(file))["values"];
    EXPECT_EQ(values["LEInputLevelManual_1_0"], 1.0);
    EXPECT_EQ(values["LEInputLevelManual_1_1"], 0.0);
    EXPECT_EQ(values["LE_InputVolume_1_2"], 0.0);
    std::ofstream(csv) << "level,volume\n";
    EXPECT_EQ(test::run_ddhost("lin import " + csv + " --dataset " + file).status, 2);

    // The units of the header are the table's, or the file is refused naming both; semicolons with
    // decimal commas are read as well.
    const auto before = test::slurp(file);
    const std::pair<std::string, std::string> refused[] = {
        {"level [ft],volume [%]\n0,0\n1,10\n", "the file's levels are in ft, the table's in m"},
        {"level [m];volume [usgal]\n0;0\n1,5;10\n", "the file's volumes are in usgal, the table's in %"},
        {"0.5;5\n1,10\n", "row 2 (line 2) is no pair of numbers 'level;volume'"},
    };
    for (const auto& [text, why] : refused) {
        std::ofstream(csv) << text;
        const auto r = test::run_ddhost("lin import " + csv + " --dataset " + file);
        EXPECT_EQ(r.status, 2) << text;
        EXPECT_NE(r.err.find(why), std::string::npos) << text << ": " << r.err;
        EXPECT_EQ(test::slurp(file), before) << text;
    }
    std::ofstream(csv) << "level [m];volume [%]\n0,5;0\n1,25;12,5\n";
    ASSERT_EQ(test::run_ddhost("lin import " + csv + " --dataset " + file).status, 0);
    const auto table = nlohmann::json::parse(test::slurp(file))["values"];
    EXPECT_EQ(table["LEInputLevelManual_1_1"], 1.25);
    EXPECT_EQ(table["LE_InputVolume_1_1"], 12.5);
    for (const auto& f : {file, csv, again}) std::filesystem::remove(f);
}

// Commands on a data set refuse one of another device type or revision; get says what it lacks.
TEST(WorkflowTool, DataSetsOfAnotherDeviceAreRefusedAndMissingValuesSaid) {
    const auto file = temp_file("other.json");
    ASSERT_EQ(test::run_ddhost("upload -o " + file).status, 0);
    auto j = nlohmann::ordered_json::parse(test::slurp(file));
    j["values"].erase("parOutputDamping");
    std::ofstream(file) << j.dump(1);
    auto get = test::run_ddhost("get parOutputDamping parDistanceUnit --dataset " + file);
    ASSERT_EQ(get.status, 0) << get.err;
    EXPECT_NE(get.out.find("parOutputDamping = (unknown: not in the data set)"), std::string::npos) << get.out;
    j["identity"]["device_revision"] = 3;
    std::ofstream(file) << j.dump(1);
    for (const std::string cmd : {"get parDistanceUnit", "set parOutputDamping=5", "menu", "lin show"}) {
        auto r = test::run_ddhost(cmd + " --dataset " + file);
        EXPECT_EQ(r.status, 2) << cmd;
        EXPECT_NE(r.err.find("the data set is of another device"), std::string::npos) << cmd << ": " << r.err;
    }
    std::filesystem::remove(file);
}

// A single lost or garbled reply in a download, a table transfer or a trend is sent again and the
// work completes.
TEST(WorkflowTool, SingleFaultsAreRetriedEverywhere) {
    const auto state = temp_file("retry.state.json"), file = temp_file("retry.json");
    const auto sim = " --device sim:" + state;
    ASSERT_EQ(test::run_ddhost("set parOperationCode=716" + sim).status, 0);
    ASSERT_EQ(test::run_ddhost("upload -o " + file + sim).status, 0);
    ASSERT_EQ(test::run_ddhost("set parDistanceUnit=ft" + sim).status, 0);
    const char* const cases[] = {
        "download FILE --fault 175#25@1=garbled",
        "lin read --fault 174.2@5=silent",
        "lin write --dataset FILE --fault 175.2@7=comm",
        "watch --count 3 --fault '*@5=silent'",
    };
    for (std::string args : cases) {
        if (const auto at = args.find("FILE"); at != std::string::npos) args.replace(at, 4, file);
        const auto r = test::run_ddhost(args + sim);
        EXPECT_EQ(r.status, 0) << args << ": " << r.err;
        EXPECT_NE(r.err.find("ddhost: retry: command "), std::string::npos) << args << ": " << r.err;
    }
    for (const auto& f : {state, file}) std::filesystem::remove(f);
}

// On a terminal the progress bar fits its line, and an error after it starts on its own line.
TEST(WorkflowTool, AnErrorAfterTheProgressBarStartsOnItsOwnLine) {
    if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "no script(1) for a terminal";
    const auto file = temp_file("bar.json"), out = temp_file("bar.out");
    ASSERT_EQ(test::run_ddhost("upload -o " + file).status, 0);
    auto j = nlohmann::ordered_json::parse(test::slurp(file));
    j["values"]["parOutputDamping"] = 9.0;
    std::ofstream(file) << j.dump(1);
    const std::string tool = std::string(DD_TEST_DDHOST) + " --component " + DD_TEST_COMPONENT + " download " + file +
                             " --retries 0 --fault 175#42@1=silent";
    const std::string cmd = "COLUMNS=60 script -qec '" + tool + "' /dev/null >" + out + " 2>&1";
    EXPECT_NE(std::system(cmd.c_str()), 0);
    const auto text = test::slurp(out);
    const auto at = text.find("ddhost: download stopped at parOutputDamping");
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_TRUE(at > 0 && text[at - 1] == '\n') << text;
    EXPECT_NE(text.find("[#"), std::string::npos) << text;  // the bar was drawn
    for (const auto& f : {file, out}) std::filesystem::remove(f);
}

// Ctrl-C during a download (once it has unlocked the device and reads what it compares): the
// transaction under way ends, the device is put back, the tool says so and exits with 130.
TEST(WorkflowTool, InterruptedDownloadPutsTheDeviceBack) {
    device_test::ServerThread server;
    const auto url = " --device hartip://127.0.0.1:" + std::to_string(server.endpoint().port);
    const auto file = temp_file("interrupt.json"), out = temp_file("interrupt.out"), err = temp_file("interrupt.err");
    ASSERT_EQ(test::run_ddhost("upload -o " + file + url).status, 0);
    {
        std::lock_guard guard(server.lock);
        server.device.set_number(device::par::kDistanceUnit, 44);
        server.device.faults().add(device::parse_fault("*=delay:25"));  // every answer takes 25 ms
    }
    const std::string cmd = std::string(DD_TEST_DDHOST) + " --component '" + DD_TEST_COMPONENT + "' download " + file +
                            url + " >" + out + " 2>" + err +
                            " & pid=$!; i=0; while ! grep -q \"values to compare\" " + out +
                            " && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done; kill -INT $pid; wait $pid; echo $? >" +
                            out + ".status";
    ASSERT_EQ(std::system(("bash -c '" + cmd + "'").c_str()), 0);
    EXPECT_EQ(test::slurp(out + ".status"), "130\n") << test::slurp(err);
    const auto text = test::slurp(err);
    EXPECT_NE(text.find("download interrupted"), std::string::npos) << text;
    // Said at once, before the stop itself.
    EXPECT_LT(text.find("ddhost: stopping after the transaction under way"), text.find("download interrupted")) << text;
    // Where it stopped depends on the machine's speed: either way the device is left locked.
    EXPECT_TRUE(text.find("put the unlock parameter back") != std::string::npos ||
                text.find("the device is as it was") != std::string::npos)
        << text;
    {
        std::lock_guard guard(server.lock);
        EXPECT_TRUE(server.device.locked());
        server.device.faults().clear();
    }
    for (const auto& f : {file, out, err, out + ".status"}) std::filesystem::remove(f);
}

// The tool against a HART-IP server on loopback: an upload, a changed device, a download that a
// dead link stops (one line, the device said to be left unlocked), then one that goes through. The
// second download finds the device unlocked, says so, and leaves it locked as the data set has it.
TEST(WorkflowTool, UploadAndDownloadOverHartIp) {
    device_test::ServerThread server;
    const auto url = " --device hartip://127.0.0.1:" + std::to_string(server.endpoint().port);
    const auto file = temp_file("hartip.json");
    auto up = test::run_ddhost("upload -o " + file + url);
    ASSERT_EQ(up.status, 0) << up.err;
    {
        std::lock_guard guard(server.lock);
        server.device.set_number(25, 44);  // the distance unit
        // The third write through the parameter channel (after the unlock and the distance unit: the
        // post-download hook's lock) and every request after it go unanswered.
        server.device.faults().add(device::parse_fault("175@3*=silent"));
    }
    auto broken = test::run_ddhost("download --retries 0 " + file + url);
    EXPECT_EQ(broken.status, 1) << broken.err;
    EXPECT_EQ(line_count(broken.err), 1) << broken.err;
    EXPECT_NE(broken.err.find("may be left unlocked"), std::string::npos) << broken.err;
    {
        std::lock_guard guard(server.lock);
        server.device.faults().clear();
    }
    auto down = test::run_ddhost("download " + file + url);
    EXPECT_EQ(down.status, 0) << down.err;
    EXPECT_NE((down.out + down.err).find("the device was unlocked before the download"), std::string::npos)
        << down.out << down.err;
    {
        std::lock_guard guard(server.lock);
        EXPECT_EQ(server.device.distance_unit(), 45);
        EXPECT_TRUE(server.device.locked());
        server.device.set_number(0, 716);
    }
    auto lock = test::run_ddhost("set parOperationCode=0" + url);
    EXPECT_EQ(lock.status, 0) << lock.err;
    std::lock_guard guard(server.lock);
    EXPECT_TRUE(server.device.locked());
    std::filesystem::remove(file);
}

}  // namespace
