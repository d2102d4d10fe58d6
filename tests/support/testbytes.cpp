#include "testbytes.h"

#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <utility>

namespace KPL::test {

std::string readFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string zlibCompress(const std::string& data, int level) {
    uLongf n = compressBound(uLong(data.size()));
    std::string out(n, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(data.data()), uLong(data.size()),
              level);
    out.resize(n);
    return out;
}

std::string pdfWithTable(const std::map<int, std::string>& objects, const std::string& trailer,
                         const std::string& header) {
    std::string out = header;
    const int size = objects.empty() ? 1 : objects.rbegin()->first + 1;
    std::vector<size_t> offsets(size_t(size), 0);
    for (const auto& [n, body] : objects) {
        offsets[size_t(n)] = out.size();
        out += std::to_string(n) + " 0 obj\n" + body + "\nendobj\n";
    }
    const size_t xref = out.size();
    out += "xref\n0 " + std::to_string(size) + "\n";
    for (int n = 0; n < size; ++n) {
        char line[32];
        if (offsets[size_t(n)])
            std::snprintf(line, sizeof line, "%010zu 00000 n \n", offsets[size_t(n)]);
        else
            std::snprintf(line, sizeof line, "0000000000 65535 f \n");
        out += line;
    }
    return out + "trailer\n<< /Size " + std::to_string(size) + " " + trailer + " >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
}

std::map<int, std::string> numberedFromOne(const std::vector<std::string>& bodies) {
    std::map<int, std::string> objects;
    for (size_t i = 0; i < bodies.size(); ++i) objects[int(i + 1)] = bodies[i];
    return objects;
}

std::string pdfStream(const std::string& entries, const std::string& data) {
    return "<< " + entries + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

std::string hexOf(const std::string& bytes) {
    static const char* d = "0123456789abcdef";
    std::string h;
    for (unsigned char c : bytes) {
        h += d[c >> 4];
        h += d[c & 15];
    }
    return h;
}

std::string rc4(const std::string& key, const std::string& in) {
    uint8_t s[256];
    for (int i = 0; i < 256; ++i) s[i] = uint8_t(i);
    for (int i = 0, j = 0; i < 256; ++i) {
        j = (j + s[i] + uint8_t(key[size_t(i) % key.size()])) & 255;
        std::swap(s[i], s[j]);
    }
    std::string out = in;
    for (size_t k = 0, i = 0, j = 0; k < in.size(); ++k) {
        i = (i + 1) & 255;
        j = (j + s[i]) & 255;
        std::swap(s[i], s[j]);
        out[k] = char(uint8_t(in[k]) ^ s[(s[i] + s[j]) & 255]);
    }
    return out;
}

}  // namespace KPL::test
