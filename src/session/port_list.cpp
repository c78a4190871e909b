/*
 * Builds the device list from directory entries, without opening a device. The by-id links come
 * first, then one pass over the device directory for each name stem, so the groups keep a fixed
 * order. A directory that cannot be opened adds no lines, because its error goes to an error_code
 * instead of being thrown.
 */
#include "session/port_list.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// The number after a device name's stem, or -1 when the rest is not a number.
long device_number(const std::string& name, const std::string& stem) {
    if (name.size() <= stem.size() || name.compare(0, stem.size(), stem) != 0) return -1;
    if (name.find_first_not_of("0123456789", stem.size()) != std::string::npos) return -1;
    // Nine digits fit even a 32-bit long, so std::stol cannot go out of range.
    if (name.size() - stem.size() > 9) return -1;
    return std::stol(name.substr(stem.size()));
}

// Whether the kernel knows a UART behind ttySn: its type is 0 when there is
// none (the usual 4 to 32 placeholders). Without /sys, every name counts.
bool has_uart(const std::string& sys, const std::string& name) {
    std::ifstream type(sys + "/" + name + "/type");
    int value = -1;
    if (!(type >> value)) return true;
    return value != 0;
}

}  // namespace

std::vector<std::string> list_serial_ports(const std::string& dev, const std::string& sys) {
    std::vector<std::string> lines;
    std::error_code failure;

    std::vector<std::string> by_id;
    for (const auto& entry : fs::directory_iterator(dev + "/serial/by-id", failure)) {
        std::error_code ignored;
        fs::path target = fs::read_symlink(entry.path(), ignored);
        // A relative target counts from the link's own directory: "../../ttyUSB0" under
        // /dev/serial/by-id becomes /dev/ttyUSB0.
        if (!ignored && target.is_relative())
            target = fs::weakly_canonical(entry.path().parent_path() / target, ignored);
        by_id.push_back(entry.path().string() + (target.empty() ? "" : " -> " + target.string()));
    }
    std::sort(by_id.begin(), by_id.end());
    lines.insert(lines.end(), by_id.begin(), by_id.end());

    for (const std::string stem : {"ttyS", "ttyUSB", "ttyACM"}) {
        std::vector<std::pair<long, std::string>> found;
        for (const auto& entry : fs::directory_iterator(dev, failure)) {
            const std::string name = entry.path().filename().string();
            const long number = device_number(name, stem);
            if (number < 0 || (stem == "ttyS" && !has_uart(sys, name))) continue;
            found.emplace_back(number, dev + "/" + name);
        }
        // Pairs compare by number first, which puts ttyUSB2 ahead of ttyUSB10; sorting the names
        // as text would reverse them.
        std::sort(found.begin(), found.end());
        for (const auto& device : found) lines.push_back(device.second);
    }
    return lines;
}
