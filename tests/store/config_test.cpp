#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "common/json.h"
#include "common/text.h"
#include "store/config.h"
#include "store/log.h"
#include "support/environment.h"
#include "support/files.h"

namespace ferrovane::store {
namespace {

namespace fs = std::filesystem;
using testing::DataFolder;
using testing::eventually;
using testing::readFile;
using testing::writeFile;

Time at(const char* text) {
    auto t = Time::parseRFC3339(text);
    EXPECT_TRUE(t) << text;
    return t ? *t : Time();
}

Config fullRecord() {
    Config c;
    c.Port = 587;
    c.Account = "scans@contoso.example";
    c.RefreshToken = "AQAAANCMnd8BFdERjHoAwE/Cl+s=";
    c.AllowLarge = true;
    c.LargeGranted = true;
    c.SizeError = "The scan is 41 MB <too big> & was not sent.";
    c.SizeErrorAt = at("2026-03-07T09:05:00.5Z");
    c.AlertEmail = "it@contoso.example, boss@contoso.example";
    c.Webhook = "https://hooks.example/alert?a=1&b=2";
    c.AcceptTLS = true;
    c.SignInError = "Microsoft said \"invalid_grant\".\nSign in again.";
    c.SignInErrorAt = at("2026-03-06T22:00:00+01:00");
    c.LastRefresh = at("2026-03-07T08:59:59.123456789-04:30");
    c.LastReceived = at("2026-03-07T09:00:00Z");
    c.LastCopier = "192.168.1.20";
    c.LastSent = at("2026-03-07T09:00:03.25+02:00");
    c.LastFailure = "Graph refused the message: ErrorInvalidRecipients";
    c.LastFailureAt = at("2026-03-05T12:00:00Z");
    c.FailedTotal = 3;
    c.SentNotRemoved = {"1772874000000000000-000001", "1772874000000000000-000002"};
    c.AppID = "6f1c2b9e-0d4a-4e8b-9f7a-2c3d4e5f6a7b";
    c.Tenant = "contoso.onmicrosoft.com";
    c.SendDenied = "scans@contoso.example may not send as reception@contoso.example.";
    c.SendDeniedAt = at("2026-03-07T09:10:00Z");
    c.SendAs = "reception@contoso.example";
    c.SendAsGranted = true;
    c.Mode = "certificate";
    c.Mailbox = "scans@contoso.example";
    c.Certificate = "MIIC1jCCAb6gAwIBAgIIK2x/Y3Zz";
    c.CertificateKey = "AXKk8mE+sealed/key==";
    c.NewCertificate = "MIIC1jCCAb6gAwIBAgIIQ3Vw";
    c.NewCertificateKey = "AVa0newer+sealed/key==";
    return c;
}

// Every time key comes with its offset, every text with its escapes, in the order of the record.
constexpr const char* fullGolden = R"({
  "port": 587,
  "account": "scans@contoso.example",
  "refresh_token": "AQAAANCMnd8BFdERjHoAwE/Cl+s=",
  "allow_large": true,
  "large_granted": true,
  "size_error": "The scan is 41 MB \u003ctoo big\u003e \u0026 was not sent.",
  "size_error_at": "2026-03-07T09:05:00.5Z",
  "alert_email": "it@contoso.example, boss@contoso.example",
  "webhook": "https://hooks.example/alert?a=1\u0026b=2",
  "accept_tls": true,
  "sign_in_error": "Microsoft said \"invalid_grant\".\nSign in again.",
  "sign_in_error_at": "2026-03-06T22:00:00+01:00",
  "last_refresh": "2026-03-07T08:59:59.123456789-04:30",
  "last_received": "2026-03-07T09:00:00Z",
  "last_copier": "192.168.1.20",
  "last_sent": "2026-03-07T09:00:03.25+02:00",
  "last_failure": "Graph refused the message: ErrorInvalidRecipients",
  "last_failure_at": "2026-03-05T12:00:00Z",
  "failed_total": 3,
  "sent_not_removed": [
    "1772874000000000000-000001",
    "1772874000000000000-000002"
  ],
  "app_id": "6f1c2b9e-0d4a-4e8b-9f7a-2c3d4e5f6a7b",
  "tenant": "contoso.onmicrosoft.com",
  "send_denied": "scans@contoso.example may not send as reception@contoso.example.",
  "send_denied_at": "2026-03-07T09:10:00Z",
  "send_as": "reception@contoso.example",
  "send_as_granted": true,
  "mode": "certificate",
  "mailbox": "scans@contoso.example",
  "certificate": "MIIC1jCCAb6gAwIBAgIIK2x/Y3Zz",
  "certificate_key": "AXKk8mE+sealed/key==",
  "new_certificate": "MIIC1jCCAb6gAwIBAgIIQ3Vw",
  "new_certificate_key": "AVa0newer+sealed/key=="
})";

