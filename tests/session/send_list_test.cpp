// The send list over real directories, display names and header names.
#include "session/send_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "protocol/numbered_name.h"
#include "support/common/pty_pair.h"
#include "system/file.h"

namespace {

// The stream is a temporary, so the file is written and closed before the function returns.
void touch(const std::string& path) { std::ofstream(path, std::ios::binary) << "x"; }

// The names a search returns, in the order it returns them.
std::vector<std::string> search_order(const std::string& pattern) {
    std::vector<std::string> names;
    FindRecord record;
    // The record carries the search from find_first to find_next, and any result but 0 ends it.
    // Names with a leading dot are skipped here because the send list skips them too.
    for (int r = find_first(pattern.c_str(), 0x10, &record); r == 0; r = find_next(&record))
        if (record.name[0] != '.') names.push_back(record.name);
    return names;
}

// Runs with the current directory set to dir.
struct InDirectory {
    // Holds the old directory for the destructor, which goes back even when a failed ASSERT leaves
    // the test early. The current directory belongs to the whole process, so without this later
    // tests would run in the wrong place.
    char previous[4096];
    explicit InDirectory(const std::string& dir) {
        EXPECT_NE(getcwd(previous, sizeof previous), nullptr);
        EXPECT_EQ(chdir(dir.c_str()), 0);
    }
    ~InDirectory() { EXPECT_EQ(chdir(previous), 0); }
};

}  // namespace

TEST(SendList, PlainPathsAsGivenAndMatchesInSearchOrder) {
    const std::string dir = make_temp_dir();
    for (const char* name : {"one.txt", "two.txt", "three.txt", "skip.dat"}) touch(dir + "/" + name);
    // A directory search promises no sorted order, so the expected order is taken from a search of
    // the same pattern.
    const auto order = search_order(dir + "/*.txt");
    // The loop below indexes order[0] to order[2], so the test must stop here if there are fewer.
    ASSERT_EQ(order.size(), 3u);

    // Five entries come from four arguments: one plain path, three matches, one plain path, and
    // nothing for the pattern without a match. A path without a wildcard keeps its backslash and
    // need not exist.
    const SendList list = build_send_list({"missing/plain.bin", dir + "/*.txt", "C:odd\\name", dir + "/none*"});
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list[0], "missing/plain.bin");  // not looked up
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(list[1 + i], dir + "/" + order[i]);
    EXPECT_EQ(list[4], "C:odd\\name");
}

TEST(SendList, NamesBeginningWithADotComeOnlyAsPlainPaths) {
    const std::string dir = make_temp_dir();
    touch(dir + "/.profile");
    touch(dir + "/visible");
    mkdir((dir + "/subdir").c_str(), 0755);
    // The first pattern finds the visible file and the subdirectory. The second fits .profile but
    // adds nothing, since a wildcard does not bring in a dot name even when the dot is spelled
    // out.
    const SendList list = build_send_list({dir + "/*", dir + "/.pro?ile", dir + "/.profile"});
    // Leaves out the last entry, the plain path; the matches go into a set because their order is
    // not fixed.
    const std::set<std::string> matched(list.begin(), list.end() - 1);
    EXPECT_EQ(matched, (std::set<std::string>{dir + "/visible", dir + "/subdir"}));  // a subdirectory is listed
    EXPECT_EQ(list.size(), 3u);
    EXPECT_EQ(list.back(), dir + "/.profile");
}

