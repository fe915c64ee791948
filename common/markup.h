#pragma once
// Text placed in XML or HTML written by this program.

#include <string>

namespace vexilor {

// text with &, <, >, " and ' replaced by character references: safe in
// element content and in quoted attribute values.
inline std::string markup_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace vexilor
