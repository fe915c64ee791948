#include "mzml/xml_tags.h"

#include <cstring>

namespace vexilor {

size_t xml_tag_end(const char* data, size_t size, size_t at) {
  char quote = 0;
  for (size_t i = at; i < size; ++i) {
    const char c = data[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i + 1;
    }
  }
  return 0;
}

bool name_at(const char* data, size_t size, size_t at, std::string_view name) {
  if (at + name.size() >= size || std::memcmp(data + at, name.data(), name.size()) != 0) return false;
  const char next = data[at + name.size()];
  return is_space(next) || next == '>' || next == '/';
}

bool prefixed_name_at(const char* data, size_t size, size_t at, const std::string& prefix, std::string_view name) {
  return at + prefix.size() < size && std::memcmp(data + at, prefix.data(), prefix.size()) == 0 &&
         name_at(data, size, at + prefix.size(), name);
}

}  // namespace vexilor
