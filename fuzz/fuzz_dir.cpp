/*
 * Gives the runs a private directory and checks after each one that they kept to it. Creation
 * fills the shared paths once, so it must come before the other two calls. Every run is then
 * bracketed: entering moves into the work directory, leaving compares what is there with what
 * creation laid down, clears it and goes back to the start directory.
 */
#include "fuzz_dir.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace fs = std::filesystem;

namespace {
fs::path root;
fs::path work;
fs::path start;
std::vector<std::string> arguments;
std::vector<char*> argument_pointers;
constexpr const char* MARKER = "marker";
constexpr const char* MARKER_TEXT = "untouched\n";

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* entry = readdir(d)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                names.push_back(entry->d_name);
        }
        closedir(d);
    }
    return names;
}

void remove_root() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
}
}  // namespace

void fuzz_dir_create(int* argc, char*** argv) {
    start = fs::current_path();
    bool prefix_given = false;
    for (int i = 0; i < *argc; ++i) {
        arguments.push_back((*argv)[i]);
        if (arguments.back().rfind("-artifact_prefix=", 0) == 0) prefix_given = true;
    }
    if (!prefix_given) {
        arguments.insert(arguments.begin() + 1, "-artifact_prefix=" + start.string() + "/");
        // The pointers are taken only after the insertion, which moves the strings; both vectors
        // must then stay unchanged, since the caller's argv points into them.
        for (auto& argument : arguments) argument_pointers.push_back(argument.data());
        argument_pointers.push_back(nullptr);
        *argc = int(arguments.size());
        *argv = argument_pointers.data();
    }
    std::string base = (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
    std::string pattern = base + "/pcord-fuzz-XXXXXX";
    if (!mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        std::abort();
    }
    // Resolved because the current directory is reported without symbolic links: with a linked
    // TMPDIR the comparison after a run would otherwise fail every time.
    root = fs::canonical(pattern);
    work = root / "work";
    fs::create_directory(work);
    std::ofstream(root / MARKER) << MARKER_TEXT;
    std::atexit(remove_root);
}

void fuzz_dir_enter() {
    if (chdir(work.c_str()) != 0) std::abort();
}

std::string fuzz_dir_check_and_leave() {
    std::string problem;
    std::error_code error;
    if (fs::current_path(error) != work) problem = "the current directory changed";
    const auto beside = names_in(root);
    // Two entries: the marker and the work directory. A root that cannot be opened lists as empty
    // and fails here too.
    if (beside.size() != 2) problem = "an entry appeared beside the work directory";
    std::ifstream marker(root / MARKER);
    std::string text((std::istreambuf_iterator<char>(marker)), std::istreambuf_iterator<char>());
    if (text != MARKER_TEXT) problem = "the marker beside the work directory changed";
    for (const auto& name : names_in(work)) {
        struct stat st {};
        const fs::path path = work / name;
        // lstat judges a link itself, so even one to a regular file is a problem.
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            problem = "not a regular file in the work directory: " + name;
        fs::remove_all(path, error);
    }
    if (chdir(start.c_str()) != 0) std::abort();
    return problem;
}
