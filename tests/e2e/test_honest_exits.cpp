// ddhost reports what it could not do: output that cannot be written, an output path checked before
// any transaction, and two tools on one simulated transmitter taking turns instead of losing a write.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ddk/atomic_file.hpp>

#include "hart/codec.hpp"
#include "support/run_tool.hpp"

namespace {

std::string scratch(const std::string& name) {
    const auto dir = std::filesystem::path(DD_TEST_BUILD_DIR) / "tmp" / ("honest." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return (dir / name).string();
}

int lines(const std::string& s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

// Runs ddhost with its standard output going to `out`; returns the exit status and standard error.
std::pair<int, std::string> run_into(const std::string& args, const std::string& out) {
    const auto err = scratch("err.txt");
    const std::string cmd = std::string(DD_TEST_DDHOST) + " --component '" + DD_TEST_COMPONENT + "' " + args + " >" + out +
                            " 2>" + err;
    const int status = std::system(cmd.c_str());
    return {WEXITSTATUS(status), test::slurp(err)};
}

TEST(HonestExits, OutputThatCannotBeWrittenIsAFailure) {
    const auto state = "--device sim:" + scratch("full.state.json") + " ";
    const std::pair<const char*, const char*> cases[] = {
        {"dump", "/dev/full"},
        {"get parDistanceUnit", "/dev/full"},
        {"watch --count 2 --csv", "/dev/full"},
        {"upload -o /dev/full", "/dev/null"},
        {"run Reset_Config_changed_Flag --yes --trace /dev/full", "/dev/null"},
    };
    for (const auto& [args, out] : cases) {
        const auto [status, err] = run_into(state + args, out);
        EXPECT_NE(status, 0) << args;
        EXPECT_EQ(lines(err), 1) << args << ": " << err;
    }
    ASSERT_TRUE(std::filesystem::exists("/dev/full"));
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/full"));  // never replaced by a file
}

// Work done whose report or file cannot be written has a status of its own (3), not the device's
// failure (1) nor bad input (2); the device holds what was done, as a later read shows.
TEST(HonestExits, DoneButTheOutputCannotBeWrittenIsStatusThree) {
    const auto state = scratch("three.state.json"), file = scratch("three.json");
    const auto sim = " --device sim:" + state;
    ASSERT_EQ(test::run_ddhost("set parOperationCode=716" + sim).status, 0);
    ASSERT_EQ(test::run_ddhost("upload -o " + file + sim).status, 0);
    ASSERT_EQ(test::run_ddhost("set --dataset " + file + " parOutputDamping=7.5").status, 0);
    const struct {
        std::string args, out, read, expected;
    } cases[] = {
        {"download " + file, "/dev/full", "get parOutputDamping", "7.5 s"},
        {"set parOutputDamping=12.5", "/dev/full", "get parOutputDamping", "12.5 s"},
        {"upload -o /dev/full", "/dev/null", "", ""},
        {"dump --json", "/dev/full", "", ""},
    };
    for (const auto& c : cases) {
        const auto [status, err] = run_into(c.args + sim, c.out);
        EXPECT_EQ(status, 3) << c.args << ": " << err;
        EXPECT_EQ(lines(err), 1) << c.args << ": " << err;
        EXPECT_NE(err.find("cannot write"), std::string::npos) << c.args << ": " << err;
        if (c.read.empty()) continue;
        const auto after = test::run_ddhost(c.read + sim);
        EXPECT_NE(after.out.find(c.expected), std::string::npos) << c.args << ": " << after.out;
    }
    const auto upload = run_into("upload -o /dev/full" + sim, "/dev/null");
    EXPECT_NE(upload.second.find("cannot write the data set '/dev/full': No space left on device (the device was read, "
                                 "nothing was changed)"), std::string::npos) << upload.second;
    // A failed download keeps its own status when its report cannot be written either.
    EXPECT_EQ(run_into("download " + file + " --fault 175@1=silent --retries 0" + sim, "/dev/full").first, 1);
}

// Lines reach a pipe as they are printed, not when the program ends: the upload's progress
// (standard output) comes before a retry note printed later (standard error) in one stream.
TEST(HonestExits, LinesReachAPipeAsTheyArePrinted) {
    const auto state = scratch("pipe.state.json"), file = scratch("pipe.json"), merged = scratch("pipe.txt");
    const std::string cmd = std::string(DD_TEST_DDHOST) + " --component '" + DD_TEST_COMPONENT + "' --device sim:" +
                            state + " upload -o " + file + " --fault '*@120=silent' 2>&1 | cat >" + merged;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const auto text = test::slurp(merged);
    const auto progress = text.find("1/"), retry = text.find("ddhost: retry:");
    ASSERT_NE(retry, std::string::npos) << text;
    EXPECT_LT(progress, retry) << text;
}

// Files are replaced atomically without changing what the name is: a link stays a link (its target
// is written), the permissions stay, a temporary file is never opened through a link, and the
// temporary files of killed writers are cleaned up on the next write.
TEST(DataFiles, ReplacedThroughLinksKeepingTheirModeAndCleaningStaleTemporaries) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(scratch("files")) ;
    fs::remove_all(dir);
    fs::create_directories(dir / "real");
    const auto state = " --device sim:" + (dir / "state.json").string();

    // upload -o LINK: the link stays, its target gets the data set and keeps its mode.
    const auto target = dir / "real" / "tank.json", link = dir / "link.json";
    std::ofstream(target) << "old\n";
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
    fs::create_symlink("real/tank.json", link);
    auto r = test::run_ddhost("upload -o " + link.string() + state);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(nlohmann::json::parse(test::slurp(target.string()))["values"].is_object());
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // set --dataset on a 0600 file keeps 0600; the temporary file of a dead writer of that file goes,
    // one of a living process and one of another file stay.
    pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ::waitpid(dead, nullptr, 0);
    const auto stale = dir / "real" / (".tank.json.tmp." + std::to_string(dead));
    const auto living = dir / "real" / (".tank.json.tmp." + std::to_string(::getpid()));
    const auto other = dir / "real" / (".other.json.tmp." + std::to_string(dead));
    for (const auto& f : {stale, living, other}) std::ofstream(f) << "partial";
    r = test::run_ddhost("set --dataset " + target.string() + " parOutputDamping=4");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(living));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_DOUBLE_EQ(nlohmann::json::parse(test::slurp(target.string()))["values"]["parOutputDamping"].get<double>(), 4);

    // A link waiting where this process puts its temporary file is not written through: the file
    // it points at stays, and the target is a regular file afterwards.
    const auto victim = dir / "victim.txt", file = dir / "plain.json";
    std::ofstream(victim) << "keep me\n";
    fs::create_symlink(victim, dir / (".plain.json.tmp." + std::to_string(::getpid())));
    ddk::replace_file(file.string(), "new\n");
    EXPECT_EQ(test::slurp(victim.string()), "keep me\n");
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_EQ(test::slurp(file.string()), "new\n");
    // A new file gets the mode the file-creation mask allows.
    const auto fresh = dir / "fresh.json";
    const mode_t mask = ::umask(027);
    ddk::replace_file(fresh.string(), "x");
    ::umask(mask);
    EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    fs::remove_all(dir);
}

// "-o -" is standard output, as is another name of it: the data set alone goes there, progress and
// the summary to standard error, and no file named "-" is made.
TEST(DataFiles, UploadToStandardOutputCarriesOnlyTheDataSet) {
    const auto state = " --device sim:" + scratch("stdout.state.json");
    for (const std::string& out : {std::string("-"), std::string("/dev/stdout")}) {
        const auto r = test::run_ddhost("upload -o " + out + state);
        ASSERT_EQ(r.status, 0) << out << ": " << r.err;
        const auto data = nlohmann::json::parse(r.out, nullptr, false);
        ASSERT_FALSE(data.is_discarded()) << out << ": " << r.out;
        EXPECT_TRUE(data["values"].is_object());
        EXPECT_NE(r.err.find("uploaded "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("1/"), std::string::npos) << r.err;  // the progress
    }
    EXPECT_NE(test::run_ddhost("upload -o -" + state).err.find("values to standard output"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists("-"));
    // A pipe named through its link is written in place, not replaced.
    const auto file = scratch("stdout.json"), piped = scratch("piped.csv");
    ASSERT_EQ(test::run_ddhost("upload -o " + file + state).status, 0);
    const std::string cmd = std::string(DD_TEST_DDHOST) + " --component '" + DD_TEST_COMPONENT + "' lin export /dev/stdout --dataset " +
                            file + " | cat >" + piped;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(test::slurp(piped).rfind("level [m],volume [%]\n", 0), 0u) << test::slurp(piped);
    EXPECT_TRUE(std::filesystem::is_symlink("/dev/stdout"));
}

TEST(HonestExits, AnOutputPathIsCheckedBeforeTheFirstTransaction) {
    const auto state = scratch("path.state.json");
    for (const std::string& out : {std::string("/nonexistent/folder/tank.json"), std::filesystem::path(state).parent_path().string()}) {
        const auto r = test::run_ddhost("--device sim:" + state + " upload -o " + out);
        EXPECT_EQ(r.status, 2) << out << ": " << r.err;
        EXPECT_EQ(lines(r.err), 1) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;  // no progress: nothing was sent
    }
}

// Bad input is one plain line naming what is wrong, with status 2.
TEST(Messages, BadInputIsNamedInPlainWords) {
    const auto big = scratch("big.json");
    {
        std::ofstream out(big);
        out << R"({"identity":{"manufacturer":90,"device_type":60,"device_revision":4},"values":{)";
        for (int i = 0; i < 400000; ++i) out << "\"x" << i << "\":" << i << ",";
        out << R"("parDistanceUnit":45}})";
    }
    // A list where the values by name belong.
    const auto listed = scratch("listed.json"), empty_list = scratch("empty_list.json");
    std::ofstream(listed) << R"({"identity":{"manufacturer":90,"device_type":60,"device_revision":4},"values":[1,2,"x"]})";
    std::ofstream(empty_list) << R"({"identity":{"manufacturer":90,"device_type":60,"device_revision":4},"values":[]})";
    const std::pair<std::string, std::string> cases[] = {
        {"get tag --dataset " + listed, "is malformed: \"values\" is a list, not an object of names and values"},
        {"download " + empty_list, "is malformed: \"values\" is a list, not an object of names and values"},
        {"nosuch", "unknown command 'nosuch'"},
        {"menu --depth 0", "--depth: Value 0 not in range 1 to 1000"},
        {"get tag --dataset ''", "--dataset: an empty file name"},
        {"download /", "cannot read the data set '/': it is a folder"},
        {"download " + scratch("missing.json"), "no such file"},
        {"set parOperationCode=716 parDistanceUnit=furlong", "is not one of the entries (45 m, 44 ft, 49 mm, 47 inch)"},
        {"get tag --dataset " + big, "more than a data set of this device can hold"},
        {"run Reset_Config_changed_Flag --fault 174.3=silent", "transaction 3 never reaches the device"},
        // Non-ASCII shows as itself (a whole UTF-8 character), not as a broken byte.
        {"set 'tag=T\xC3\xA9'", "tag: 'T\xC3\xA9' has the character '\xC3\xA9', outside the packed-ASCII set"},
    };
    for (const auto& [args, text] : cases) {
        const auto r = test::run_ddhost(args);
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_NE(r.err.find(text), std::string::npos) << args << ": " << r.err;
        EXPECT_EQ(r.err.find("exception"), std::string::npos) << args << ": " << r.err;
    }
}

// The command is the first word that is neither an option nor the value of an option before it:
// each option above the commands that takes a value takes the next word, a flag none.
TEST(Messages, AnUnknownCommandIsTheWordAfterTheOptions) {
    for (const std::string options :
         {"--component libnone.so", "--device sim", "--device=sim", "--address 3", "--retries 1", "--tag LT",
          "--baud 1200", "--preambles 5", "--rts on", "--echo off", "--master primary", "--line-trace",
          "--device sim --line-trace --retries 0"}) {
        const auto r = test::run_ddhost(options + " nosuch");
        EXPECT_EQ(r.status, 2) << options;
        EXPECT_EQ(r.err, "ddhost: unknown command 'nosuch' (ddhost --help lists the commands)\n") << options;
    }
}

// A cut-off component file or a fifo named as the component: one line, status 2, no crash or wait.
TEST(Messages, ADamagedComponentIsRefused) {
    std::string whole = test::slurp(DD_TEST_COMPONENT);
    const auto cut = scratch("cut.so");
    std::ofstream(cut, std::ios::binary).write(whole.data(), 100000);
    const auto fifo = scratch("fifo.so");
    std::filesystem::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const auto& component : {cut, fifo}) {
        const auto r = test::run_ddhost("info", component);
        EXPECT_EQ(r.status, 2) << component << ": " << r.err;
        EXPECT_EQ(r.err.rfind("ddhost: " + component + ": cannot load: ", 0), 0u) << r.err;
        EXPECT_EQ(lines(r.err), 1) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}

// Names a data set has that the component does not are said and skipped, quickly.
TEST(Messages, UnknownNamesOfADataSetAreSkipped) {
    const auto file = scratch("unknown.json");
    {
        std::ofstream out(file);
        out << R"({"identity":{"manufacturer":90,"device_type":60,"device_revision":4},"values":{)";
        for (int i = 0; i < 100000; ++i) out << "\"x" << i << "\":" << i << ",";
        out << R"("parDistanceUnit":44,"parOperationCode":0,"parOperationMode_DIAGNOSTIC":0,"parOperationMode":0}})";
    }
    const auto r = test::run_ddhost("get parDistanceUnit --dataset " + file);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("names 100000 variables this component does not have, skipped: x0, x1"), std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("parDistanceUnit = ft"), std::string::npos) << r.out;
}

// A response code is shown with its text: the command's own, else the meaning every command gives
// it, else said to be unlisted.
TEST(Messages, ResponseCodesShowTheirText) {
    const std::pair<std::string, std::string> cases[] = {
        {"set parOperationCode=716 --fault 175@1=rc:7", "response code 7 \"In write protect mode\""},
        {"set parOperationCode=716 --fault 175@1=rc:6", "response code 6 \"Device-specific command error\""},
        {"set parOperationCode=716 --fault 175@1=rc:99", "response code 99 (not listed for this command)"},
        {"run Reset_Config_changed_Flag --yes --fault 38@1=rc:16", "command 38: response code 16 \"Access restricted\""},
    };
    for (const auto& [args, text] : cases) {
        const auto r = test::run_ddhost(args);
        EXPECT_NE(r.status, 0) << args;
        EXPECT_NE((r.out + r.err).find(text), std::string::npos) << args << ": " << r.out << r.err;
    }
}

// A table point the pre-upload hook could not read (its method goes on past response codes) is
// left out of the data set, by name, not written with a value nobody read.
TEST(Messages, AnUploadSaysWhatItCouldNotRead) {
    const auto file = scratch("partial.json");
    const auto r = test::run_ddhost("upload -o " + file + " --fault 174@3=rc:6");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE((r.out + r.err).find("2 values not read from the device, left out of the data set: "
                                   "LEInputLevelManual_1_0, LE_InputVolume_1_0"),
              std::string::npos)
        << r.out << r.err;
    EXPECT_EQ(test::slurp(file).find("LEInputLevelManual_1_0"), std::string::npos);
}

// A command by number to whatever answers, also one this description lacks.
TEST(RawFrames, AnyCommandByNumberWithTheUniversalRepliesDecoded) {
    auto r = test::run_ddhost("frame 20 --send --raw");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("identity: manufacturer 0x5A, device type 0x3C"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("response code: 64 (command not implemented)"), std::string::npos) << r.out;
    r = test::run_ddhost("frame 13 --send --raw");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("tag: LT-101\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("descriptor: RADAR LEVEL\n"), std::string::npos) << r.out;
    for (const char* bad : {"frame 20 --raw", "frame read_pv --send --raw", "frame 300 --send --raw",
                            "frame 1 --send --raw --data XY"})
        EXPECT_EQ(test::run_ddhost(bad).status, 2) << bad;
}

// A raw command the host does not know to read only is recorded in the audit trail before it is
// sent, like every write: by its number and data, the values before and after not read. Without its
// record it is not sent; a command known to read only needs no store.
TEST(RawFrames, AWriteIsRecordedBeforeItIsSentAndWithoutItsRecordNotSent) {
    const auto state = scratch("raw-audit.state.json"), db = scratch("raw-audit.db");
    for (const auto& f : {state, db, db + "-wal", db + "-shm"}) std::filesystem::remove(f);
    const auto device = "--device sim:" + state + " ";
    const auto with_store = device + "--db '" + db + "' ";
    const auto no_store = device + "--db '" + std::filesystem::path(db).parent_path().string() + "' ";  // a folder
    const auto message = [&] {  // the device's message as a raw read gives it
        const auto r = test::run_ddhost(no_store + "frame 12 --send --raw");
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        const auto at = r.out.find("message: ");
        return at == std::string::npos ? std::string("(none)") : r.out.substr(at + 9, r.out.find('\n', at) - at - 9);
    };
    const auto trail = [&] {
        const auto r = test::run_ddhost("--db '" + db + "' audit list --json");
        EXPECT_EQ(r.status, 0) << r.err;
        return nlohmann::json::parse(r.status == 0 ? r.out : "[]");
    };
    const auto written = hart::pack_ascii("RAW AUDIT", 32);
    const auto write = "frame 17 --send --raw --data " + hart::hex_digits(written);
    const auto before = message();
    ASSERT_NE(before, "RAW AUDIT");

    // The device, locked, refuses it: recorded as refused, the device as it was.
    auto r = test::run_ddhost(with_store + write);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("audit record 1: a raw command, recorded by its number and data; its values before and after "
                         "are not read"),
              std::string::npos)
        << r.out;
    auto list = trail();
    ASSERT_EQ(list.size(), 2u) << list.dump(1);
    EXPECT_EQ(list[0]["action"], "frame");
    EXPECT_EQ(list[0]["variable"], "command 17, data " + hart::hex(written));
    EXPECT_EQ(list[0]["outcome"], "pending");
    EXPECT_EQ(list[0]["before"], "");
    EXPECT_EQ(list[0]["written"], "");
    EXPECT_EQ(list[0]["uid"].get<std::string>().size(), 16u);
    EXPECT_EQ(list[1]["outcome"], "refused");
    EXPECT_EQ(list[1]["refers_to"], 1);
    EXPECT_EQ(message(), before);

    // Unlocked (recorded elsewhere), it takes it: answered, and the device holds it.
    r = test::run_ddhost(device + "--db '" + scratch("raw-audit-unlock.db") + "' set parOperationCode=716");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    r = test::run_ddhost(with_store + write);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("audit record 3: a raw command"), std::string::npos) << r.out;
    EXPECT_EQ(message(), "RAW AUDIT");
    list = trail();
    ASSERT_EQ(list.size(), 4u) << list.dump(1);
    EXPECT_EQ(list[2]["outcome"], "pending");
    EXPECT_EQ(list[3]["outcome"], "answered");
    EXPECT_EQ(list[3]["refers_to"], 3);
    EXPECT_EQ(list[3]["read_back"], "");

    // No store to record in: not sent, the device as it was. A device-specific command counts as
    // a write whatever this description says of it (its meaning is its own device's).
    for (const std::string& args : {"frame 17 --send --raw --data " + hart::hex_digits(hart::pack_ascii("NOT SENT", 32)),
                                   std::string("frame 174 --send --raw --data 00")}) {
        r = test::run_ddhost(no_store + args);
        EXPECT_EQ(r.status, 1) << args << "\n" << r.out << r.err;
        EXPECT_NE(r.err.find(": not sent: its audit record could not be stored ("), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("reply PDU"), std::string::npos) << args << ": sent\n" << r.out;
        EXPECT_EQ(message(), "RAW AUDIT") << args;
    }
    EXPECT_EQ(trail().size(), 4u);
    EXPECT_EQ(test::run_ddhost("--db '" + db + "' audit verify").status, 0);
}

// A raw frame goes where the session's options say: --tag finds the device by command 11 (an
// unknown tag is nobody, never polling address 0), --address is kept, --retries counted.
TEST(RawFrames, TheSessionsOptionsHold) {
    const struct {
        const char* args;
        int status;
        const char* says;  // on standard output for status 0, else on standard error
        int retry_lines;
    } cases[] = {
        {"--tag NOSUCH frame 1 --send --raw", 1, "no device answers to the tag 'NOSUCH' (command 11)", 2},
        {"--retries 0 --tag NOSUCH frame 1 --send --raw", 1, "no device answers to the tag 'NOSUCH' (command 11)", 0},
        {"--retries 1 --address 5 frame 1 --send --raw", 1, "no device answers at polling address 5", 1},
        {"--tag LT-101 frame 13 --send --raw", 0, "descriptor: RADAR LEVEL\n", 0},
        {"--tag LT-101 frame 11 --send --raw", 0, "identity: manufacturer 0x5A, device type 0x3C", 0},
    };
    for (const auto& c : cases) {
        const auto r = test::run_ddhost(c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out << r.err;
        EXPECT_NE((c.status == 0 ? r.out : r.err).find(c.says), std::string::npos) << c.args << "\n" << r.out << r.err;
        int retries = 0;
        for (std::size_t at = 0; (at = r.err.find("ddhost: retry: ", at)) != std::string::npos; ++at) ++retries;
        EXPECT_EQ(retries, c.retry_lines) << c.args << "\n" << r.err;
        if (c.status != 0) {
            EXPECT_EQ(r.out.find("reply PDU"), std::string::npos) << c.args << ": a reply from nobody\n" << r.out;
            EXPECT_NE(r.err.find("--address N or --tag TAG"), std::string::npos) << c.args << "\n" << r.err;
        }
    }
    // Found by its tag: command 11 to the broadcast address, then the command to its unique address.
    const auto r = test::run_ddhost("--tag LT-101 frame 13 --send --raw");
    EXPECT_NE(r.out.find("command 11 to "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("command 0 to "), std::string::npos) << r.out;
}

// A polling address other than 0 fixes the loop current at 4 mA: said before it is written, and
// after it how to reach the device, which the rest of the session still finds (the unique address
// is kept); the device is read afterwards at its new address.
TEST(Multidrop, APollingAddressIsWarnedOfAndTheDeviceReachedAfter) {
    const auto state = scratch("multidrop.state.json");
    std::filesystem::remove(state);
    const auto device = "--device sim:" + state + " ";
    const struct {
        const char* args;
        bool warned;
        const char* note;  // empty: none
        const char* out;
    } cases[] = {
        {"set parOperationCode=716 polling_address=0", false, "", "polling_address = 0"},
        {"set parOperationCode=716 polling_address=3 parOutputDamping=4", true, "reach it with --address 3,",
         "parOutputDamping =   4.0"},
        {"--address 3 set parCommAddress=5", true, "reach it with --address 5,", "parCommAddress = 5"},
        {"--address 5 set parCommAddress=0", false, "reach it with --address 0,", "parCommAddress = 0"},
    };
    for (const auto& c : cases) {
        const auto r = test::run_ddhost(device + c.args);
        EXPECT_EQ(r.status, 0) << c.args << "\n" << r.err;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << c.args << "\n" << r.out;
        EXPECT_EQ(r.err.find("multidrop mode: its loop current stays at 4 mA") != std::string::npos, c.warned)
            << c.args << "\n" << r.err;
        if (*c.note) EXPECT_NE(r.err.find(c.note), std::string::npos) << c.args << "\n" << r.err;
        else EXPECT_EQ(r.err.find("note:"), std::string::npos) << c.args << "\n" << r.err;
        if (std::string(c.args).find("=3") == std::string::npos) continue;
        // At its new address, the loop current fixed; at the old one nobody, with how to find it.
        auto read = test::run_ddhost(device + "--address 3 get parCommAddress parCurrentOutput parOutputDamping");
        ASSERT_EQ(read.status, 0) << read.err;
        EXPECT_NE(read.out.find("parCommAddress = 3"), std::string::npos) << read.out;
        EXPECT_NE(read.out.find(" 4.00 mA"), std::string::npos) << read.out;
        EXPECT_NE(read.out.find("parOutputDamping =   4.0"), std::string::npos) << read.out;
        read = test::run_ddhost(device + "--retries 0 get tag");
        EXPECT_EQ(read.status, 1) << read.err;
        EXPECT_NE(read.err.find("no device answers at polling address 0"), std::string::npos) << read.err;
        EXPECT_NE(read.err.find("'ddhost scan' lists the devices that answer; choose one with --address N or --tag TAG"),
                  std::string::npos)
            << read.err;
    }
    const auto r = test::run_ddhost(device + "get parCommAddress parCurrentOutput");
    EXPECT_NE(r.out.find("parCommAddress = 0"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(r.out.find(" 4.00 mA"), std::string::npos) << "the current is back in use: " << r.out;
}

// Registering and unregistering say what happened in words.
TEST(Messages, RegistrationSaysWhatHappened) {
    const auto dir = scratch("components");
    const auto run = [&](const std::string& where, const std::string& args) {
        const auto out = scratch("reg.out");
        const std::string cmd = "DDK_COMPONENT_DIR='" + where + "' " + DD_TEST_DDHOST + " --component '" +
                                DD_TEST_COMPONENT + "' components " + args + " >" + out + " 2>&1";
        const int status = std::system(cmd.c_str());
        return std::pair{WEXITSTATUS(status), test::slurp(out)};
    };
    EXPECT_NE(run(dir, "unregister").second.find("nothing was registered"), std::string::npos);
    EXPECT_NE(run(dir, "register").second.find("registered "), std::string::npos);
    EXPECT_NE(run(dir, "unregister").second.find("unregistered "), std::string::npos);
    EXPECT_NE(run(dir, "unregister").second.find("nothing was registered"), std::string::npos);
    const auto file = scratch("plain-file");
    std::ofstream(file) << "x";
    const auto [status, text] = run(file + "/sub", "register");
    EXPECT_EQ(status, 1);
    EXPECT_NE(text.find("registration failed in " + file + "/sub: the folder cannot be created or written"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("status"), std::string::npos) << text;
}

TEST(OneDeviceSeveralTools, TwoToolsOnOneStateFileLoseNoWrite) {
    const auto state = scratch("shared.state.json");
    const std::string tool = std::string(DD_TEST_DDHOST) + " --component '" + DD_TEST_COMPONENT + "' --device sim:" + state;
    ASSERT_EQ(test::run_ddhost("--device sim:" + state + " set parOperationCode=716").status, 0);
    const std::string both = "(" + tool + " set parOutputDamping=7 >/dev/null 2>&1 & " + tool +
                             " set tag=SHARED >/dev/null 2>&1 & " + tool +
                             " set parDistanceUnit=ft >/dev/null 2>&1 & wait)";
    ASSERT_EQ(std::system(both.c_str()), 0);
    const auto r = test::run_ddhost("--device sim:" + state + " get parOutputDamping tag parDistanceUnit");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("parOutputDamping =   7.0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("tag = SHARED"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("parDistanceUnit = ft"), std::string::npos) << r.out;
}

TEST(OneDeviceSeveralTools, KtvsimRefusesAStateItCouldNeverSave) {
    const auto err = scratch("ktvsim.err");
    for (const std::string& state : {std::string("/nonexistent/folder/state.json"), std::filesystem::path(err).parent_path().string()}) {
        const std::string cmd = std::string(DD_TEST_KTVSIM) + " serve --listen 127.0.0.1:0 --state " + state + " 2>" + err;
        const int status = std::system(cmd.c_str());
        EXPECT_EQ(WEXITSTATUS(status), 2) << state;
        const auto text = test::slurp(err);
        EXPECT_EQ(lines(text), 1) << text;
        EXPECT_NE(text.find(state), std::string::npos) << text;
    }
}

// A key store others may read, or a syslog target that cannot be used, is refused at start with one
// line; nothing is served.
TEST(OneDeviceSeveralTools, KtvsimRefusesAnUnsafeKeyStoreAndABadSyslogTarget) {
    const auto err = scratch("ktvsim-sec.err");
    const auto store = scratch("ktvsim-sec.keys");
    std::ofstream(store) << "# slot access key identity\n";
    ::chmod(store.c_str(), 0644);
    const auto key = scratch("ktvsim-sec.psk");
    std::ofstream(key) << "00112233445566778899aabbccddeeff\n";
    ::chmod(key.c_str(), 0600);
    struct Case {
        std::string args;
        std::string said;
    } cases[] = {
        {"--key-store " + store, "group or others may read it"},
        {"--syslog tcp://127.0.0.1:514", "only udp://HOST:PORT or a file name"},
        {"--syslog udp://127.0.0.1:99999", "--syslog udp://127.0.0.1:99999"},
        // slot 0's identity is a client identity like any other's: 8 to 64 characters
        {"--tls --psk-identity tech1 --psk-file " + key, "--psk-identity: a client identity takes 8 to 64 characters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const std::string cmd = std::string(DD_TEST_KTVSIM) + " serve --listen 127.0.0.1:0 " + c.args + " >/dev/null 2>" + err;
        const int status = std::system(cmd.c_str());
        EXPECT_EQ(WEXITSTATUS(status), 2);
        const auto text = test::slurp(err);
        EXPECT_EQ(lines(text), 1) << text;
        EXPECT_NE(text.find(c.said), std::string::npos) << text;
    }
    // Serial lines have no sessions: the options of the secured server do not go with them.
    const std::string cmd = std::string(DD_TEST_KTVSIM) + " serve --serial pty --syslog " + err + ".log >/dev/null 2>" + err;
    EXPECT_EQ(WEXITSTATUS(std::system(cmd.c_str())), 2);
    EXPECT_NE(test::slurp(err).find("--syslog excludes --serial"), std::string::npos) << test::slurp(err);
    std::filesystem::remove(store);
    std::filesystem::remove(key);
    std::filesystem::remove(err);
}

}  // namespace
