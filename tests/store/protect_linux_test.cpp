/*
 * Runs protect and unprotect against a throwaway data folder and machine id file, so that one test
 * can play several computers. Opening sealed text takes both the 32-byte machine.key in the data
 * folder and the machine id it was sealed under, and the tests swap one or the other. Sealed text
 * is one version byte, a 12-byte nonce, the ciphertext and a 16-byte tag. The machine id path is
 * set for the whole process, so the fixture sets it before each test and clears it afterwards.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "common/text.h"
#include "platform/linux/protect.h"
#include "platform/platform.h"
#include "store/protect.h"
#include "support/files.h"

namespace ferrovane::store {
namespace {

namespace fs = std::filesystem;
using testing::DataFolder;
using testing::fileMode;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

constexpr const char* token = "0.AXkA-refresh-token-of-the-mailbox.AgABAAEAAADnfolhJpSnRYB1SVj-Hgd8AgDs_wUA9P";

// Each case plays one computer: its own data folder and its own machine id.
class Protection : public ::testing::Test {
protected:
    // The members already exist here, so both id files can be written; machine-a is the home
    // computer of every test.
    void SetUp() override {
        writeFile(ids.path() / "machine-a", "0123456789abcdef0123456789abcdef\n");
        writeFile(ids.path() / "machine-b", "fedcba9876543210fedcba9876543210\n");
        platform::setMachineIDPathForTest((ids.path() / "machine-a").string());
    }
    void TearDown() override { platform::setMachineIDPathForTest(""); }

    // A failure is recorded without ending the test, and the empty string returned then makes the
    // caller's later comparisons fail too.
    std::string sealed(std::string_view plain) {
        auto s = protect(plain);
        EXPECT_TRUE(s) << (s ? "" : s.error().text());
        return s ? *s : std::string();
    }
    fs::path keyFile() const { return folder.data() / "machine.key"; }

    DataFolder folder;
    TempDir ids;
};

TEST_F(Protection, RoundTrips) {
    // The third text holds zero bytes, so its length of 18 is given; built from the bare literal
    // it would stop after "bytes".
    const std::string cases[] = {
        token,
        "x",
        std::string("bytes\0with\0zeros\xff\xfe", 18),
        std::string(200000, 'q'),
    };
    for (const auto& plain : cases) {
        SCOPED_TRACE(plain.size());
        std::string s = sealed(plain);
        // A short text can turn up in random cipher bytes by chance; a long one must not.
        if (plain.size() >= 8) {
            EXPECT_EQ(s.find(plain.substr(0, 16)), std::string::npos);
        }
        auto back = unprotect(s);
        ASSERT_TRUE(back) << back.error().text();
        EXPECT_EQ(*back, plain);
    }
}

TEST_F(Protection, EmptyInGivesEmptyOutWithoutAKey) {
    auto p = protect("");
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, "");
    // Empty text skips the key on the way back as well, so neither call may have created the file.
    auto u = unprotect("");
    ASSERT_TRUE(u);
    EXPECT_EQ(*u, "");
    EXPECT_FALSE(fs::exists(keyFile()));
}

TEST_F(Protection, KeyIsMadeOnceAndPrivately) {
    std::string first = sealed(token);
    EXPECT_EQ(fileMode(keyFile()), 0600);
    EXPECT_EQ(fileMode(folder.data()), 0700);
    EXPECT_EQ(fs::file_size(keyFile()), 32u);
    std::string key = readFile(keyFile());
    std::string second = sealed(token);
    EXPECT_EQ(readFile(keyFile()), key);
    EXPECT_NE(first, second);  // a fresh nonce every time
    // The overhead is 29 bytes whatever the text: the 11 characters of "short token" seal to 40.
    EXPECT_EQ(first.size(), 1 + 12 + std::string(token).size() + 16);
    EXPECT_EQ(first[0], '\x01');
    // Nothing but the key is left in the folder (no temporary files).
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.data()), fs::directory_iterator()), 1);
}

TEST_F(Protection, FirstUseFromManyThreadsAgreesOnOneKey) {
    std::vector<std::string> results(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < results.size(); i++) {
        // Each thread writes its own slot of a vector that no longer grows, so no lock is needed;
        // i is copied because the loop goes on changing it.
        threads.emplace_back([&, i] {
            auto s = protect(token);
            if (s) results[i] = *s;
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& s : results) {
        // Had two threads kept different keys, the texts sealed under the losing one would fail
        // here. A slot left empty by a failed protect opens as "" and fails the comparison.
        auto back = unprotect(s);
        ASSERT_TRUE(back) << back.error().text();
        EXPECT_EQ(*back, token);
    }
}

TEST_F(Protection, AnotherComputerCannotOpenIt) {
    std::string s = sealed(token);
    std::string key = readFile(keyFile());

    // Same key file, other machine id: config.json and machine.key copied together.
    platform::setMachineIDPathForTest((ids.path() / "machine-b").string());
    auto other = unprotect(s);
    ASSERT_FALSE(other);
    EXPECT_NE(other.error().text().find("another computer"), std::string::npos) << other.error().text();

    // No machine id at all is another computer too.
    platform::setMachineIDPathForTest((ids.path() / "missing").string());
    EXPECT_FALSE(unprotect(s));

    // Same machine id, other key file: a reinstall or config.json copied alone.
    platform::setMachineIDPathForTest((ids.path() / "machine-a").string());
    // The replacement has the right length, so it passes for a key file and only the wrong key can
    // cause the refusal.
    writeFile(keyFile(), std::string(32, '\x42'));
    EXPECT_FALSE(unprotect(s));

    // Back on the original computer it opens again.
    writeFile(keyFile(), key);
    auto back = unprotect(s);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, token);
}

TEST_F(Protection, WithoutAKeyFileNothingOpensAndNoKeyIsMade) {
    std::string s = sealed(token);
    fs::remove(keyFile());
    auto back = unprotect(s);
    ASSERT_FALSE(back);
    EXPECT_NE(back.error().text().find("machine key"), std::string::npos) << back.error().text();
    EXPECT_NE(back.error().text().find("missing"), std::string::npos) << back.error().text();
    // A key made while opening could not open the old text, and it would hide the "missing" error
    // from the next attempt.
    EXPECT_FALSE(fs::exists(keyFile()));
}

TEST_F(Protection, ADamagedKeyFileIsAnError) {
    std::string s = sealed(token);
    // Lengths of 0, 31 and 33 sit around the one valid length, 32. Sealing must fail too, rather
    // than quietly use or replace such a key.
    for (const std::string& damaged : {std::string(), std::string(31, 'k'), std::string(33, 'k')}) {
        SCOPED_TRACE(damaged.size());
        writeFile(keyFile(), damaged);
        auto p = protect(token);
        ASSERT_FALSE(p);
        EXPECT_NE(p.error().text().find("damaged"), std::string::npos) << p.error().text();
        EXPECT_FALSE(unprotect(s));
    }
}

TEST_F(Protection, ChangedBytesAreRefused) {
    std::string s = sealed(token);
    struct Case {
        const char* name;
        std::string bytes;
    };
    auto flip = [&](size_t i) {
        std::string t = s;
        t[i] = static_cast<char>(t[i] ^ 0x01);
        return t;
    };
    // Byte 0 is the version, 1 to 12 the nonce, and the ciphertext starts at 13. The 29-byte cut
    // is long enough for an empty text, so its tag has to give it away; 10 bytes cannot even hold
    // nonce and tag.
    const Case cases[] = {
        {"version", flip(0)},
        {"nonce", flip(5)},
        {"ciphertext", flip(13 + 3)},
        {"tag", flip(s.size() - 1)},
        {"cut short", s.substr(0, s.size() - 1)},
        {"one byte more", s + "x"},
        {"header only", s.substr(0, 29)},
        {"too short for a header", s.substr(0, 10)},
        {"not protected at all", std::string(token)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto back = unprotect(c.bytes);
        ASSERT_FALSE(back);
        // The message may reach a log, so it must not repeat the token, even when the token itself
        // was the input.
        EXPECT_EQ(back.error().text().find(token), std::string::npos);
        EXPECT_TRUE(startsWith(back.error().text(), "couldn't open the protected data: "))
            << back.error().text();
    }
}

TEST_F(Protection, EveryByteIsCovered) {
    std::string s = sealed("short token");
    for (size_t i = 0; i < s.size(); i++) {
        std::string t = s;
        // Flipping the top bit at each position in turn shows that no byte, the version included,
        // is left out of the check.
        t[i] = static_cast<char>(t[i] ^ 0x80);
        EXPECT_FALSE(unprotect(t)) << "byte " << i;
    }
}

}  // namespace
}  // namespace ferrovane::store
