/*
 * Splits a multilingual string into language segments and picks the segment for a requested
 * language.
 */
#include "model/texts.hpp"

namespace dd {

namespace {

// Index i + 3 must exist, so a tag cut off at the end of the text counts as plain text.
bool is_tag_at(std::string_view s, std::size_t i) {
    return i + 3 < s.size() && s[i] == '|' && s[i + 1] >= 'a' && s[i + 1] <= 'z' && s[i + 2] >= 'a' &&
           s[i + 2] <= 'z' && s[i + 3] == '|';
}

}  // namespace

std::vector<TextSegment> segments(std::string_view text) {
    std::vector<TextSegment> out;
    if (text.empty()) return out;
    std::size_t i = 0;
    // Untagged leading text becomes an English segment marked untagged; "Level|fr|Niveau" gives
    // ("en", "Level", false) then ("fr", "Niveau", true).
    if (!is_tag_at(text, 0)) {
        std::size_t end = 0;
        while (end < text.size() && !is_tag_at(text, end)) ++end;
        out.push_back({"en", std::string(text.substr(0, end)), false});
        i = end;
    }
    while (i < text.size()) {
        std::string lang(text.substr(i + 1, 2));
        // The text starts past the four tag characters; two tags in a row give an empty segment.
        std::size_t start = i + 4, end = start;
        while (end < text.size() && !is_tag_at(text, end)) ++end;
        out.push_back({lang, std::string(text.substr(start, end - start)), true});
        i = end;
    }
    return out;
}

std::string text_in(std::string_view text, std::string_view language) {
    auto segs = segments(text);
    for (const auto& s : segs)
        if (s.language == language) return s.text;
    for (const auto& s : segs)
        if (s.language == "en") return s.text;
    return segs.empty() ? std::string() : segs.front().text;
}

}  // namespace dd