TEST(SendList, DirectoryPartWithSlashesOrBackslashes) {
    const std::string dir = make_temp_dir();
    mkdir((dir + "/d1").c_str(), 0755);
    mkdir((dir + "/d1/d2").c_str(), 0755);
    touch(dir + "/d1/d2/a.c");
    touch(dir + "/d1/d2/b.c");
    touch(dir + "/top.c");
    // The patterns below are relative, so they are searched from here until the test ends.
    InDirectory here(dir);

    struct Case {
        const char* pattern;
        const char* prefix;
    };
    // Each mix of separators must give the same prefix with forward slashes only; a backslash left
    // in would be part of a file name here and the open below would fail.
    const Case cases[] = {
        {"d1/d2/*.c", "d1/d2/"}, {"d1\\d2\\*.c", "d1/d2/"}, {"d1/d2\\?.c", "d1/d2/"}, {"d1\\d2/*", "d1/d2/"}};
    for (const Case& c : cases) {
        const SendList list = build_send_list({c.pattern});
        ASSERT_EQ(list.size(), 2u) << c.pattern;
        std::set<std::string> names;
        for (const std::string& entry : list) {
            EXPECT_EQ(entry.rfind(c.prefix, 0), 0u) << entry;
            names.insert(display_name(entry));
            FileHandle handle = -1;
            EXPECT_EQ(file_open(entry.c_str(), 0, &handle), 0) << entry;  // every match can be opened as listed
            file_close(handle);
        }
        EXPECT_EQ(names, (std::set<std::string>{"a.c", "b.c"})) << c.pattern;
    }
    EXPECT_EQ(build_send_list({"*.c"}), SendList{"top.c"});
}

TEST(SendList, EveryMatchIsKeptWithoutACap) {
    const std::string dir = make_temp_dir();
    // Makes each full path longer than an 80-byte buffer could hold with its closing zero.
    const std::string deep = dir + "/a-directory-name-long-enough-to-pass-eighty-characters-in-all";
    mkdir(deep.c_str(), 0755);
    for (int i = 0; i < 30; ++i) touch(deep + "/file-" + std::to_string(i) + ".dat");
    touch(dir + "/later.dat");
    const SendList list = build_send_list({deep + "/*.dat", dir + "/*.dat"});
    // 30 from the deep directory and 1 from the outer one, whose pattern does not fit the
    // subdirectory's name.
    ASSERT_EQ(list.size(), 31u);
    std::set<std::string> names;
    for (size_t i = 0; i < 30; ++i) {
        EXPECT_GT(list[i].size(), 79u);
        names.insert(display_name(list[i]));
    }
    // 30 distinct names in 30 entries: no match is lost or listed twice.
    EXPECT_EQ(names.size(), 30u);
    EXPECT_EQ(list[30], dir + "/later.dat");
}

