// The send list: plain paths as given, patterns expanded by a directory search.
#include "session/send_list.h"

#include <set>

#include "protocol/numbered_name.h"
#include "system/file.h"

namespace {

constexpr int SEARCH_MASK = 0x10;  // ordinary files and subdirectories
constexpr size_t HEADER_NAME_MAX = 16;

bool is_separator(char c) { return c == '/' || c == '\\'; }

void add_matches(const std::string& pattern, SendList* list) {
    size_t name_start = 0;
    for (size_t i = 0; i < pattern.size(); ++i)
        if (is_separator(pattern[i])) name_start = i + 1;
    // The entries name the directory the way this system does, so that every
    // match can be opened as listed.
    std::string directory = pattern.substr(0, name_start);
    for (char& c : directory)
        if (c == '\\') c = '/';

    FindRecord record;
    for (int found = find_first(pattern.c_str(), SEARCH_MASK, &record); found == 0; found = find_next(&record))
        if (!record.name.empty() && record.name[0] != '.') list->push_back(directory + record.name);
}

}  // namespace

SendList build_send_list(const std::vector<std::string>& arguments) {
    SendList list;
    for (const std::string& argument : arguments) {
        const bool pattern = text_position("*", argument.c_str()) >= 0 || text_position("?", argument.c_str()) >= 0;
        if (pattern)
            add_matches(argument, &list);
        else
            list.push_back(argument);
    }
    return list;
}

std::string display_name(const std::string& path) {
    size_t start = 0;
    for (size_t i = 0; i < path.size(); ++i)
        if (is_separator(path[i])) start = i + 1;
    std::string name;
    for (size_t i = start; i < path.size(); ++i)
        if (path[i] != '\r' && path[i] != '\n') name += path[i];
    return name;
}

std::string header_name(const std::string& name) {
    if (name.size() <= HEADER_NAME_MAX) return name;
    const size_t dot = extension_start(name);
    const std::string extension = name.substr(dot);
    return cut_to(name.substr(0, dot), HEADER_NAME_MAX - extension.size()) + extension;
}

std::vector<std::string> batch_header_names(const SendList& list) {
    std::vector<std::string> names;
    std::set<std::string> own;  // every name that some entry would go under
    for (const std::string& path : list) {
        names.push_back(header_name(display_name(path)));
        own.insert(names.back());
    }
    // The first entry of a name keeps it; each later one takes the first
    // numbered form that neither an earlier entry took nor another entry
    // has as its own, so that a file named "a~1.txt" keeps its name too.
    std::set<std::string> taken;
    for (size_t i = 0; i < names.size(); ++i) {
        if (taken.insert(names[i]).second) continue;
        const std::string name = display_name(list[i]);
        for (int number = 1;; ++number) {
            std::string numbered = numbered_name(name, number, HEADER_NAME_MAX);
            if (own.count(numbered) == 0 && taken.insert(numbered).second) {
                names[i] = numbered;
                break;
            }
        }
    }
    return names;
}