// Empty texts, false flags and a zero total have no key; time keys are always there.
constexpr const char* defaultsGolden = R"({
  "port": 25,
  "size_error_at": "0001-01-01T00:00:00Z",
  "sign_in_error_at": "0001-01-01T00:00:00Z",
  "last_refresh": "0001-01-01T00:00:00Z",
  "last_received": "0001-01-01T00:00:00Z",
  "last_sent": "0001-01-01T00:00:00Z",
  "last_failure_at": "0001-01-01T00:00:00Z",
  "send_denied_at": "0001-01-01T00:00:00Z"
})";

// Equality that also compares the offsets the times were read with, since they are written back.
void expectSame(const Config& got, const Config& want) {
    EXPECT_EQ(encodeConfig(got), encodeConfig(want));
    auto times = [](const Config& c) {
        return std::vector<Time>{c.SizeErrorAt, c.SignInErrorAt, c.LastRefresh,  c.LastReceived,
                                 c.LastSent,    c.LastFailureAt, c.SendDeniedAt};
    };
    auto a = times(got), b = times(want);
    for (size_t i = 0; i < a.size(); i++) {
        EXPECT_EQ(a[i], b[i]) << "time " << i;
        EXPECT_EQ(a[i].offset(), b[i].offset()) << "time " << i;
    }
}

TEST(ConfigFile, FullRecordIsWrittenExactly) { EXPECT_EQ(encodeConfig(fullRecord()), fullGolden); }

TEST(ConfigFile, DefaultsAreWrittenExactly) { EXPECT_EQ(encodeConfig(Config()), defaultsGolden); }

TEST(ConfigFile, DecodingTheWrittenTextGivesTheRecordBack) {
    for (const Config& c : {fullRecord(), Config()}) {
        Config back;
        decodeConfig(encodeConfig(c), back);
        expectSame(back, c);
    }
    Config back;
    decodeConfig(fullGolden, back);
    expectSame(back, fullRecord());
}

TEST(ConfigFile, MissingKeysKeepTheirValues) {
    Config c = fullRecord();
    decodeConfig(R"({"account":"new@contoso.example"})", c);
    Config want = fullRecord();
    want.Account = "new@contoso.example";
    expectSame(c, want);
}

