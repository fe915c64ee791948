# Writes a C++ source that holds text files as NUL-terminated character
# arrays, byte for byte (as hex, so no content can end a literal early).
#
#   cmake -DOUTPUT=file.cpp -DNAMES="kName;..." -DFILES="a.css;..." -P embed_assets.cmake
#
# Each NAMES[i] is defined, in namespace vexilor, from FILES[i].
list(LENGTH NAMES count)
list(LENGTH FILES file_count)
if(NOT count EQUAL file_count)
  message(FATAL_ERROR "embed_assets: ${count} names for ${file_count} files")
endif()
set(text "// Made at build time from the page's asset files; edit those instead.\n\nnamespace vexilor {\n")
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  list(GET NAMES ${i} name)
  list(GET FILES ${i} file)
  file(READ "${file}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Sixteen bytes a line.
  string(REPEAT "0x..," 16 sixteen)
  string(REGEX REPLACE "(${sixteen})" "\\1\n" bytes "${bytes}")
  string(APPEND text "extern const char ${name}[];\nconst char ${name}[] = {\n${bytes}0};\n")
endforeach()
string(APPEND text "}  // namespace vexilor\n")
file(WRITE "${OUTPUT}" "${text}")