TEST(DisplayName, PartAfterTheLastSeparator) {
    struct Case {
        const char* path;
        const char* name;
    };
    // Slash and backslash count alike, and the later of the two decides. A colon does not
    // separate, CR and LF are dropped, and a path that ends in a separator has an empty name.
    const Case cases[] = {
        {"dir\\sub\\file.txt", "file.txt"},
        {"dir/sub/file.txt", "file.txt"},
        {"a/b\\c", "c"},
        {"a\\b/c", "c"},
        {"file.txt", "file.txt"},
        {"dir\\", ""},
        {"dir/", ""},
        {"C:file.txt", "C:file.txt"},
        {"dir/fi\r\nle", "file"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(display_name(c.path), c.name) << c.path;
}

TEST(HeaderName, LongNamesAreShortenedToSixteenKeepingTheExtension) {
    struct Case {
        const char* name;
        const char* sent;
    };
    // The limit is 16 bytes. An extension of up to 8 bytes with its dot is kept and the stem gets
    // the rest: ".tar" takes 4, so "a-very-long-name" keeps 12. A cut inside a two-byte character
    // moves back: 'a' and five such characters make 11 bytes, as a sixth would need 13, so that
    // name is 15 long.
    const Case cases[] = {
        {"exactly-16-chars", "exactly-16-chars"},
        {"short.txt", "short.txt"},
        {"a-very-long-name.tar", "a-very-long-.tar"},
        {"archive-of-2024.tar.gz", "archive-of-20.gz"},  // the last dot starts the extension
        {"no-extension-at-all-here", "no-extension-at-"},
        {"report.finalversion2", "report.finalvers"},      // an extension over 8 with its dot is cut
        {"longbasename-xyz.abcdefg", "longbase.abcdefg"},  // 8 with its dot is kept
        {".a-long-dot-file-name", ".a-long-dot-file"},     // a leading dot is no extension
        {"name-ending-in-a-dot.", "name-ending-in-."},
        {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9.txt",
         "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9.txt"},
        {"a\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9.txt",
         "a\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9.txt"},  // no split character
    };
    for (const Case& c : cases) {
        const std::string sent = header_name(c.name);
        EXPECT_EQ(sent, c.sent) << c.name;
        EXPECT_LE(sent.size(), 16u);
    }
}

TEST(NumberedName, TheNumberGoesBeforeTheKeptExtensionWithinTheLimit) {
    struct Case {
        const char* name;
        int number;
        size_t limit;
        const char* numbered;
    };
    // The number and the kept extension are set aside first and the stem gets what is left. With a
    // limit of 16, "~1" and ".gz" leave 11 bytes, "backup-2024"; "~12" leaves 10. For x.abcdefg,
    // "~123456" and the extension leave just the x, but one digit more leaves nothing, so the name
    // is cut to 8 bytes as if it had no extension.
    const Case cases[] = {
        {"backup-2024-02-29.tar.gz", 1, 16, "backup-2024~1.gz"},
        {"backup-2024-02-29.tar.gz", 12, 16, "backup-202~12.gz"},
        {"a.txt", 1, 16, "a~1.txt"},
        {"README", 3, 16, "README~3"},
        {".profile", 1, 16, ".profile~1"},                    // a leading dot is no extension
        {"report.finalversion2", 1, 16, "report.finalve~1"},  // nor is one over 8 with its dot
        {"x.abcdefg", 123456, 16, "x~123456.abcdefg"},
        {"x.abcdefg", 1234567, 16, "x.abcdef~1234567"},  // no room left: the extension is cut with the rest
        {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9.txt", 1, 16,
         "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9~1.txt"},  // no split character
        {"backup-2024-0.gz", 1, 0, "backup-2024-0~1.gz"},    // no limit
    };
    for (const Case& c : cases) {
        const std::string numbered = numbered_name(c.name, c.number, c.limit);
        EXPECT_EQ(numbered, c.numbered) << c.name << " " << c.number;
    }
}

TEST(BatchHeaderNames, EveryEntryGoesUnderADistinctName) {
    struct Case {
        std::vector<std::string> paths;
        std::vector<std::string> names;
    };
    // The first of several equal names keeps the plain form and later ones get a number, built
    // from the full name and not the shortened one. Names that files already have are set aside
    // before numbers are given: with a~1.txt in the batch, the second a.txt becomes a~2.txt even
    // when a~1.txt comes last.
    const Case cases[] = {
        {{"a.txt", "b.txt"}, {"a.txt", "b.txt"}},
        {{"backup-2024-01-31.tar.gz", "backup-2024-02-29.tar.gz"}, {"backup-2024-0.gz", "backup-2024~1.gz"}},
        {{"one/a.txt", "two/a.txt", "three\\a.txt"}, {"a.txt", "a~1.txt", "a~2.txt"}},
        // A file whose own name is a numbered form keeps it, before or after.
        {{"x/a.txt", "y/a.txt", "a~1.txt"}, {"a.txt", "a~2.txt", "a~1.txt"}},
        {{"a~1.txt", "x/a.txt", "y/a.txt"}, {"a~1.txt", "a.txt", "a~2.txt"}},
        // The same path twice goes twice, under two names.
        {{"a.txt", "a.txt"}, {"a.txt", "a~1.txt"}},
        {{"", ""}, {"", "~1"}},
    };
    for (const Case& c : cases) EXPECT_EQ(batch_header_names(c.paths), c.names) << c.paths[0];

    // Many alike: all distinct, all within 16.
    std::vector<std::string> many;
    // The directories differ but the last part is the same for all 1200, so each entry after the
    // first needs a number.
    for (int i = 0; i < 1200; ++i) many.push_back('d' + std::to_string(i) + "/a-very-long-file-name.data");
    const auto names = batch_header_names(many);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), many.size());
    for (const auto& name : names) EXPECT_LE(name.size(), 16u) << name;
    // Entry 0 has the plain name and entry i gets number i. "~1000" and ".data" take 5 bytes each,
    // which leaves 6 for the stem, "a-very".
    EXPECT_EQ(names[1000], "a-very~1000.data");
}