TEST(ConfigFile, AKeyOfTheWrongTypeLosesNothingElse) {
    struct Case {
        const char* name;
        const char* text;
    };
    // Each file has one bad key between good ones; the good ones must all arrive and the
    // bad one must leave its field as it was.
    const Case cases[] = {
        {"text port", R"({"port":"587","account":"a@b.example","failed_total":4})"},
        {"fractional port", R"({"port":587.5,"account":"a@b.example","failed_total":4})"},
        {"port beyond int", R"({"port":4294967297,"account":"a@b.example","failed_total":4})"},
        {"negative total beyond int64", R"({"failed_total":-99999999999999999999,"account":"a@b.example"})"},
        {"number account", R"({"account":12,"port":2525})"},
        {"object account", R"({"account":{"x":[1,2,{"y":3}]},"port":2525})"},
        {"array flag", R"({"allow_large":[true],"port":2525})"},
        {"text flag", R"({"accept_tls":"true","port":2525})"},
        {"null text", R"({"account":null,"port":2525})"},
        {"number time", R"({"last_sent":12345,"port":2525})"},
        {"text that is no time", R"({"last_sent":"yesterday","port":2525})"},
        {"a list of lists", R"({"sent_not_removed":[["x"],{"y":1}],"port":2525})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Config before;
        before.Port = 25;
        before.Account = "kept@contoso.example";
        before.AllowLarge = false;
        before.AcceptTLS = false;
        before.LastSent = at("2026-01-01T00:00:00Z");
        before.FailedTotal = 1;
        Config got = before;
        decodeConfig(c.text, got);

        auto doc = json::parse(c.text);
        ASSERT_TRUE(doc);
        // The well-typed keys of the case arrived.
        if (doc->contains("port") && (*doc)["port"].is_number_integer() && (*doc)["port"] == 2525) {
            EXPECT_EQ(got.Port, 2525);
        } else {
            EXPECT_EQ(got.Port, 25);
        }
        if (doc->contains("account") && (*doc)["account"].is_string()) {
            EXPECT_EQ(got.Account, "a@b.example");
        } else {
            EXPECT_EQ(got.Account, "kept@contoso.example");
        }
        if (doc->contains("failed_total") && (*doc)["failed_total"] == 4) {
            EXPECT_EQ(got.FailedTotal, 4);
        } else {
            EXPECT_EQ(got.FailedTotal, 1);
        }
        EXPECT_FALSE(got.AllowLarge);
        EXPECT_FALSE(got.AcceptTLS);
        EXPECT_EQ(got.LastSent, before.LastSent);
    }
}

TEST(ConfigFile, TextThatIsNotAnObjectChangesNothing) {
    const char* cases[] = {"", "{", "not json", "[1,2,3]", "\"port\"", "25", "null",
                           "{\"port\":587,}", "{\"port\":587} trailing", "\xff\xfe{\"port\":587}"};
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        Config c = fullRecord();
        decodeConfig(text, c);
        expectSame(c, fullRecord());
    }
}

TEST(ConfigFile, HostileInputDoesNotCrash) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int round = 0; round < 200; round++) {
        std::string text(static_cast<size_t>(rng() % 4096), '\0');
        for (char& ch : text) ch = static_cast<char>(byte(rng));
        Config c;
        decodeConfig(text, c);
    }
    const size_t big = 10 << 20;
    std::vector<std::string> texts = {
        std::string(big, '['),
        std::string(big / 2, '[') + std::string(big / 2, ']'),
        "{\"x\":" + std::string(big / 2, '[') + std::string(big / 2, ']') + ",\"port\":587}",
        "{\"x\":\"" + std::string(big, 'a') + "\",\"port\":587}",
    };
    for (size_t i = 0; i < texts.size(); i++) {
        SCOPED_TRACE(i);
        Config c;
        decodeConfig(texts[i], c);
        EXPECT_EQ(c.Port, i >= 2 ? 587 : 25);
    }
}

class ConfigStore : public ::testing::Test {
protected:
    DataFolder folder;
    fs::path file() const { return folder.data() / "config.json"; }
};

// That the folders are private: config_linux_test.cpp.
TEST_F(ConfigStore, FirstStartCreatesTheFoldersButNoFile) {
    ASSERT_FALSE(fs::exists(folder.data()));
    EXPECT_EQ(dataDir(), folder.data().string());
    loadConfig();
    EXPECT_TRUE(fs::is_directory(folder.data() / "queue"));
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(getConfig().Port, 25);
    expectSame(getConfig(), Config());
}

TEST_F(ConfigStore, MissingParentsAreCreatedToo) {
    testing::setProgramData((folder.root() / "a" / "b").string());
    loadConfig();
    EXPECT_TRUE(fs::is_directory(fs::path(dataDir()) / "queue"));
    EXPECT_EQ(fs::path(dataDir()).parent_path(), folder.root() / "a" / "b");
}

