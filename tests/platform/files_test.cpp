// The file module (platform/files.h) on its own. Only standard C++ and the module itself, so
// the same cases build for Windows and run under Wine; what needs POSIX (modes, mounts, file
// size limits) is tested where the callers are (tests/store, tests/relay).

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"

namespace ferrovane::platform {
namespace {

namespace fs = std::filesystem;

// A path as the program holds it (UTF-8 text) and as the standard library does.
std::string utf8(const fs::path& p) {
    // The bytes are copied one by one out of the char8_t string, which is UTF-8 on every platform.
    // On Windows path.string() would go through the code page instead and could lose characters.
    std::u8string text = p.u8string();
    return std::string(text.begin(), text.end());
}
// Going through char8_t makes the path constructor read the text as UTF-8. Given a plain
// std::string on Windows, it would read the bytes in the code page.
fs::path native(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

class Files : public ::testing::Test {
protected:
    // Two random numbers in the name keep runs at the same time, or leftovers of an earlier one,
    // out of each other's folder.
    Files() {
        std::random_device random;
        root_ = fs::temp_directory_path() / ("ferrovane-files-" + std::to_string(random()) + std::to_string(random()));
        fs::create_directories(root_);
    }
    // The disk limit outlives a test object, so it is lifted here too: a failed ASSERT returns
    // before the test's own reset, and the next test would inherit a full disk. The error_code
    // form keeps a folder that can't be removed from throwing out of a destructor.
    ~Files() override {
        setDiskSpaceForTest(-1);
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // A path in the test's own folder.
    std::string at(std::string_view name) const { return joinPath(utf8(root_), name); }
    // A failed read becomes a text no test writes, so a comparison fails with a readable message
    // instead of touching an empty result.
    std::string contentOf(const std::string& path) const { return readFile(path).value_or("(unreadable)"); }
    bool exists(const std::string& path) const { return fs::exists(native(path)); }
    // An Error is true when something went wrong, hence ASSERT_FALSE for success. A failed ASSERT
    // in here leaves only this helper; the test that called it goes on.
    void put(const std::string& path, std::string_view bytes) const {
        ASSERT_FALSE(writeFile(path, bytes, ViaTemp::no));
    }

    fs::path root_;
};

// No errno value is -1, so an error of another kind can't pass for the expected code.
int codeOf(const Error& e) { return e.kind() == ErrorKind::system ? e.code() : -1; }

TEST_F(Files, FailuresCarryTheErrnoValueThePathAndTheSystemsWords) {
    std::string missing = at("missing.json");
    auto read = readFile(missing);
    ASSERT_FALSE(read);
    // Windows has error numbers of its own, so these expectations hold there only if the module
    // turns them into errno values.
    EXPECT_EQ(codeOf(read.error()), ENOENT);
    EXPECT_NE(read.error().text().find("couldn't open " + missing + ": "), std::string::npos) << read.error().text();
    // The system's words differ between platforms, so only their presence is checked: the text
    // must go on after the colon.
    EXPECT_GT(read.error().text().size(), ("couldn't open " + missing + ": ").size()) << "no words from the system";

    EXPECT_EQ(codeOf(removeFile(missing)), ENOENT);
    EXPECT_EQ(codeOf(renameFile(missing, at("b"), Replace::yes)), ENOENT);
    EXPECT_EQ(codeOf(writeFile(at("no-such-folder/x.json"), "x", ViaTemp::yes)), ENOENT);
    EXPECT_EQ(codeOf(NewFile::create(at("no-such-folder/x.eml.part")).error()), ENOENT);
    EXPECT_EQ(codeOf(namesEndingIn(at("no-such-folder"), ".json").error()), ENOENT);
    EXPECT_EQ(codeOf(readFileEnd(missing, 10).error()), ENOENT);
}

TEST_F(Files, RenameWithoutReplacingNeverReplacesATakenName) {
    std::string from = at("1-000001.eml.part"), to = at("1-000001.eml");
    put(from, "new scan");
    put(to, "older scan");

    Error e = renameFile(from, to, Replace::no);
    EXPECT_EQ(codeOf(e), EEXIST) << e.text();
    EXPECT_EQ(contentOf(to), "older scan");
    EXPECT_EQ(contentOf(from), "new scan");

    std::string free = at("1-000002.eml");
    // The source of the refused rename is used again, which shows that the refusal left it in
    // place and usable.
    ASSERT_FALSE(renameFile(from, free, Replace::no));
    EXPECT_EQ(contentOf(free), "new scan");
    EXPECT_FALSE(exists(from));
}

TEST_F(Files, RenameReplacingReplaces) {
    std::string from = at("log.txt"), to = at("log.old.txt");
    put(from, "new");
    put(to, "old");
    ASSERT_FALSE(renameFile(from, to, Replace::yes));
    EXPECT_EQ(contentOf(to), "new");
    EXPECT_FALSE(exists(from));
}

TEST_F(Files, AWholeWriteThroughATemporaryFileThatFailsLeavesTheOldFile) {
    std::string path = at("config.json");
    ASSERT_FALSE(writeFile(path, "{\"port\": 25}", ViaTemp::yes));
    EXPECT_EQ(contentOf(path), "{\"port\": 25}");
    EXPECT_FALSE(exists(path + ".tmp"));

    setDiskSpaceForTest(5);  // the disk fills up part way through the new file
    // The new text is longer than five bytes, so the write fails after it has begun. The old file
    // survives because the bytes were going to path + ".tmp", and that file has to be gone
    // afterwards as well.
    Error e = writeFile(path, "{\"port\": 587, \"account\": \"scans@example.com\"}", ViaTemp::yes);
    // The limit is lifted before the checks, so that they run under normal conditions.
    setDiskSpaceForTest(-1);
    EXPECT_EQ(codeOf(e), ENOSPC) << e.text();
    EXPECT_EQ(contentOf(path), "{\"port\": 25}");
    EXPECT_FALSE(exists(path + ".tmp"));

    // A temporary file left by a crash is simply written over.
    put(path + ".tmp", "half a fil");
    ASSERT_FALSE(writeFile(path, "{\"port\": 2525}", ViaTemp::yes));
    EXPECT_EQ(contentOf(path), "{\"port\": 2525}");
    EXPECT_FALSE(exists(path + ".tmp"));
}

TEST_F(Files, AWholeWriteInPlaceThatFailsLeavesNothingHalfWritten) {
    std::string path = at("copy.eml");
    setDiskSpaceForTest(3);
    // Three of the 17 bytes fit. With no temporary file in between, those three land under the
    // final name, so the failed write has to remove the file itself.
    Error e = writeFile(path, "Subject: scan\r\n\r\n", ViaTemp::no);
    setDiskSpaceForTest(-1);
    EXPECT_EQ(codeOf(e), ENOSPC) << e.text();
    EXPECT_FALSE(exists(path));
}

TEST_F(Files, ANewFileIsCreatedExclusivelyAndGoesUnlessFinished) {
    std::string path = at("1-000001.eml.part");
    put(path, "someone else's");
    // Creation must refuse a name in use, even a leftover one, and leave its bytes alone;
    // otherwise one scan could overwrite another that is still coming in.
    auto taken = NewFile::create(path);
    ASSERT_FALSE(taken);
    EXPECT_EQ(codeOf(taken.error()), EEXIST);
    EXPECT_EQ(contentOf(path), "someone else's");
    ASSERT_FALSE(removeFile(path));

    {
        auto file = NewFile::create(path);
        ASSERT_TRUE(file) << file.error().text();
        // The block ends without finish(), so the destructor has to close the file and remove it.
        // That is what clears up after a connection that breaks off.
        ASSERT_FALSE(file->write("half a scan"));
    }  // the copier went away
    EXPECT_FALSE(exists(path));

    // Since creation is exclusive, this succeeds only because the unfinished file above has really
    // gone.
    auto file = NewFile::create(path);
    ASSERT_TRUE(file) << file.error().text();
    ASSERT_FALSE(file->write("Subject: scan\r\n\r\n"));
    ASSERT_FALSE(file->write(std::string(100000, 'x')));
    ASSERT_FALSE(file->finish());
    // finish() closes the file but keeps it, so when this object is destroyed at the end of the
    // test there is nothing left to undo.
    EXPECT_FALSE(file->isOpen());
    EXPECT_EQ(contentOf(path), "Subject: scan\r\n\r\n" + std::string(100000, 'x'));
}

TEST_F(Files, ANewFileTheDiskCannotTakeFails) {
    std::string path = at("1-000001.eml.part");
    auto file = NewFile::create(path);
    ASSERT_TRUE(file) << file.error().text();
    // The limit comes after create(), so it is the write that fails and not the creation.
    setDiskSpaceForTest(10);
    Error e = file->write(std::string(100, 'x'));
    setDiskSpaceForTest(-1);
    EXPECT_EQ(codeOf(e), ENOSPC) << e.text();
    // A failed write leaves it to the owner to give the file up; abandon() does so at once,
    // without waiting for the destructor.
    file->abandon();
    EXPECT_FALSE(exists(path));
}

// On Windows a file open in one place can block a rename or a delete in another, unless
// every opener shares it for that. The spool renames and removes files that a reader may
// hold at that very moment.
TEST_F(Files, AnOpenFileCanBeReadRenamedAndRemoved) {
    std::string partial = at("1-000001.eml.part");
    auto file = NewFile::create(partial);
    ASSERT_TRUE(file) << file.error().text();
    ASSERT_FALSE(file->write("coming in"));
    // The writer is still open here, so a written piece must already have reached the system and
    // not sit in a buffer of this process.
    EXPECT_EQ(contentOf(partial), "coming in");

    std::string eml = at("1-000001.eml");
    Error renamed = renameFile(partial, eml, Replace::no);
    EXPECT_FALSE(renamed) << renamed.text();
    // The open file follows the rename: later writes, and finish(), act on the same file under its
    // new name, although it was created under the old one.
    ASSERT_FALSE(file->write(", and the rest"));
    ASSERT_FALSE(file->finish());
    EXPECT_EQ(contentOf(eml), "coming in, and the rest");

    auto second = NewFile::create(at("1-000002.eml.part"));
    ASSERT_TRUE(second);
    Error removed = removeFile(at("1-000002.eml.part"));
    EXPECT_FALSE(removed) << removed.text();
    // The name is already gone by now, so abandon() has to cope with having nothing left to
    // remove.
    second->abandon();
}

TEST_F(Files, AppendedLinesFollowEachOther) {
    std::string log = at("log.txt");
    auto first = appendLine(log, "2026-03-07 10:05:00  Ferrovane started\r\n");
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_TRUE(first->whole);
    auto second = appendLine(log, "2026-03-07 10:05:01  Listening\r\n");
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->whole);
    EXPECT_EQ(contentOf(log), "2026-03-07 10:05:00  Ferrovane started\r\n2026-03-07 10:05:01  Listening\r\n");
    // The size reported is that of the whole file after the line, not the length of the line; a
    // caller can compare it with a limit without asking again.
    EXPECT_EQ(second->size, static_cast<int64_t>(contentOf(log).size()));
    EXPECT_EQ(second->file, first->file);
    EXPECT_EQ(second->file, *fileID(log));
}

TEST_F(Files, ALineTheDiskTookOnlyInPartIsCutOffAgain) {
    std::string log = at("log.txt");
    ASSERT_TRUE(appendLine(log, "first\r\n"));
    setDiskSpaceForTest(4);
    auto cut = appendLine(log, "second line\r\n");
    setDiskSpaceForTest(-1);
    // A line cut off again is still a result and not an error; `whole` is what tells the caller
    // that the line is missing.
    ASSERT_TRUE(cut);
    EXPECT_FALSE(cut->whole);
    EXPECT_EQ(contentOf(log), "first\r\n");
    // Seven is "first\r\n", the length before the attempt: the four bytes "seco" made it 11, and
    // the cut took it back.
    EXPECT_EQ(cut->size, 7);

    // Space again: the next line starts on a line of its own.
    ASSERT_TRUE(appendLine(log, "third\r\n"));
    EXPECT_EQ(contentOf(log), "first\r\nthird\r\n");
}

TEST_F(Files, ALineAnotherTaskAppendedAfterAPartialOneIsNeverCut) {
    std::string log = at("log.txt");
    ASSERT_TRUE(appendLine(log, "first\r\n"));
    // The disk takes four bytes of the line, then (space again) another task's line goes in
    // behind them before the cut: the cut would now take that line's end, so it is left.
    setDiskSpaceForTest(4, [&] {
        // This runs between the partial write and the cut. It lifts the limit first, or the other
        // line wouldn't fit either.
        setDiskSpaceForTest(-1);
        ASSERT_TRUE(appendLine(log, "other\r\n"));
    });
    auto partial = appendLine(log, "second line\r\n");
    setDiskSpaceForTest(-1);
    ASSERT_TRUE(partial);
    EXPECT_FALSE(partial->whole);
    // The file grew from 7 bytes to 11 with "seco", then to 18 with the other line. Cutting back
    // to 7 would lose that line, so the fragment stays.
    EXPECT_EQ(contentOf(log), "first\r\nseco" "other\r\n");
}

// The log's rotation asks whether log.txt is still the file a line went to.
TEST_F(Files, AFileKeepsItsIdentityAcrossARenameAndANewOneHasAnother) {
    std::string log = at("log.txt"), old = at("log.old.txt");
    auto before = appendLine(log, "a line\r\n");
    ASSERT_TRUE(before);
    ASSERT_FALSE(renameFile(log, old, Replace::yes));
    EXPECT_EQ(*fileID(old), before->file);
    // The rename left no log.txt, so this append creates it. The old file still exists under its
    // other name, so the system can't give its identity to the new one.
    auto after = appendLine(log, "the next line\r\n");
    ASSERT_TRUE(after);
    EXPECT_NE(after->file, before->file);
    EXPECT_EQ(after->size, 15);
    EXPECT_EQ(codeOf(fileID(at("gone")).error()), ENOENT);
}

TEST_F(Files, TheEndOfAFileStartsWhereTheLimitSays) {
    std::string log = at("log.txt");
    put(log, "line one\r\nline two\r\n");
    auto all = readFileEnd(log, 1000);
    ASSERT_TRUE(all);
    EXPECT_TRUE(all->whole);
    EXPECT_EQ(all->bytes, "line one\r\nline two\r\n");
    // The file is exactly 20 bytes long, and a limit equal to the size still counts as whole.
    auto exact = readFileEnd(log, 20);
    ASSERT_TRUE(exact);
    EXPECT_TRUE(exact->whole);
    // The last 12 of 20 bytes start after the eight of "line one", at its line end. The cut is by
    // bytes and isn't moved to the start of a line.
    auto tail = readFileEnd(log, 12);
    ASSERT_TRUE(tail);
    EXPECT_FALSE(tail->whole);
    EXPECT_EQ(tail->bytes, "\r\nline two\r\n");
}

TEST_F(Files, ListingsFindTheNamesWithTheEnding) {
    for (const char* name : {"1-000001.json", "1-000001.eml", "1-000002.json", "1-000003.json.tmp", ".json"}) {
        put(at(name), "x");
    }
    // ".json" has the ending but nothing before it and is left out; "1-000003.json.tmp" ends
    // differently, so a half-written file isn't picked up.
    auto names = namesEndingIn(utf8(root_), ".json");
    ASSERT_TRUE(names) << names.error().text();
    // Sorted so that the comparison doesn't depend on the order in which the system lists a
    // folder.
    std::sort(names->begin(), names->end());
    EXPECT_EQ(*names, (std::vector<std::string>{"1-000001.json", "1-000002.json"}));
    // No match is a success with an empty list, unlike a missing folder, which is an error.
    auto none = namesEndingIn(utf8(root_), ".txt");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST_F(Files, WhatAPathNames) {
    put(at("file"), "x");
    EXPECT_EQ(entryKind(at("file")).value(), EntryKind::file);
    EXPECT_EQ(entryKind(utf8(root_)).value(), EntryKind::folder);
    EXPECT_EQ(entryKind(at("nothing")).value(), EntryKind::none);
    // A missing parent also answers none rather than an error.
    EXPECT_EQ(entryKind(at("nothing/below")).value(), EntryKind::none);
}

TEST_F(Files, AFolderStateNamesTheFolderAndMovesWithItsEntries) {
    std::string queue = at("queue");
    ASSERT_FALSE(makeProgramFolders(queue));
    auto before = folderState(queue);
    ASSERT_TRUE(before) << before.error().text();
    EXPECT_EQ(before->folder, *fileID(queue));
    EXPECT_NE(before->folder, *fileID(utf8(root_)));
    // Both values must count nanoseconds from the same starting point to be comparable. A minute
    // of leeway allows for clocks that differ a little.
    EXPECT_LT(std::abs(fileSystemNow() - before->changedNanos), int64_t{60'000'000'000});

    // File systems can stamp times in coarse steps; without the pause both states could carry the
    // same time.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    put(joinPath(queue, "1-000001.json"), "{}");
    auto after = folderState(queue);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->folder, before->folder);
    EXPECT_GT(after->changedNanos, before->changedNanos);
}

TEST_F(Files, ASecondNameOrCopyAndAMove) {
    std::string failed = at("failed"), queue = at("queue");
    ASSERT_FALSE(makeProgramFolders(failed));
    ASSERT_FALSE(makeProgramFolders(queue));
    std::string kept = joinPath(failed, "1-000001.eml"), back = joinPath(queue, "1-000001.eml");
    put(kept, "the scan");
    put(back, "a copy left by a crash");
    // The target name is taken, which a plain hard link would refuse, so the leftover has to make
    // way first.
    ASSERT_FALSE(linkOrCopy(kept, back));
    EXPECT_EQ(contentOf(back), "the scan");
    EXPECT_EQ(contentOf(kept), "the scan");

    // Removing this name leaves the scan under the other, even if both were one file, and the move
    // then starts with a free target.
    ASSERT_FALSE(removeFile(back));
    ASSERT_FALSE(moveFile(kept, back));
    EXPECT_EQ(contentOf(back), "the scan");
    EXPECT_FALSE(exists(kept));
}

TEST_F(Files, ACopyThroughATemporaryFileReplacesTheTarget) {
    std::string program = at("program"), installed = at("installed");
    std::string bytes(300000, '\0');
    // Multiplying by 7 runs through all 256 byte values, zeros and line ends included, so a copy
    // that stops at a zero or converts line ends would show.
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<char>(i * 7);
    put(program, bytes);
    put(installed, "the old version");
    ASSERT_FALSE(copyFile(program, installed, ViaTemp::yes, Access::program));
    EXPECT_EQ(contentOf(installed), bytes);
    EXPECT_FALSE(exists(installed + ".tmp"));
    // A missing source has to fail before the target is touched.
    EXPECT_EQ(codeOf(copyFile(at("missing"), installed, ViaTemp::yes)), ENOENT);
    EXPECT_EQ(contentOf(installed), bytes);
}

// Paths are UTF-8 text in the program; the names on disk must be those characters, not
// their bytes read in some other code page.
TEST_F(Files, NamesBeyondASCIIAreTheSameCharactersOnDisk) {
    std::string folder = at("Scans \xC3\xA4\xC3\xB6\xC3\xBC \xE2\x82\xAC");  // "Scans äöü €"
    // Neither folder exists yet, so the parent has to be made along with "queue".
    ASSERT_FALSE(makeProgramFolders(joinPath(folder, "queue")));
    std::string file = joinPath(joinPath(folder, "queue"), "\xC3\xA9t\xC3\xA9.json");  // "été.json"
    ASSERT_FALSE(writeFile(file, "{}", ViaTemp::yes));
    // The standard library looks for the names here, so a wrong conversion in the module can't
    // hide by being wrong the same way twice.
    EXPECT_TRUE(fs::exists(root_ / fs::path(u8"Scans äöü €") / u8"queue" / u8"été.json"));
    auto names = namesEndingIn(joinPath(folder, "queue"), ".json");
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, std::vector<std::string>{"\xC3\xA9t\xC3\xA9.json"});
    EXPECT_EQ(contentOf(file), "{}");
}

TEST_F(Files, PathsSplitWhereTheyWereJoined) {
    std::string folder = utf8(root_);
    std::string path = joinPath(folder, "config.json");
    EXPECT_EQ(folderOf(path), folder);
    EXPECT_EQ(nameOf(path), "config.json");
    EXPECT_EQ(nameOf("config.json"), "config.json");
    // A bare name lies in the current folder, so the answer is "." and not an empty text.
    EXPECT_EQ(folderOf("config.json"), ".");
}

}  // namespace
}  // namespace ferrovane::platform
