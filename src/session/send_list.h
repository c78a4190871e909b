#pragma once
// The list of paths to send, built once from the command line.
#include <string>
#include <vector>

using SendList = std::vector<std::string>;

// Plain paths are taken as given; a pattern with '*' or '?' adds its
// matches (never names beginning with '.') behind its directory part.
SendList build_send_list(const std::vector<std::string>& arguments);

// The part after the last '/' or '\' (the whole path when there is none),
// without CR or LF.
std::string display_name(const std::string& path);

// The name as it fits the header's 16 characters: a longer name keeps its
// extension ("a-very-long-name.tar" -> "a-very-long-.tar").
std::string header_name(const std::string& name);

// The header name of every entry, distinct within the batch: a name that
// an earlier entry already goes under becomes "name~1.ext", "name~2.ext"...
// within the 16 characters (backup-2024-01-31.tar.gz and
// backup-2024-02-29.tar.gz go as backup-2024-0.gz and backup-2024~1.gz).
std::vector<std::string> batch_header_names(const SendList& list);
