// Byte helpers of the tests: whole files, zlib and LZW data and small PDF files
// written out plainly, shared by the reader, bridge, document and tool tests.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace KPL::test {

// Every byte of the file (empty when it cannot be read).
std::string readFileBytes(const std::string& path);

// The bytes compressed by zlib (the zlib format a /FlateDecode stream holds),
// at the given level (-1 is zlib's default).
std::string zlibCompress(const std::string& data, int level = -1);

// The bytes zlib data inflates to, as far as they go; complete tells whether
// the data ended properly.
std::string zlibInflate(const std::string& data, bool* complete = nullptr);

// The bytes as LZW codes (a clear first, the end code last) with the code
// width growing one code early when earlyChange is 1; a full table is
// cleared, or with clearWhenFull false used on as it stands.
std::string lzwCompress(const std::string& data, int earlyChange = 1, bool clearWhenFull = true);

// A PDF file of the numbered object bodies with a classic cross-reference
// table (numbers missing from the map are free entries); the trailer holds
// /Size and the given entries.
std::string pdfWithTable(const std::map<int, std::string>& objects, const std::string& trailer,
                         const std::string& header = "%PDF-1.7\n");
// Objects numbered from 1 in the order given.
std::map<int, std::string> numberedFromOne(const std::vector<std::string>& bodies);
// A stream object of the dictionary entries and the data, with its /Length.
std::string pdfStream(const std::string& entries, const std::string& data);

// A small name-keyed CFF program as a font producer writes a subset: glyph 0
// is .notdef, drawn as a hollow box; glyph g (from 1) is named names[g - 1]
// (a standard string, or a string of the program's own) and drawn as a bar
// whose height grows with g. With codes (one per name, 1 to 255) the program
// has an encoding of its own giving glyph g the code codes[g - 1]; without,
// it has the standard encoding.
std::string cffProgram(const std::vector<std::string>& names, const std::vector<uint8_t>& codes = {});

// The bytes in ASCII base-85 (groups of five characters, "z" for four zero
// bytes, a short last group), without the "~>" end marker.
std::string ascii85(const std::string& bytes);

// Lower-case hexadecimal digits of the bytes.
std::string hexOf(const std::string& bytes);

// The RC4 stream cipher, written out plainly (the standard security handler's).
std::string rc4(const std::string& key, const std::string& in);

}  // namespace KPL::test
