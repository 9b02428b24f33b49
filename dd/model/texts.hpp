// Multilingual texts: one string of segments, the first untagged English or "|en|", every
// further one starting with a tag of a bar, two lower-case letters and a bar. The parser is the
// platform layer's, which the host uses too.
#pragma once

#include "ddk/texts.hpp"

namespace dd {

using ddk::TextSegment;

inline std::vector<TextSegment> segments(std::string_view text) { return ddk::text_segments(text); }
// The segment of `language`, falling back to English, then to the first segment.
using ddk::text_in;

}  // namespace dd
