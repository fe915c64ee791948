#pragma once
// Inflation of zlib streams (RFC 1950: mzXML and mzML peak arrays) and gzip
// files (RFC 1952: runs stored as .gz), through Debian's zlib.

#include <cstddef>
#include <functional>
#include <string>

namespace vexilor {

// The two containers of a deflate stream that runs use.
enum class Container { zlib, gzip };

// Inflates the whole of [data, data + size) into out (cleared first). A gzip
// input may hold several members one after another, as concatenated .gz files
// do; all are inflated. Returns false when the stream is damaged, truncated,
// followed by bytes that are not part of it, or would inflate to more than
// limit bytes; error then holds the reason and out holds what was inflated
// before the failure. expected, when not zero, is the inflated size the
// caller was told (it only sizes the first allocation).
[[nodiscard]] bool inflate_bytes(const void* data, size_t size, Container container, std::string& out,
                                 std::string& error, size_t limit = static_cast<size_t>(-1), size_t expected = 0);

// The same inflation of a gzip file, in pieces, so that neither the file nor
// what it inflates to need be held whole: read(buffer, size, got) puts up to
// size bytes of the file into buffer and sets got (0 at its end), write(data,
// size) takes the next inflated bytes. Either returns false on a failure of
// its own, which ends the inflation with false and error left empty (the
// callback keeps its cause). Otherwise returns what inflate_bytes returns for
// the whole file, with the same reasons in error.
using ReadPiece = std::function<bool(char* buffer, size_t size, size_t& got)>;
using WritePiece = std::function<bool(const char* data, size_t size)>;
[[nodiscard]] bool inflate_gzip_pieces(const ReadPiece& read, const WritePiece& write, std::string& error);

// True when the bytes start as a gzip member does (the magic 1f 8b).
bool looks_gzipped(const void* data, size_t size);

}  // namespace vexilor
