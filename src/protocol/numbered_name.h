#pragma once
// Names made distinct by a number, the DOS way: "REPORT~1.TXT".
#include <cstddef>
#include <string>

// An extension longer than this (its dot included) is not kept apart.
constexpr size_t KEPT_EXTENSION_MAX = 8;

// Where the kept extension of `name` starts: its last dot, unless that dot
// begins the name or the extension is too long to keep; name.size() when
// there is none.
size_t extension_start(const std::string& name);

// The longest prefix of `text` within `limit` bytes that does not split a
// UTF-8 sequence.
std::string cut_to(const std::string& text, size_t limit);

// `name` with "~number" put before its kept extension, the part before cut
// so that the whole fits in `limit` bytes (0: no limit). Where even the
// extension leaves no room, it is cut with the rest.
std::string numbered_name(const std::string& name, int number, size_t limit);