TEST_F(ConfigStore, PortZeroOrMissingBecomes25AndOtherPortsStayAsTheyAre) {
    struct Case {
        const char* text;
        int port;
    };
    const Case cases[] = {
        {R"({"port": 0, "account": "a@b.example"})", 25},
        {R"({"account": "a@b.example"})", 25},
        {R"({"port": 2525, "account": "a@b.example"})", 2525},
        {R"({"port": 8025, "account": "a@b.example"})", 8025},  // not checked at load
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        writeFile(file(), c.text);
        resetConfigForTest();
        loadConfig();
        EXPECT_EQ(getConfig().Port, c.port);
        EXPECT_EQ(getConfig().Account, "a@b.example");
    }
}

// A settings file that cannot be read or decoded gives the defaults, but is kept as
// config.json.bad before anything replaces it, and the log says so.
TEST_F(ConfigStore, AnUnreadableFileGivesDefaultsAndIsKeptBeforeTheNextChangeReplacesIt) {
    const std::string cut = "{\"port\": 587, \"account\": \"a@b.example\"";  // cut short
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::string reason;  // in the log line's parentheses
    };
    const Case cases[] = {
        {"cut short", [&] { writeFile(file(), cut); }, "it is not a settings file Ferrovane can read"},
        {"not an object", [&] { writeFile(file(), "[1, 2]"); }, "it is not a settings file Ferrovane can read"},
        {"a folder", [&] { fs::create_directories(file() / "x"); },
         testing::folderAsFileFailure(file())},
    };
    fs::path bad = folder.data() / "config.json.bad";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder.data());
        fs::create_directories(folder.data());
        c.plant();
        bool wasFolder = fs::is_directory(file());
        resetConfigForTest();
        resetLogForTest();
        loadConfig();
        expectSame(getConfig(), Config());
        auto events = recentEvents();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].Text, "The settings file config.json couldn't be read (" + c.reason +
                                      "), so Ferrovane started with the default settings. The file was kept as "
                                      "config.json.bad; sign in again and check the settings at "
                                      "http://localhost:2526.");
        if (wasFolder) {
            EXPECT_TRUE(fs::is_directory(bad / "x"));
        } else {
            EXPECT_NE(readFile(bad), "");
        }
        std::string kept = wasFolder ? "" : readFile(bad);

        updateConfig([](Config& cfg) { cfg.Webhook = "https://hooks.example/x"; });
        Config want;
        want.Webhook = "https://hooks.example/x";
        EXPECT_EQ(readFile(file()), encodeConfig(want));
        if (!wasFolder) {
            EXPECT_EQ(readFile(bad), kept) << "the old file is kept as it was";
        }
    }
}

// Missing or good files are not set aside, and say nothing.
TEST_F(ConfigStore, AMissingOrGoodFileIsNotSetAside) {
    loadConfig();
    EXPECT_TRUE(recentEvents().empty());
    writeFile(file(), R"({"port": 587})");
    resetConfigForTest();
    loadConfig();
    EXPECT_EQ(getConfig().Port, 587);
    EXPECT_TRUE(recentEvents().empty());
    EXPECT_FALSE(fs::exists(folder.data() / "config.json.bad"));
}

// When it cannot even be set aside, it is never replaced.
TEST_F(ConfigStore, AnUnreadableFileThatCannotBeSetAsideIsNeverReplaced) {
    fs::create_directories(folder.data());
    writeFile(file(), "{not json");
    fs::create_directories(folder.data() / "config.json.bad" / "x");  // a file can't be renamed onto it
    loadConfig();
    expectSame(getConfig(), Config());
    auto events = recentEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(startsWith(events[0].Text, "The settings file config.json couldn't be read (it is not a settings "
                                           "file Ferrovane can read), so Ferrovane started with the default "
                                           "settings. It couldn't be set aside as config.json.bad ("))
        << events[0].Text;
    EXPECT_TRUE(endsWith(events[0].Text, "), so changes to the settings won't be saved until the file is moved "
                                         "away or mended."))
        << events[0].Text;

    updateConfig([](Config& cfg) { cfg.Webhook = "https://hooks.example/x"; });
    EXPECT_EQ(readFile(file()), "{not json");
    EXPECT_EQ(getConfig().Webhook, "https://hooks.example/x");
}

