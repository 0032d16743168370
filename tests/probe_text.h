// Reads what ffprobe and ffmpeg print: lines, and ffprobe's compact
// sections ("section|key=value|...").
#pragma once

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace test {

using fields = std::map<std::string, std::string>;

// One line of ffprobe's compact output; the section name is under "section".
inline fields parse_compact(const std::string& line) {
    fields out;
    std::istringstream parts(line);
    std::string part;
    std::getline(parts, part, '|');
    out["section"] = part;
    while (std::getline(parts, part, '|')) {
        auto eq = part.find('=');
        if (eq != std::string::npos) out[part.substr(0, eq)] = part.substr(eq + 1);
    }
    return out;
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The field `key` as a number, or the largest size_t when it is missing or
// not a number (ffprobe prints "N/A").
inline std::size_t number(const fields& f, const std::string& key) {
    auto it = f.find(key);
    if (it == f.end() || it->second.empty() || it->second.find_first_not_of("0123456789") != std::string::npos) {
        return static_cast<std::size_t>(-1);
    }
    return std::stoul(it->second);
}

}  // namespace test
