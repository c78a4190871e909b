// The send list: plain paths as given, patterns expanded by a directory search.
#include "session/send_list.h"

#include "system/file.h"

namespace {

constexpr int SEARCH_MASK = 0x10;  // ordinary files and subdirectories
constexpr size_t HEADER_NAME_MAX = 16;
// An extension longer than this (its dot included) is cut with the rest.
constexpr size_t KEPT_EXTENSION_MAX = 8;

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The longest prefix of text within `limit` bytes that does not split a
// UTF-8 sequence.
std::string cut_to(const std::string& text, size_t limit) {
    if (text.size() <= limit) return text;
    size_t end = limit;
    while (end > 0 && (uint8_t(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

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
    // The extension starts at the last dot, unless that dot begins the name.
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0 && name.size() - dot <= KEPT_EXTENSION_MAX) {
        const std::string extension = name.substr(dot);
        return cut_to(name.substr(0, dot), HEADER_NAME_MAX - extension.size()) + extension;
    }
    return cut_to(name, HEADER_NAME_MAX);
}
