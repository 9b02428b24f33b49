// Multilingual texts: one string of segments, the first untagged English or "|en|", every
// further one starting with a tag of a bar, two lower-case letters and a bar. Component and
// host both read texts with these helpers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ddk {

struct TextSegment {
    std::string language;  // "en" for an untagged first segment
    std::string text;
    bool tagged = false;
};

namespace detail {
inline bool is_tag_at(std::string_view s, std::size_t i) {
    return i + 3 < s.size() && s[i] == '|' && s[i + 1] >= 'a' && s[i + 1] <= 'z' && s[i + 2] >= 'a' &&
           s[i + 2] <= 'z' && s[i + 3] == '|';
}
}  // namespace detail

inline std::vector<TextSegment> text_segments(std::string_view text) {
    std::vector<TextSegment> out;
    if (text.empty()) return out;
    std::size_t i = 0;
    if (!detail::is_tag_at(text, 0)) {
        std::size_t end = 0;
        while (end < text.size() && !detail::is_tag_at(text, end)) ++end;
        out.push_back({"en", std::string(text.substr(0, end)), false});
        i = end;
    }
    while (i < text.size()) {
        std::string lang(text.substr(i + 1, 2));
        std::size_t start = i + 4, end = start;
        while (end < text.size() && !detail::is_tag_at(text, end)) ++end;
        out.push_back({lang, std::string(text.substr(start, end - start)), true});
        i = end;
    }
    return out;
}

// The segment of `language`, falling back to English, then to the first segment.
inline std::string text_in(std::string_view text, std::string_view language) {
    auto segs = text_segments(text);
    for (const auto& s : segs)
        if (s.language == language) return s.text;
    for (const auto& s : segs)
        if (s.language == "en") return s.text;
    return segs.empty() ? std::string() : segs.front().text;
}

}  // namespace ddk
