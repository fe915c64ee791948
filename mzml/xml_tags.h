#pragma once
// Byte-level help for reading XML start tags in place, where the text is
// taken from the file's bytes rather than through a parser.

#include <cstddef>

namespace vexilor {

// The offset just past the '>' that ends the tag starting at `at` (its '<'),
// passing over quoted attribute values; 0 when the bytes end first.
size_t xml_tag_end(const char* data, size_t size, size_t at);

}  // namespace vexilor