TEST_F(ConfigStore, RandomBytesAndHugeFilesLoadAsDefaults) {
    std::mt19937 rng(11);
    std::string noise(10 << 20, '\0');
    for (char& ch : noise) ch = static_cast<char>(rng());
    writeFile(file(), noise);
    loadConfig();
    expectSame(getConfig(), Config());

    writeFile(file(), std::string(10 << 20, '{'));
    resetConfigForTest();
    loadConfig();
    expectSame(getConfig(), Config());
}

TEST_F(ConfigStore, UnknownKeysLoadAndVanishAtTheNextSave) {
    writeFile(file(), R"({"port": 587, "theme": "dark", "future": {"nested": [1, 2]}, "account": "a@b.example"})");
    loadConfig();
    EXPECT_EQ(getConfig().Port, 587);
    updateConfig([](Config& c) { c.FailedTotal = 2; });
    std::string text = readFile(file());
    EXPECT_EQ(text.find("theme"), std::string::npos);
    EXPECT_EQ(text.find("future"), std::string::npos);
    Config want;
    want.Port = 587;
    want.Account = "a@b.example";
    want.FailedTotal = 2;
    EXPECT_EQ(text, encodeConfig(want));
}

// That the file is private, also over a readable temporary file: config_linux_test.cpp.
TEST_F(ConfigStore, SavedFileReloadsToTheSameRecord) {
    loadConfig();
    writeFile(folder.data() / "config.json.tmp", "half");  // left by an older run
    updateConfig([](Config& c) { c = fullRecord(); });
    EXPECT_EQ(readFile(file()), fullGolden);
    EXPECT_FALSE(fs::exists(folder.data() / "config.json.tmp"));

    resetConfigForTest();
    loadConfig();
    expectSame(getConfig(), fullRecord());
}

TEST_F(ConfigStore, SaveCreatesAMissingDataFolder) {
    updateConfig([](Config& c) { c.Port = 2525; });
    EXPECT_TRUE(fs::is_directory(folder.data()));
    EXPECT_NE(readFile(file()), "");
}

TEST_F(ConfigStore, AFailedSaveLeavesTheOldFileWholeAndTheChangeInMemory) {
    loadConfig();
    updateConfig([](Config& c) { c.Account = "first@contoso.example"; });
    std::string before = readFile(file());

    // The temporary file cannot be written while a folder stands in its place.
    fs::create_directory(folder.data() / "config.json.tmp");
    updateConfig([](Config& c) { c.Webhook = "https://hooks.example/x"; });
    EXPECT_EQ(readFile(file()), before);
    EXPECT_EQ(getConfig().Webhook, "https://hooks.example/x");
    EXPECT_TRUE(saveConfigLocked());  // the error is there for whoever asks

    // The change reaches the file with the next save that works.
    fs::remove(folder.data() / "config.json.tmp");
    updateConfig([](Config& c) { c.FailedTotal = 1; });
    Config want;
    want.Account = "first@contoso.example";
    want.Webhook = "https://hooks.example/x";
    want.FailedTotal = 1;
    EXPECT_EQ(readFile(file()), encodeConfig(want));
}

TEST_F(ConfigStore, ConcurrentUpdatesNeverLoseAChangeAndReadersSeeWholeFiles) {
    loadConfig();
    updateConfig([](Config& c) { c.SizeError = std::string(20000, 'x'); });  // a file worth tearing
    constexpr int writers = 4, perWriter = 50;
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done) {
            std::string text = readFile(file());
            auto doc = json::parse(text);
            if (!doc || !doc->is_object() || !doc->contains("size_error")) torn++;
        }
    });
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; w++) {
        threads.emplace_back([] {
            for (int i = 0; i < perWriter; i++) updateConfig([](Config& c) { c.FailedTotal++; });
        });
    }
    for (auto& t : threads) t.join();
    done = true;
    reader.join();
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(getConfig().FailedTotal, writers * perWriter);
    resetConfigForTest();
    loadConfig();
    EXPECT_EQ(getConfig().FailedTotal, writers * perWriter);
}

