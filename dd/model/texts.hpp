// Multilingual texts: one string of segments, the first untagged English or "|en|", every
// further one starting with a tag of a bar, two lower-case letters and a bar.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dd {

struct TextSegment {
    std::string language;  // "en" for an untagged first segment
    std::string text;
    bool tagged = false;
};

std::vector<TextSegment> segments(std::string_view text);
// The segment of `language`, falling back to English, then to the first segment.
std::string text_in(std::string_view text, std::string_view language);

}  // namespace dd
