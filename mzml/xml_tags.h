#pragma once
// Byte-level help for reading XML in place, where the text is taken from
// the file's bytes rather than through a parser: the byte scan of the
// parallel mzML load and the filtered writer's reading of start tags.

#include <cstddef>
#include <string>
#include <string_view>

namespace vexilor {

// XML's white space.
inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The offset just past the '>' that ends the tag starting at `at` (its '<'),
// passing over quoted attribute values; 0 when the bytes end first.
size_t xml_tag_end(const char* data, size_t size, size_t at);

// Whether the bytes at `at` are name (after '<' or "</" and the prefix),
// followed by the end of the name.
bool name_at(const char* data, size_t size, size_t at, std::string_view name);

// Whether the bytes at `at` are the prefix and then name, followed by the
// end of the name.
bool prefixed_name_at(const char* data, size_t size, size_t at, const std::string& prefix, std::string_view name);

}  // namespace vexilor