// The facts writer, as the run loop starts it: stopped again at the end of each test.
class FactsWriter : public ConfigStore {
protected:
    void SetUp() override {
        loadConfig();
        startFactsWriter();
    }
    void TearDown() override { stopFactsWriter(); }

    Config onDisk() {
        Config c;
        decodeConfig(readFile(file()), c);
        return c;
    }
};

// A person's or a sign-in's change is on disk when updateConfig returns, also when it comes
// with a fact; a change of the facts alone is in memory at once and on disk soon after.
TEST_F(FactsWriter, OnlyTheTrafficFactsAreSavedLater) {
    struct row {
        const char* name;
        std::function<void(Config&)> edit;
        bool savedBeforeReturn;
    };
    const Time t = at("2026-03-07T09:05:00Z");
    const row rows[] = {
        {"port", [](Config& c) { c.Port = 2525; }, true},
        {"sign-in", [t](Config& c) { c.LastRefresh = t; c.SignInError.clear(); c.Account = "a@contoso.example"; }, true},
        {"failure count", [](Config& c) { c.FailedTotal++; }, true},
        {"sent, and a size error", [t](Config& c) { c.LastSent = t; c.SizeError = "too big"; }, true},
        {"received", [t](Config& c) { c.LastReceived = t; c.LastCopier = "192.168.1.20"; }, false},
        {"sent", [t](Config& c) { c.LastSent = t.add(std::chrono::seconds(1)); }, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        updateConfig(r.edit);
        Config want = getConfig();
        if (r.savedBeforeReturn) {
            EXPECT_EQ(readFile(file()), encodeConfig(want));
        }
        EXPECT_TRUE(eventually([&] { return readFile(file()) == encodeConfig(want); }));
    }
}

// A fact that comes in while the writer pauses between saves is saved by the stop.
TEST_F(FactsWriter, AStopSavesThePendingFacts) {
    updateConfig([](Config& c) { c.LastCopier = "10.0.0.1"; });
    ASSERT_TRUE(eventually([&] { return onDisk().LastCopier == "10.0.0.1"; }));
    // The writer has just saved and now waits half a second before its next save.
    updateConfig([](Config& c) { c.LastCopier = "10.0.0.2"; });
    stopFactsWriter();
    EXPECT_EQ(onDisk().LastCopier, "10.0.0.2");

    // Stopped, every change is saved at once again.
    updateConfig([](Config& c) { c.LastCopier = "10.0.0.3"; });
    EXPECT_EQ(onDisk().LastCopier, "10.0.0.3");
}

// Copier sessions and the setup page change the record at the same time: whatever order the
// saves take, the file ends as the record in memory, with every change.
TEST_F(FactsWriter, FactsAndSettingsFromManyTasksAllReachTheFile) {
    constexpr int perTask = 200;
    std::vector<std::thread> tasks;
    for (int w = 0; w < 4; w++) {
        tasks.emplace_back([w] {
            for (int i = 0; i < perTask; i++) {
                updateConfig([&](Config& c) {
                    c.LastReceived = Time::now();
                    c.LastCopier = "10.0.0." + std::to_string(w);
                });
            }
        });
    }
    tasks.emplace_back([] {
        for (int i = 0; i < 20; i++) updateConfig([](Config& c) { c.FailedTotal++; });
    });
    for (auto& t : tasks) t.join();
    stopFactsWriter();
    EXPECT_EQ(readFile(file()), encodeConfig(getConfig()));
    EXPECT_EQ(onDisk().FailedTotal, 20);
}

}  // namespace
}  // namespace ferrovane::store
