/*
 * Writes PDF files for tests, byte by byte, with control over object numbers, cross-reference form
 * and encryption. PdfBuilder queues objects by number; build makes the key, writes the objects
 * while noting their positions, then writes the cross-reference section and the trailer. The
 * builder keeps the file, its size, the encryption reference and the last cross-reference
 * position, so objects queued after a build become an incremental update in the next one.
 * hybridFile and hybridChain work without the builder and write classic tables whose trailers also
 * name a cross-reference stream by /XRefStm.
 */
#include "pdfbuilder.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>

#include "testbytes.h"

namespace pdftest {

std::string deflate(const std::string& data) { return KPL::test::zlibCompress(data, 9); }

// --- The builder -----------------------------------------------------------------------------

namespace {

const uint8_t kPad[32] = {0x28, 0xBF, 0x4E, 0x5E, 0x4E, 0x75, 0x8A, 0x41, 0x64, 0x00, 0x4E, 0x56, 0xFF, 0xFA, 0x01, 0x08,
                          0x2E, 0x2E, 0x00, 0xB6, 0xD0, 0x68, 0x3E, 0x80, 0x2F, 0x0C, 0xA9, 0xFE, 0x64, 0x53, 0x69, 0x7A};
// Goes both into the key derivation up to revision 4 and into the trailer's /ID. The two must
// agree, or a reader derives another key.
const std::string kId = "0123456789abcdef";

// 64 bytes hold the longest digest used here, SHA-512; n cuts the result to its real length.
std::string md(const EVP_MD* m, const std::string& in) {
    unsigned char out[64];
    unsigned n = 0;
    EVP_Digest(in.data(), in.size(), out, &n, m, nullptr);
    return std::string(reinterpret_cast<char*>(out), n);
}

using KPL::test::rc4;

// Without padding the input must be a multiple of 16 bytes. With it the output grows by up to one
// block, for which out has spare room. An empty iv is for ECB, which takes none.
std::string aes(const EVP_CIPHER* c, const std::string& key, const std::string& iv, const std::string& in, bool pad) {
    EVP_CIPHER_CTX* x = EVP_CIPHER_CTX_new();
    std::string out(in.size() + 32, '\0');
    int a = 0, b = 0;
    EVP_EncryptInit_ex(x, c, nullptr, reinterpret_cast<const uint8_t*>(key.data()),
                       iv.empty() ? nullptr : reinterpret_cast<const uint8_t*>(iv.data()));
    EVP_CIPHER_CTX_set_padding(x, pad ? 1 : 0);
    EVP_EncryptUpdate(x, reinterpret_cast<uint8_t*>(out.data()), &a, reinterpret_cast<const uint8_t*>(in.data()),
                      int(in.size()));
    EVP_EncryptFinal_ex(x, reinterpret_cast<uint8_t*>(out.data()) + a, &b);
    EVP_CIPHER_CTX_free(x);
    out.resize(size_t(a + b));
    return out;
}

// Appends the whole pad and cuts at 32: "abc" gets the first 29 pad bytes, an empty password
// becomes the pad itself, and a longer one is cut.
std::string padded(const std::string& pw) { return (pw + std::string(reinterpret_cast<const char*>(kPad), 32)).substr(0, 32); }

using KPL::test::hexOf;

// Algorithm 2.B, written out plainly.
std::string hash2B(const std::string& pw, const std::string& salt, const std::string& u48) {
    // u48 is empty for the user's hashes and the 48-byte /U for the owner's.
    std::string k = md(EVP_sha256(), pw + salt + u48);
    for (int round = 0;; ++round) {
        std::string k1;
        // 64 copies make the length a multiple of 16 for a password of any length, so the
        // encryption needs no padding.
        for (int i = 0; i < 64; ++i) k1 += pw + k + u48;
        const std::string e = aes(EVP_aes_128_cbc(), k.substr(0, 16), k.substr(16, 16), k1, false);
        int sum = 0;
        // The algorithm takes the first 16 bytes as one big number modulo 3. Since 256 leaves 1
        // when divided by 3, the sum of the bytes has the same remainder.
        for (int i = 0; i < 16; ++i) sum += uint8_t(e[size_t(i)]);
        k = md(sum % 3 == 0 ? EVP_sha256() : sum % 3 == 1 ? EVP_sha384() : EVP_sha512(), e);
        // 64 rounds at least, then on while E's last byte exceeds the rounds done less 32.
        const int done = round + 1;
        // After 64 rounds a last byte of 32 or less stops the loop, after 65 one of 33 or less. As
        // a byte is at most 255, it ends by round 287.
        if (done >= 64 && uint8_t(e.back()) <= done - 32) break;
    }
    // The last digest may have 32, 48 or 64 bytes; the first 32 are the hash.
    return k.substr(0, 32);
}

}  // namespace

// Queuing a number again before build replaces the earlier object, whichever of the three methods
// queued it.
void PdfBuilder::object(int n, const std::string& body) {
    Obj o;
    o.body = body;
    m_objects[n] = o;
}

void PdfBuilder::stream(int n, const std::string& entries, const std::string& data) {
    Obj o;
    o.isStream = true;
    o.streamEntries = entries;
    o.streamData = data;
    m_objects[n] = o;
}

// A nonzero s marks the object as a member of object stream s, which build puts together itself.
void PdfBuilder::compressed(int s, int n, const std::string& body) {
    Obj o;
    o.body = body;
    o.inStream = s;
    m_objects[n] = o;
}

void PdfBuilder::setUpEncryption() {
    // The key and dictionary are made once, because later updates of the file must go on using the
    // ones it was begun with.
    if (!m_encryptDict.empty()) return;
    // A ready dictionary is taken as it stands with its key; encryptData still picks the cipher by
    // enc.cfm.
    if (!enc.dict.empty()) {
        m_encryptDict = enc.dict;
        m_fileKey = enc.fileKey;
        return;
    }
    // The file key stays empty, which makes encryptData return its input unchanged.
    if (enc.v == 0) return;
    std::string o, u, extra;
    // The file key's length from /V; the owner key of revision 2 is 5 bytes whatever it is.
    const int n = enc.v == 1 ? 5 : enc.keyBits / 8;
    const int ownerN = enc.r == 2 ? 5 : n;
    // The permissions as four bytes, lowest first: -4 gives FC FF FF FF.
    std::string pbytes = {char(enc.p), char(enc.p >> 8), char(enc.p >> 16), char(enc.p >> 24)};
    if (enc.r <= 4) {
        // Without an owner password the user's takes its place.
        std::string d = md(EVP_md5(), padded(enc.owner.empty() ? enc.user : enc.owner));
        if (enc.r >= 3)
            for (int i = 0; i < 50; ++i) d = md(EVP_md5(), d);
        const std::string ok = d.substr(0, size_t(ownerN));
        o = rc4(ok, padded(enc.user));
        if (enc.r >= 3)
            for (int i = 1; i <= 19; ++i) {
                std::string k = ok;
                for (char& c : k) c = char(c ^ i);
                o = rc4(k, o);
            }
        // /O is part of the hashed input, so it has to be finished before the file key.
        std::string in = padded(enc.user) + o + pbytes + kId;
        if (enc.r >= 3 && !enc.encryptMetadata) in += std::string(4, '\xff');
        std::string key = md(EVP_md5(), in);
        // Here just the first n bytes of the digest are hashed again, whereas the owner's loop
        // above takes all 16.
        if (enc.r >= 3)
            for (int i = 0; i < 50; ++i) key = md(EVP_md5(), key.substr(0, size_t(n)));
        m_fileKey = key.substr(0, size_t(n));
        if (enc.r == 2) {
            u = rc4(m_fileKey, std::string(reinterpret_cast<const char*>(kPad), 32));
        } else {
            u = rc4(m_fileKey, md(EVP_md5(), std::string(reinterpret_cast<const char*>(kPad), 32) + kId));
            for (int i = 1; i <= 19; ++i) {
                std::string k = m_fileKey;
                for (char& c : k) c = char(c ^ i);
                u = rc4(k, u);
            }
            // Readers compare the first 16 bytes from revision 3 on; the rest fills /U up to 32.
            u += std::string(16, '\x11');
        }
    } else {
        // A fixed key of 32 bytes, with the fixed salts below, gives the same file on each run.
        m_fileKey = std::string("0123456789ABCDEF0123456789abcdef");
        const std::string uvs = "uvsaltuv", uks = "uksaltuk", ovs = "ovsaltov", oks = "oksaltok";
        const std::string zero(16, '\0');
        // 32 bytes of hash, then the validation salt and the key salt of 8 each, make 48. /U comes
        // first because both owner hashes take it in.
        u = hash2B(enc.user, uvs, "") + uvs + uks;
        // The key salt gives a second hash, which wraps the file key. 32 bytes are two whole
        // blocks, so /UE stays 32 bytes long.
        const std::string ue = aes(EVP_aes_256_cbc(), hash2B(enc.user, uks, ""), zero, m_fileKey, false);
        o = hash2B(enc.owner, ovs, u) + ovs + oks;
        const std::string oe = aes(EVP_aes_256_cbc(), hash2B(enc.owner, oks, u), zero, m_fileKey, false);
        // Permissions 4, filler 4, the metadata flag 1, "adb" 3 and 4 closing bytes make one block
        // of 16, which ECB takes without padding.
        std::string perms = pbytes + std::string(4, '\xff') + (enc.encryptMetadata ? "T" : "F") + "adb" + "rand";
        perms = aes(EVP_aes_256_ecb(), m_fileKey, "", perms, false);
        extra = " /OE <" + hexOf(oe) + "> /UE <" + hexOf(ue) + "> /Perms <" + hexOf(perms) + ">";
    }
    std::string d = "<< /Filter /Standard /V " + std::to_string(enc.v) + " /R " + std::to_string(enc.r) + " /Length " +
                    std::to_string(enc.v == 1 ? 40 : enc.keyBits) + " /P " + std::to_string(enc.p) + " /O <" + hexOf(o) +
                    "> /U <" + hexOf(u) + ">" + extra;
    // One crypt filter serves streams and strings alike. The name in enc.cfm also selects the
    // cipher in encryptData, so the two agree.
    if (enc.v >= 4)
        d += " /CF << /StdCF << /CFM /" + enc.cfm + " /Length " + std::to_string(enc.keyBits / 8) +
             " >> >> /StmF /StdCF /StrF /StdCF";
    if (!enc.encryptMetadata) d += " /EncryptMetadata false";
    m_encryptDict = d + " >>";
}

std::string PdfBuilder::encryptData(int n, const std::string& s) {
    if (m_fileKey.empty()) return s;
    const bool aes256 = enc.cfm == "AESV3";
    const bool aes128 = enc.cfm == "AESV2";
    // The initialization vector goes in front of the data, where a reader looks for it. AESV3 uses
    // the file key directly, so the object number plays no part.
    if (aes256) return std::string(16, 'I') + aes(EVP_aes_256_cbc(), m_fileKey, std::string(16, 'I'), s, true);
    // Three bytes of object number and two of generation, lowest first; object 7 gives 07 00 00 00
    // 00. The generation is 0 because build writes all objects as "n 0 obj".
    std::string salt = {char(n), char(n >> 8), char(n >> 16), 0, 0};
    if (aes128) salt += "sAlT";
    // The object key is five bytes longer than the file key, up to 16: a 5-byte key gives 10
    // bytes, a 16-byte key stays at 16.
    const std::string key = md(EVP_md5(), m_fileKey + salt).substr(0, std::min<size_t>(16, m_fileKey.size() + 5));
    if (aes128) return std::string(16, 'I') + aes(EVP_aes_128_cbc(), key, std::string(16, 'I'), s, true);
    return rc4(key, s);
}

std::string PdfBuilder::encryptString(int n, const std::string& body) {
    // ENC(text) markers become encrypted hexadecimal strings.
    std::string out;
    size_t i = 0;
    for (;;) {
        const size_t at = body.find("ENC(", i);
        if (at == std::string::npos) break;
        // The text ends at the first closing parenthesis, so it cannot contain one, and the marker
        // must be closed. In "ENC(abc)" the parenthesis is at 7, and 7 - 0 - 4 leaves the three
        // letters.
        const size_t end = body.find(')', at);
        out += body.substr(i, at - i);
        out += "<" + hexOf(encryptData(n, body.substr(at + 4, end - at - 4))) + ">";
        i = end + 1;
    }
    return out + body.substr(i);
}

std::string PdfBuilder::build() {
    // Has to run before any object is written, since their strings and streams need the file key.
    setUpEncryption();
    // On a later build m_file already holds the earlier revisions, and the new one is appended.
    if (m_file.empty()) m_file = "%PDF-" + version + "\n%\xE2\xE3\xCF\xD3\n";
    std::map<int, std::pair<int64_t, int>> entries;  // number -> (position or stream, index or -1)
    std::map<int, std::vector<int>> streams;
    // Starting from the last size keeps /Size from shrinking when an update has just low numbers.
    int top = m_size;
    for (auto& [n, o] : m_objects) {
        top = std::max(top, n + 1);
        if (o.inStream) {
            streams[o.inStream].push_back(n);
            // The object stream itself need not be queued, so its number is counted here too.
            top = std::max(top, o.inStream + 1);
        }
    }
    auto writeObject = [&](int n, const Obj& o) {
        // The position has to be taken before the object's first byte is appended.
        entries[n] = {int64_t(m_file.size()), -1};
        m_file += std::to_string(n) + " 0 obj\n";
        if (o.isStream) {
            // A file that leaves metadata plain writes its XML metadata streams as they are.
            const bool plain = !enc.encryptMetadata && o.streamEntries.find("/Type /Metadata") != std::string::npos &&
                               o.streamEntries.find("/Subtype /XML") != std::string::npos;
            const std::string data = plain ? o.streamData : encryptData(n, o.streamData);
            m_file += "<< " + o.streamEntries + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data +
                      "\nendstream";
        } else {
            m_file += encryptString(n, o.body);
        }
        m_file += "\nendobj\n";
    };
    for (auto& [n, o] : m_objects)
        if (!o.inStream) writeObject(n, o);
    for (auto& [s, list] : streams) {
        std::string head, bodies;
        int index = 0;
        for (int n : list) {
            // Offsets count from the first body, where /First points. With objects 5 and 6 and a
            // first body of four characters, head is "5 0 6 5 " and /First is 8.
            head += std::to_string(n) + " " + std::to_string(bodies.size()) + " ";
            // Bodies go in without encryptString: writeObject encrypts the stream as a whole.
            bodies += m_objects[n].body + "\n";
            entries[n] = {s, index++};
        }
        Obj so;
        so.isStream = true;
        so.streamEntries = "/Type /ObjStm /N " + std::to_string(list.size()) + " /First " + std::to_string(head.size()) +
                           " /Filter /FlateDecode";
        so.streamData = deflate(head + bodies);
        writeObject(s, so);
    }
    // From the second build on m_encryptRef is already set, so the trailer names the dictionary
    // again and the block below does not write it twice.
    std::string trailerEntries = trailer + m_encryptRef;
    if (!m_encryptDict.empty() && m_encryptRef.empty()) {
        const int en = top++;
        Obj e;
        e.body = m_encryptDict;
        // The /Encrypt dictionary itself is not encrypted.
        entries[en] = {int64_t(m_file.size()), -1};
        m_file += std::to_string(en) + " 0 obj\n" + m_encryptDict + "\nendobj\n";
        m_encryptRef = " /Encrypt " + std::to_string(en) + " 0 R";
        trailerEntries += m_encryptRef;
    }
    trailerEntries += " /ID [<" + hexOf(kId) + "> <" + hexOf(kId) + ">]";
    if (m_lastXref >= 0) trailerEntries += " /Prev " + std::to_string(m_lastXref);
    const bool first = m_lastXref < 0;
    // Object 0 heads the free list and is entered in the first section alone; -2 marks it as free
    // in the loops below.
    if (first) entries[0] = {0, -2};
    if (xrefStream) {
        const int xn = top++;
        // The stream lists itself, so nothing may be appended to m_file between here and the
        // writing of its object.
        entries[xn] = {int64_t(m_file.size()), -1};
        std::string rows, index;
        int runStart = -1, prev = -2, runCount = 0;
        for (auto& [n, e] : entries) {
            // A gap in the numbers closes the run and opens another: objects 0, 1, 2 and 5 give "0
            // 3 5 1". prev starts at -2 so that object 0 opens the first run.
            if (n != prev + 1) {
                if (runStart >= 0) index += std::to_string(runStart) + " " + std::to_string(runCount) + " ";
                runStart = n;
                runCount = 0;
            }
            ++runCount;
            prev = n;
            // Kind 2 is an object in an object stream: its position field then holds the stream's
            // number and its last field the index there.
            const int kind = e.second == -2 ? 0 : e.second >= 0 ? 2 : 1;
            const int64_t pos = e.second == -2 ? 0 : e.first;
            const int gen = e.second == -2 ? 65535 : e.second >= 0 ? e.second : 0;
            rows += char(kind);
            // The widths must match /W [1 4 2]. An object at position 300 gives 01 00 00 01 2C 00
            // 00.
            for (int b = 3; b >= 0; --b) rows += char(pos >> (8 * b));
            rows += char(gen >> 8);
            rows += char(gen);
        }
        index += std::to_string(runStart) + " " + std::to_string(runCount);
        const int64_t at = int64_t(m_file.size());
        const std::string data = deflate(rows);
        // Written directly and not through writeObject, because a cross-reference stream is never
        // encrypted.
        m_file += std::to_string(xn) + " 0 obj\n<< /Type /XRef /Size " + std::to_string(top) + " /W [1 4 2] /Index [" +
                  index + "] /Filter /FlateDecode /Length " + std::to_string(data.size()) + " " + trailerEntries +
                  " >>\nstream\n" + data + "\nendstream\nendobj\nstartxref\n" + std::to_string(at) + "\n%%EOF\n";
        m_lastXref = at;
    } else {
        const int64_t at = int64_t(m_file.size());
        m_file += "xref\n";
        int runStart = -1, prev = -2;
        std::vector<std::pair<int, std::vector<std::string>>> runs;
        for (auto& [n, e] : entries) {
            if (e.second >= 0) continue;  // compressed objects need a cross-reference stream
            if (n != prev + 1) runs.push_back({n, {}});
            // Table entries are exactly 20 bytes with their line end, since readers may compute
            // where an entry lies.
            char line[32];
            if (e.second == -2) std::snprintf(line, sizeof line, "%010d %05d f\r\n", 0, 65535);
            else std::snprintf(line, sizeof line, "%010lld %05d n\r\n", static_cast<long long>(e.first), 0);
            runs.back().second.push_back(line);
            prev = n;
            (void)runStart;
        }
        for (auto& [start, lines] : runs) {
            m_file += std::to_string(start) + " " + std::to_string(lines.size()) + "\n";
            for (auto& l : lines) m_file += l;
        }
        m_file += "trailer\n<< /Size " + std::to_string(top) + " " + trailerEntries + " >>\nstartxref\n" +
                  std::to_string(at) + "\n%%EOF\n";
        m_lastXref = at;
    }
    // What remains is the state for the next update: the size, the file and its last
    // cross-reference position, but no queued objects.
    m_size = top;
    m_objects.clear();
    return m_file;
}

std::string hybridFile(std::string bytes, const std::map<int, std::string>& tableObjects, int size,
                       const std::string& trailerEntries) {
    // The last cross-reference section of bytes must be a stream, since its position is copied as
    // text into /XRefStm. 10 is the length of "startxref\n".
    const size_t sx = bytes.rfind("startxref\n");
    const std::string stm = bytes.substr(sx + 10, bytes.find('\n', sx + 10) - sx - 10);
    std::map<int, int64_t> at;
    for (const auto& [n, body] : tableObjects) {
        if (body == "free") {
            // The body "free" writes no object but a free entry in the table, marked by -1.
            at[n] = -1;
            continue;
        }
        at[n] = int64_t(bytes.size());
        bytes += std::to_string(n) + " 0 obj\n" + body + "\nendobj\n";
    }
    const size_t x = bytes.size();
    bytes += "xref\n";
    for (const auto& [n, offset] : at) {
        char line[48];
        if (offset < 0) std::snprintf(line, sizeof line, "%d 1\n0000000000 65535 f\r\n", n);
        else std::snprintf(line, sizeof line, "%d 1\n%010lld 00000 n\r\n", n, static_cast<long long>(offset));
        bytes += line;
    }
    // The new startxref leads to the table, so a reader meets the table first and the stream
    // through it.
    return bytes + "trailer\n<< /Size " + std::to_string(size) + " " + trailerEntries + " /XRefStm " + stm +
           " >>\nstartxref\n" + std::to_string(x) + "\n%%EOF\n";
}

std::string hybridChain(int updates, bool ownStream, bool streamPrev, const std::string& info) {
    std::string f = "%PDF-1.5\n%\xe2\xe3\xcf\xd3\n";
    // Returns the position and enters it nowhere; the caller decides which table or stream lists
    // the object.
    auto object = [&](int n, const std::string& body) {
        const int64_t at = int64_t(f.size());
        f += std::to_string(n) + " 0 obj\n" + body + "\nendobj\n";
        return at;
    };
    auto stream = [&](int n, const std::string& data) {
        return object(n, "<< /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream");
    };
    auto table = [&](const std::map<int, int64_t>& entries, const std::string& trailer) {
        const int64_t at = int64_t(f.size());
        f += "xref\n";
        // An empty table still gets a subsection header, of no entries.
        if (entries.empty()) f += "0 0\n";
        for (const auto& [n, offset] : entries) {
            char line[48];
            if (offset < 0) std::snprintf(line, sizeof line, "%d 1\n0000000000 65535 f\r\n", n);
            else std::snprintf(line, sizeof line, "%d 1\n%010lld 00000 n\r\n", n, static_cast<long long>(offset));
            f += line;
        }
        f += "trailer\n<< /Size 21 /Root 1 0 R /Info 20 0 R " + trailer + " >>\nstartxref\n" + std::to_string(at) +
             "\n%%EOF\n";
        return at;
    };
    // A cross-reference stream (W [1 4 2], no filter) of the rows given, itself included.
    auto xrefStream = [&](int n, std::map<int, int64_t> rows, const std::string& extra) {
        const int64_t at = int64_t(f.size());
        // rows is passed by value, so adding the stream's own entry leaves the caller's map alone.
        rows[n] = at;
        std::string data, index;
        for (const auto& [num, offset] : rows) {
            data += char(1);
            for (int shift = 24; shift >= 0; shift -= 8) data += char(uint8_t(uint64_t(offset) >> shift));
            data += std::string(2, '\0');
            index += std::to_string(num) + " 1 ";
        }
        f += std::to_string(n) + " 0 obj\n<< /Type /XRef /Size 21 /W [1 4 2] /Index [" + index + "] " + extra +
             " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream\nendobj\n";
        return at;
    };
    std::map<int, int64_t> original;
    original[0] = -1;
    original[1] = object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    original[2] = object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 200 300] >>");
    original[3] = object(3, "<< /Type /Page /Parent 2 0 R /Contents 4 0 R >>");
    original[4] = stream(4, "1 1 0 rg 20 20 80 80 re f");
    original[20] = object(20, info);
    // The position is dropped, so no table lists this copy. A reader going by the table gets a
    // page height of 300; one that scans for the last object 2 gets 400.
    object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 200 400] >>");  // stale
    const int64_t x0 = table(original, "");
    const int64_t blue = stream(5, "0 0 1 rg 100 150 80 80 re f");
    const int64_t page1 = object(3, "<< /Type /Page /Parent 2 0 R /Contents [4 0 R 5 0 R] >>");
    const int64_t s1 = xrefStream(6, {{3, page1}, {5, blue}}, "");
    // The table is empty, so the new page and its blue square are reached through /XRefStm alone.
    const int64_t x1 = table({}, "/Prev " + std::to_string(x0) + " /XRefStm " + std::to_string(s1));
    if (updates < 2) return f;
    int64_t x2;
    if (!ownStream) {
        // The second update names the first one's stream again and so changes nothing on the page.
        x2 = table({}, "/Prev " + std::to_string(x1) + " /XRefStm " + std::to_string(s1));
    } else {
        const int64_t green = stream(8, "0 0.6 0 rg 20 200 60 60 re f");
        const int64_t page2 = object(3, "<< /Type /Page /Parent 2 0 R /Contents [4 0 R 5 0 R 8 0 R] >>");
        // With streamPrev the stream has a /Prev of its own, to the same table as the trailer's.
        const int64_t s2 = xrefStream(9, {{3, page2}, {8, green}}, streamPrev ? "/Prev " + std::to_string(x1) : "");
        x2 = table({}, "/Prev " + std::to_string(x1) + " /XRefStm " + std::to_string(s2));
    }
    if (updates < 3) return f;
    // The third update is a plain table that replaces object 4, which the page still lists first:
    // the yellow square stays and a red one is added.
    const int64_t red = stream(4, "1 1 0 rg 20 20 80 80 re f 1 0 0 rg 120 250 20 20 re f");
    table({{4, red}}, "/Prev " + std::to_string(x2));
    return f;
}

}  // namespace pdftest
