// File and directory services on real files in temporary directories.
#include "system/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>

#include "support/common/pty_pair.h"
#include "support/common/test_data.h"

namespace {

void write_file(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// Seven bits of years since 1980, four of month and five of day: 2024-07-15 is 44 << 9 | 7 << 5 |
// 15 = 22767.
constexpr uint16_t pack_date(int year, int month, int day) { return uint16_t((year - 1980) << 9 | month << 5 | day); }
// Seconds are stored halved to fit five bits: 13:45:30 is 13 << 11 | 45 << 5 | 15 = 28079.
constexpr uint16_t pack_time(int hour, int minute, int second) {
    return uint16_t(hour << 11 | minute << 5 | second / 2);
}

// timegm reads the fields as UTC whatever TZ says, so the expected values do not depend on the
// local time conversion under test.
int64_t utc(int year, int month, int day, int hour, int minute, int second) {
    tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return int64_t(timegm(&t));
}

// Central European time, written out so that no zone database is needed.
class LocalTime : public ::testing::Test {
protected:
    void SetUp() override {
        // The sign in a POSIX zone is reversed: CET-1 lies one hour ahead of UTC. Summer time runs
        // from the last Sunday of March to the last Sunday of October, ending at 03:00.
        setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        tzset();
    }
    void TearDown() override {
        unsetenv("TZ");
        tzset();
    }
};

// Collects names until a call returns non-zero; a search without a match gives an empty list. The
// mask goes through unchanged, and 0x10 lets directories in.
std::vector<std::string> find_all(const std::string& pattern, int mask) {
    std::vector<std::string> names;
    FindRecord record;
    for (int r = find_first(pattern.c_str(), mask, &record); r == 0; r = find_next(&record))
        names.push_back(record.name);
    return names;
}

// Directory entries come in no fixed order, so the tests compare sets.
std::set<std::string> as_set(const std::vector<std::string>& names) { return {names.begin(), names.end()}; }

}  // namespace

TEST_F(LocalTime, PackedTimeIsLocalTimeBothWays) {
    // 13:45:30 in summer is 11:45:30 UTC; in winter, 12:45:30 UTC.
    struct Case {
        int64_t unix_seconds;
        PackedTime packed;
    };
    const Case cases[] = {
        {utc(2024, 7, 15, 11, 45, 30), {pack_date(2024, 7, 15), pack_time(13, 45, 30)}},
        {utc(2024, 1, 15, 12, 45, 30), {pack_date(2024, 1, 15), pack_time(13, 45, 30)}},
        {utc(1979, 12, 31, 23, 0, 0), {pack_date(1980, 1, 1), pack_time(0, 0, 0)}},  // local midnight 1980
        {utc(2000, 2, 29, 22, 59, 58), {pack_date(2000, 2, 29), pack_time(23, 59, 58)}},
    };
    for (const Case& c : cases) {
        const PackedTime packed = packed_from_time(c.unix_seconds);
        EXPECT_EQ(packed.date, c.packed.date) << c.unix_seconds;
        EXPECT_EQ(packed.time, c.packed.time) << c.unix_seconds;
        // The way back is exact because every case has an even number of seconds.
        EXPECT_EQ(time_from_packed(c.packed), c.unix_seconds);
    }
}

TEST_F(LocalTime, OddSecondsRoundDownToTheTwoSecondStep) {
    const PackedTime packed = packed_from_time(utc(2024, 7, 15, 11, 45, 31));
    // 31 / 2 is stored as 15, which reads back as 30, so the round trip loses one second.
    EXPECT_EQ(packed.time, pack_time(13, 45, 30));
    EXPECT_EQ(time_from_packed(packed), utc(2024, 7, 15, 11, 45, 30));
}

// Seven bits of year reach from 1980 to 1980 + 127 = 2107. The limits are local times, hence one
// hour earlier in UTC.
TEST_F(LocalTime, MomentsOutsideTheRangeAreClamped) {
    const PackedTime first{pack_date(1980, 1, 1), 0};
    const PackedTime last{pack_date(2107, 12, 31), pack_time(23, 59, 58)};
    // The second value is one second before local midnight of 1980-01-01. INT64_MIN shows that the
    // clamp also holds where adding a zone offset could overflow.
    const int64_t before[] = {0, utc(1979, 12, 31, 22, 59, 59), -5000000000LL, INT64_MIN};
    for (int64_t t : before) {
        EXPECT_EQ(packed_from_time(t).date, first.date) << t;
        EXPECT_EQ(packed_from_time(t).time, first.time) << t;
    }
    // The first value is local midnight of 2108-01-01, the first moment that no longer fits.
    const int64_t after[] = {utc(2107, 12, 31, 23, 0, 0), utc(2200, 6, 1, 0, 0, 0), INT64_MAX};
    for (int64_t t : after) {
        EXPECT_EQ(packed_from_time(t).date, last.date) << t;
        EXPECT_EQ(packed_from_time(t).time, last.time) << t;
    }
    EXPECT_EQ(time_from_packed(first), utc(1979, 12, 31, 23, 0, 0));
    EXPECT_EQ(time_from_packed(last), utc(2107, 12, 31, 22, 59, 58));
}

TEST_F(LocalTime, FieldsOutOfRangeAreClampedOnTheWayIn) {
    EXPECT_EQ(time_from_packed({0, 0}), time_from_packed({pack_date(1980, 1, 1), 0}));  // month 0, day 0
    // The day is cut to the length of its month; February 31 does not roll over into March.
    EXPECT_EQ(time_from_packed({pack_date(2023, 2, 31), 0}), time_from_packed({pack_date(2023, 2, 28), 0}));
    EXPECT_EQ(time_from_packed({pack_date(2023, 15, 1), 0}), time_from_packed({pack_date(2023, 12, 1), 0}));
    // All bits of the time are set, which reads as 31:63:62, and each field is clamped by itself.
    EXPECT_EQ(time_from_packed({pack_date(2023, 5, 1), uint16_t(31 << 11 | 63 << 5 | 31)}),
              time_from_packed({pack_date(2023, 5, 1), pack_time(23, 59, 58)}));
}

TEST_F(LocalTime, SetTimeStampsTheFileAndGetTimeReadsItBack) {
    const std::string path = make_temp_dir() + "/stamped.bin";
    FileHandle handle = -1;
    ASSERT_EQ(file_create(path.c_str(), 0, &handle), 0);
    int32_t written = 0;
    ASSERT_EQ(file_write(handle, 3, "abc", &written), 0);
    const uint16_t date = pack_date(2019, 3, 9), time = pack_time(8, 7, 6);
    // Stamped after the write, since writing data sets the modification time anew.
    ASSERT_EQ(file_set_time(handle, date, time), 0);
    ASSERT_EQ(file_close(handle), 0);

    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // March 9 is before summer time starts, so 08:07:06 local is 07:07:06 UTC.
    EXPECT_EQ(int64_t(st.st_mtime), utc(2019, 3, 9, 7, 7, 6));

    // Opened afresh, so the time read back comes from the file and not from the earlier handle.
    ASSERT_EQ(file_open(path.c_str(), 0, &handle), 0);
    uint16_t got_date = 0, got_time = 0;
    ASSERT_EQ(file_get_time(handle, &got_date, &got_time), 0);
    EXPECT_EQ(got_date, date);
    EXPECT_EQ(got_time, time);
    EXPECT_EQ(file_close(handle), 0);
}

TEST(FileOpen, ModeOutsideTheRangeGivesMinusOneAndLeavesTheHandle) {
    const std::string path = make_temp_dir() + "/f";
    write_file(path, "x");
    // An arbitrary value that must survive each failed open below.
    FileHandle handle = 1234;
    EXPECT_EQ(file_open(path.c_str(), 7, &handle), -1);
    EXPECT_EQ(file_open(path.c_str(), -1, &handle), -1);
    EXPECT_NE(file_open(path.c_str(), 3, &handle), 0);
    EXPECT_NE(file_open((path + "-missing").c_str(), 0, &handle), 0);
    EXPECT_EQ(handle, 1234);
}

TEST(FileOpen, ModeZeroIsReadOnly) {
    const std::string path = make_temp_dir() + "/f";
    write_file(path, "hello");
    FileHandle handle = -1;
    ASSERT_EQ(file_open(path.c_str(), 0, &handle), 0);
    // The handle is used as a plain descriptor here. The flags must show read-only access and no
    // leftover O_NONBLOCK.
    EXPECT_EQ(fcntl(handle, F_GETFL) & (O_ACCMODE | O_NONBLOCK), O_RDONLY);
    // A failed write must leave the count alone, so it starts at a value that no write returns.
    int32_t written = -7;
    EXPECT_NE(file_write(handle, 1, "x", &written), 0);
    EXPECT_EQ(written, -7);
    char buffer[8] = {};
    int32_t got = 0;
    // Asking for 8 bytes of a 5 byte file succeeds with a count of 5.
    EXPECT_EQ(file_read(handle, 8, buffer, &got), 0);
    EXPECT_EQ(std::string(buffer, size_t(got)), "hello");
    file_close(handle);
}

// A file the user may read but not write can be opened for sending.
TEST(FileOpen, ReadOnlyFileOfAnotherUserOpensWithModeZero) {
    char dir_template[] = "/tmp/pcord-ro-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    const std::string path = dir + "/readonly.txt";
    write_file(path, "data");
    // mkdtemp makes the directory accessible to its owner alone; the other user needs search
    // permission to reach the file.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);

    // The ids are dropped in a child so that the test process keeps its own. The group goes first,
    // because after setuid the right to change it is gone. Assertions in the child would not reach
    // the parent, so the exit code reports: 10 ids not changed, 1 reading refused, 2 or 3 a
    // writing mode accepted.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // As root, become another user so that permissions apply.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(10);
        FileHandle handle = -1;
        if (file_open(path.c_str(), 0, &handle) != 0) _exit(1);
        file_close(handle);
        if (file_open(path.c_str(), 2, &handle) == 0) _exit(2);
        if (file_open(path.c_str(), 1, &handle) == 0) _exit(3);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Cleaned up before the checks, since a failing ASSERT returns at once.
    unlink(path.c_str());
    rmdir(dir.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// On Linux a plain read-only open() of a directory succeeds, so file_open has to refuse it by
// itself.
TEST(FileOpen, DirectoryIsRefused) {
    const std::string dir = make_temp_dir();
    FileHandle handle = 1234;
    EXPECT_NE(file_open(dir.c_str(), 0, &handle), 0);
    EXPECT_EQ(handle, 1234);
}

// A blocking read-only open of a FIFO waits for a writer, so file_open must return without one.
// The handle must still be a blocking one afterwards, or later reads could return early.
TEST(FileOpen, FifoWithoutWriterDoesNotHangTheOpen) {
    const std::string path = make_temp_dir() + "/fifo";
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    FileHandle handle = -1;
    ASSERT_EQ(file_open(path.c_str(), 0, &handle), 0);
    EXPECT_EQ(fcntl(handle, F_GETFL) & O_NONBLOCK, 0);
    file_close(handle);
}

TEST(FileCreate, EmptiesAnExistingFile) {
    const std::string path = make_temp_dir() + "/out";
    write_file(path, "old contents");
    FileHandle handle = -1;
    ASSERT_EQ(file_create(path.c_str(), 0, &handle), 0);
    EXPECT_EQ(fcntl(handle, F_GETFL) & O_ACCMODE, O_RDWR);
    int32_t written = 0;
    // Shorter than the old contents, so any tail that was not cut off would show in the final
    // comparison.
    ASSERT_EQ(file_write(handle, 3, "new", &written), 0);
    EXPECT_EQ(written, 3);
    file_close(handle);
    EXPECT_EQ(read_text(path), "new");
}

TEST(FileCreate, ReplacesASymbolicLinkAndNeverWritesThroughIt) {
    const std::string dir = make_temp_dir();
    const std::string outside = make_temp_dir();
    write_file(outside + "/victim", "keep me");
    struct Case {
        const char* name;
        std::string target;
    };
    // An existing target would be overwritten, a missing one created and a directory refused if
    // the link were followed.
    const Case cases[] = {
        {"to-file", outside + "/victim"},
        {"dangling", outside + "/not-there"},
        {"to-directory", outside},
    };
    for (const Case& c : cases) {
        const std::string link = dir + "/" + c.name;
        ASSERT_EQ(symlink(c.target.c_str(), link.c_str()), 0);
        FileHandle handle = -1;
        ASSERT_EQ(file_create(link.c_str(), 0, &handle), 0) << c.name;
        int32_t written = 0;
        ASSERT_EQ(file_write(handle, 4, "data", &written), 0);
        file_close(handle);
        struct stat st {};
        // lstat looks at the link's own path without following it, so a regular file here proves
        // that the link was replaced.
        ASSERT_EQ(lstat(link.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
        EXPECT_EQ(read_text(link), "data") << c.name;
    }
    EXPECT_EQ(read_text(outside + "/victim"), "keep me");
    EXPECT_NE(access((outside + "/not-there").c_str(), F_OK), 0);
    // The count also shows that no extra file was left in the target directory.
    EXPECT_EQ(find_all(outside + "/*", 0x10).size(), 3u);  // ".", "..", "victim"
}

TEST(FileReadWrite, ReadAtTheEndGivesZeroAndSeekFromTheEndGivesTheLength) {
    const std::string path = make_temp_dir() + "/f";
    write_file(path, "0123456789");
    FileHandle handle = -1;
    ASSERT_EQ(file_open(path.c_str(), 2, &handle), 0);
    char buffer[16];
    int32_t got = -1;
    ASSERT_EQ(file_read(handle, 16, buffer, &got), 0);
    EXPECT_EQ(got, 10);
    ASSERT_EQ(file_read(handle, 16, buffer, &got), 0);
    EXPECT_EQ(got, 0);
    int32_t position = -1;
    // The second argument chooses the origin: 0 the start, 1 the current position, 2 the end.
    // Moving 0 from the end therefore gives the length.
    ASSERT_EQ(file_seek(handle, 2, 0, &position), 0);
    EXPECT_EQ(position, 10);
    ASSERT_EQ(file_seek(handle, 0, 4, &position), 0);
    EXPECT_EQ(position, 4);
    // From position 4, two back is 2, so the next three bytes are "234".
    ASSERT_EQ(file_seek(handle, 1, -2, &position), 0);
    EXPECT_EQ(position, 2);
    ASSERT_EQ(file_read(handle, 3, buffer, &got), 0);
    EXPECT_EQ(std::string(buffer, 3), "234");

    position = -1;
    // A bad origin gives exactly -1, and a seek before the start fails; neither touches position.
    EXPECT_EQ(file_seek(handle, 4, 0, &position), -1);
    EXPECT_NE(file_seek(handle, 0, -1, &position), 0);
    EXPECT_EQ(position, -1);
    EXPECT_EQ(file_read(handle, -1, buffer, &got), -1);
    EXPECT_EQ(file_close(handle), 0);
    // Nothing is opened in between, so the closed number is not reused and both calls must fail.
    EXPECT_NE(file_close(handle), 0);
    EXPECT_NE(file_read(handle, 1, buffer, &got), 0);
}

TEST(FileSize, RegularFilesOnlyAndSixtyFourBits) {
    const std::string dir = make_temp_dir();
    write_file(dir + "/five", "12345");
    int64_t size = -1;
    ASSERT_EQ(file_size((dir + "/five").c_str(), &size), 0);
    EXPECT_EQ(size, 5);

    // A sparse file of 3 GiB: its size must not wrap.
    const std::string big = dir + "/big";
    const int fd = open(big.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t(3) << 30), 0);
    close(fd);
    ASSERT_EQ(file_size(big.c_str(), &size), 0);
    // 3 << 30 is 3221225472, above the 32-bit signed limit of 2147483647; cut to 32 bits it would
    // read as -1073741824.
    EXPECT_EQ(size, int64_t(3) << 30);

    size = -1;
    EXPECT_NE(file_size(dir.c_str(), &size), 0);
    EXPECT_NE(file_size((dir + "/missing").c_str(), &size), 0);
    EXPECT_EQ(size, -1);
}

TEST(FileDelete, ZeroWhenDeletedElseMinusOne) {
    const std::string path = make_temp_dir() + "/f";
    write_file(path, "");
    EXPECT_EQ(file_delete(path.c_str()), 0);
    // The file is gone after the first call, so the second shows the failure result.
    EXPECT_EQ(file_delete(path.c_str()), -1);
}

// Several kinds of entry share the .txt ending, so a pattern alone cannot tell them apart. The
// pipe and the dangling link must stay out of all results, the folder appears only with mask 0x10,
// and link.txt counts as the file it names.
class FindTest : public ::testing::Test {
protected:
    std::string dir = make_temp_dir();
    void SetUp() override {
        write_file(dir + "/a.txt", "1");
        write_file(dir + "/b.txt", "22");
        write_file(dir + "/A.TXT", "333");
        write_file(dir + "/c.dat", "");
        write_file(dir + "/a-rather-long-file-name.txt", "4444");
        write_file(dir + "/.hidden.txt", "55555");
        mkdir((dir + "/folder.txt").c_str(), 0755);
        mkfifo((dir + "/pipe.txt").c_str(), 0600);
        // The relative target is resolved from the link's own directory, so it names a.txt beside
        // it.
        symlink("a.txt", (dir + "/link.txt").c_str());
        symlink("nowhere", (dir + "/dangling.txt").c_str());
    }
};

TEST_F(FindTest, StarAndQuestionMarkMatchTheNamePartCaseSensitively) {
    struct Case {
        const char* pattern;
        int mask;
        std::set<std::string> names;
    };
    // Unlike in a shell, a leading dot needs no explicit match, so "*.txt" finds .hidden.txt. That
    // name also fits "*.*.*", with nothing before its first dot.
    const Case cases[] = {
        {"*.txt", 0, {"a.txt", "b.txt", "a-rather-long-file-name.txt", ".hidden.txt", "link.txt"}},
        {"*.txt", 0x10, {"a.txt", "b.txt", "a-rather-long-file-name.txt", ".hidden.txt", "link.txt", "folder.txt"}},
        {"?.txt", 0, {"a.txt", "b.txt"}},
        {"?.TXT", 0, {"A.TXT"}},
        {"*",
         0x10,
         {".", "..", "a.txt", "b.txt", "A.TXT", "c.dat", "a-rather-long-file-name.txt", ".hidden.txt", "folder.txt",
          "link.txt"}},
        {"a*t", 0, {"a.txt", "a-rather-long-file-name.txt"}},
        {"*.t?t", 0, {"a.txt", "b.txt", "a-rather-long-file-name.txt", ".hidden.txt", "link.txt"}},
        {"c.dat", 0, {"c.dat"}},
        {"*.*.*", 0, {".hidden.txt"}},  // "*" may match nothing
        {"*.none", 0x10, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(as_set(find_all(dir + "/" + c.pattern, c.mask)), c.names) << c.pattern;
}

TEST_F(FindTest, RecordHoldsTheRealNameAndSize) {
    FindRecord record;
    ASSERT_EQ(find_first((dir + "/a-rather-*").c_str(), 0, &record), 0);
    EXPECT_EQ(record.name, "a-rather-long-file-name.txt");
    EXPECT_EQ(record.size, 4);
    EXPECT_EQ(record.directory, dir + "/");
    // 18 marks the end of the search, and asking again gives the same result.
    EXPECT_EQ(find_next(&record), 18);
    EXPECT_EQ(find_next(&record), 18);

    ASSERT_EQ(find_first((dir + "/link.*").c_str(), 0, &record), 0);
    // The link itself would measure 5 bytes, the length of its target text "a.txt".
    EXPECT_EQ(record.size, 1);  // the size of what the link names
    find_close(&record);
}

TEST_F(FindTest, BackslashSeparatesTheDirectoryPart) {
    mkdir((dir + "/sub").c_str(), 0755);
    write_file(dir + "/sub/x.c", "");
    FindRecord record;
    ASSERT_EQ(find_first((dir + "/sub\\*.c").c_str(), 0, &record), 0);
    EXPECT_EQ(record.name, "x.c");
    // The directory part is kept as typed, with its backslash, so that a name can be appended
    // directly.
    EXPECT_EQ(record.directory, dir + "/sub\\");
    find_close(&record);
}

TEST_F(FindTest, NothingMatchingOrNoDirectoryIsNonZero) {
    FindRecord record;
    EXPECT_NE(find_first((dir + "/*.none").c_str(), 0x10, &record), 0);
    EXPECT_NE(find_first((dir + "/missing/*").c_str(), 0x10, &record), 0);
    // A regular file in the place of the directory fails like a missing directory.
    EXPECT_NE(find_first((dir + "/a.txt/*").c_str(), 0x10, &record), 0);
    // Continuing after a failed find_first reports the end of the search.
    EXPECT_EQ(find_next(&record), 18);
}

TEST_F(FindTest, PatternWithoutDirectoryScansTheCurrentDirectory) {
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    // The current directory belongs to the whole process, so the names are collected first and
    // checked only after it has been restored.
    const auto names = as_set(find_all("?.txt", 0));
    ASSERT_EQ(chdir(previous), 0);
    EXPECT_EQ(names, (std::set<std::string>{"a.txt", "b.txt"}));
}

TEST(TextPosition, FirstOccurrenceOrMinusOne) {
    struct Case {
        const char* needle;
        const char* haystack;
        int position;
    };
    // Positions count from 0. An empty needle gives -1, where strstr would report a match at the
    // start. "aab" in "aaab" needs a new try from the second character after a partial match.
    const Case cases[] = {
        {"*", "dir\\*.txt", 4}, {"?", "a?b?", 1}, {"abd", "ababd", 2}, {"aab", "aaab", 1}, {"x", "abc", -1},
        {"", "abc", -1},        {"", "", -1},     {"abc", "ab", -1},   {"abc", "abc", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(text_position(c.needle, c.haystack), c.position) << c.needle << " in " << c.haystack;
}

TEST(FileWrite, AFullDiskShowsAsASmallerCount) {
    FileHandle handle = -1;
    // Each write to /dev/full fails with "no space left", which stands in for a full disk.
    ASSERT_EQ(file_open("/dev/full", 1, &handle), 0);
    int32_t written = -1;
    // The call itself reports success, so a caller has to compare the count with the size it asked
    // for.
    EXPECT_EQ(file_write(handle, 512, std::string(512, 'x').data(), &written), 0);
    EXPECT_EQ(written, 0);
    file_close(handle);
}
