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

// "NAME -> TARGET" for a link, the target made absolute (udev's are
// relative); the bare name for anything else.
std::string with_target(const fs::path& path) {
    std::error_code failure;
    fs::path target = fs::read_symlink(path, failure);
    if (failure) return path.string();
    if (target.is_relative()) target = fs::weakly_canonical(path.parent_path() / target, failure);
    return path.string() + " -> " + target.string();
}

// The entries of dev named stem and a number, by number, each as with_target
// gives it; links only when asked.
std::vector<std::string> numbered(const std::string& dev, const std::string& stem, const std::string& sys,
                                  bool links_only) {
    std::vector<std::pair<long, std::string>> found;
    std::error_code failure;
    for (const auto& entry : fs::directory_iterator(dev, failure)) {
        const std::string name = entry.path().filename().string();
        const long number = device_number(name, stem);
        if (number < 0 || (links_only && !entry.is_symlink()) || (stem == "ttyS" && !has_uart(sys, name))) continue;
        found.emplace_back(number, with_target(entry.path()));
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> names;
    names.reserve(found.size());
    for (auto& device : found) names.push_back(std::move(device.second));
    return names;
}

}  // namespace

std::vector<std::string> list_serial_ports(const std::string& dev, const std::string& sys) {
    std::vector<std::string> lines;
    std::error_code failure;
    for (const auto& entry : fs::directory_iterator(dev + "/serial/by-id", failure))
        lines.push_back(with_target(entry.path()));
    std::sort(lines.begin(), lines.end());
    // A Raspberry Pi's own names: serial0 for the header's UART, serial1 for
    // the other, whichever driver is behind each.
    std::vector<std::vector<std::string>> groups = {numbered(dev, "serial", sys, true)};
    // ttyAMA: the PL011, the driver of an ARM board's main UART.
    for (const char* stem : {"ttyS", "ttyAMA", "ttyUSB", "ttyACM"}) groups.push_back(numbered(dev, stem, sys, false));
    for (const auto& group : groups) lines.insert(lines.end(), group.begin(), group.end());
    return lines;
}
