/*
 * Checks a PostScript document in one forward pass over its lines, stopping at the first breach.
 * The text is split into lines with their byte offsets; one loop gathers header comments, and a
 * second takes over at the line where the first stopped. The second matches sections on a stack,
 * numbers pages and jumps over embedded data by its declared count. Deferred values and the page
 * total are settled last, because they need the trailer and the full page list. A failed report
 * still holds whatever was gathered before the breach.
 */
#include "dscchecker.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace orvotest {

namespace {

// Ends a line at CR, LF or CRLF, so "a\r\nb\rc" gives three lines starting at 0, 3 and 5. A line
// end closing the text adds no empty line. The offsets are ascending, which the binary search in
// dscCheck relies on.
std::vector<std::string> splitLines(const std::string& text, std::vector<size_t>* starts = nullptr) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find_first_of("\r\n", at);
        if (end == std::string::npos) end = text.size();
        if (starts) starts->push_back(at);
        lines.push_back(text.substr(at, end - at));
        if (end < text.size() && text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ++end;
        at = end + 1;
    }
    return lines;
}

bool startsWith(const std::string& s, const char* p) { return s.compare(0, std::char_traits<char>::length(p), p) == 0; }

// "%%Key: value" → key and value (the value's leading spaces skipped).
bool splitComment(const std::string& line, std::string* key, std::string* value) {
    // Both outputs are left untouched when this returns false.
    if (!startsWith(line, "%%")) return false;
    // The two percent signs are already matched, so a colon is at index 2 or later. Without one
    // the rest of the line is the key: "%%EOF" gives "EOF" and an empty value.
    const size_t colon = line.find(':');
    *key = line.substr(2, colon == std::string::npos ? std::string::npos : colon - 2);
    *value = colon == std::string::npos ? "" : line.substr(colon + 1);
    const size_t first = value->find_first_not_of(' ');
    *value = first == std::string::npos ? "" : value->substr(first);
    return true;
}

std::string trimRight(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
    return s;
}

}  // namespace

DscReport dscCheck(const std::string& document) {
    DscReport r;
    std::vector<size_t> starts;
    const std::vector<std::string> lines = splitLines(document, &starts);
    // Takes a zero-based line index and reports it counted from 1.
    auto fail = [&](const std::string& why, size_t line) {
        r.error = why + " (line " + std::to_string(line + 1) + ")";
        return r;
    };
    if (lines.empty()) return fail("empty document", 0);
    if (lines[0] == "%!PS-Adobe-3.0 EPSF-3.0") r.eps = true;
    else if (lines[0] != "%!PS-Adobe-3.0") return fail("header line \"" + lines[0] + "\"", 0);
    // The header comments.
    size_t i = 1;
    // Key of the latest header comment, to which "%%+" lines append.
    std::string last;
    std::vector<std::string> deferred;
    bool endComments = false;
    for (; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        if (startsWith(l, "%%+")) {
            if (last.empty()) return fail("continuation without a comment", i);
            std::string more = trimRight(l.substr(3));
            more.erase(0, more.find_first_not_of(' ') == std::string::npos ? more.size() : more.find_first_not_of(' '));
            r.header[last] += " " + more;
            continue;
        }
        if (l == "%%EndComments") {
            endComments = true;
            ++i;
            break;
        }
        std::string key, value;
        // Leaves i on this line, so the second loop still sees a "%%Begin" that ends the header
        // without "%%EndComments".
        if (!splitComment(l, &key, &value) || startsWith(l, "%%Begin")) break;
        if (r.header.count(key)) return fail("header comment given twice: " + key, i);
        r.header[key] = trimRight(value);
        last = key;
        if (trimRight(value) == "(atend)") deferred.push_back(key);
    }
    // Sections, pages and the trailer.
    std::vector<std::pair<std::string, size_t>> open;
    bool trailer = false, eof = false;
    std::map<std::string, std::string> trailerValues;
    for (; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        if (eof && !trimRight(l).empty()) return fail("text after %%EOF", i);
        if (!startsWith(l, "%%")) continue;
        std::string key, value;
        splitComment(l, &key, &value);
        if (key == "EOF") {
            eof = true;
            continue;
        }
        // Past the trailer each comment but "%%EOF" is stored as a value, so sections and pages
        // are no longer checked there; a repeated key keeps its last value.
        if (trailer && key != "EOF") {
            trailerValues[key] = trimRight(value);
            continue;
        }
        if (key == "BeginData") {
            // "%%BeginData: count [type [Bytes|Lines]]": the data is skipped unread.
            std::istringstream in(value);
            // An empty value leaves -1 here, which is rejected below. With no unit given, "Bytes"
            // stays.
            long long count = -1;
            std::string type, unit = "Bytes";
            in >> count >> type >> unit;
            if (count < 0) return fail("BeginData without a count", i);
            if (unit == "Lines") {
                // With the comment at index 10 and a count of 3, i becomes 13, the last data line,
                // and index 14 must be "%%EndData".
                i += size_t(count);
            } else {
                // The data starts after this line's end; the line after its last byte must end it.
                // Data may hold any byte (a carriage return too): lines are found by their offsets.
                const size_t offset = i + 1 < starts.size() ? starts[i + 1] : document.size();
                if (offset + size_t(count) > document.size()) return fail("BeginData past the end", i);
                // Offset of the first byte after the data. For four bytes at offset 100 followed
                // by a line feed, it is 104, then moves to 105, where "%%EndData" must start.
                size_t after = offset + size_t(count);
                // Data that does not end with a line end must end where its line does.
                if (count > 0 && document[after - 1] != '\n' && document[after - 1] != '\r') {
                    if (after < document.size() && document[after] != '\n' && document[after] != '\r')
                        return fail("BeginData count does not end at a line end", i);
                    if (after < document.size() && document[after] == '\r') ++after;
                    if (after < document.size() && document[after] == '\n') ++after;
                }
                // A carriage return ending the data and the line feed after it are one line end.
                if (count > 0 && document[after - 1] == '\r' && after < document.size() && document[after] == '\n') ++after;
                // i becomes the data's last line: the next line starts where the data ends.
                const auto next = std::lower_bound(starts.begin(), starts.end(), after);
                // An offset inside a line means the count is wrong.
                if (next == starts.end() || *next != after) return fail("BeginData count does not end at %%EndData", i);
                i = size_t(next - starts.begin()) - 1;
            }
            if (i + 1 >= lines.size() || lines[i + 1] != "%%EndData") return fail("BeginData count does not end at %%EndData", i);
            // Steps onto "%%EndData", and the loop's own increment passes it. It must not reach
            // the "End" branch, since no section was opened for the data.
            ++i;
            continue;
        }
        if (startsWith(key, "Begin")) {
            // The key excludes the value, so "%%BeginResource: font A" is stored as "Resource" and
            // closed by a plain "%%EndResource".
            open.push_back({key.substr(5), i});
            continue;
        }
        // "%%EndComments" gets here when another line ended the header first; it has no opening
        // partner to match.
        if (startsWith(key, "End") && key != "EndComments") {
            const std::string what = key.substr(3);
            if (open.empty() || open.back().first != what) return fail("unbalanced %%End" + what, i);
            open.pop_back();
            continue;
        }
        if (key == "Page") {
            if (!open.empty()) return fail("%%Page inside %%Begin" + open.back().first, i);
            std::istringstream in(value);
            std::string label;
            int ordinal = 0;
            in >> label >> ordinal;
            // Ordinals must run 1, 2, 3 in file order, while labels are free single words:
            // "%%Page: iv 4" passes only as the fourth page.
            if (label.empty() || ordinal != int(r.pages.size()) + 1) return fail("page ordinal out of order", i);
            r.pages.push_back({label, ordinal});
            continue;
        }
        if (key == "Trailer") {
            if (!open.empty()) return fail("%%Trailer inside %%Begin" + open.back().first, i);
            trailer = true;
        }
    }
    if (!open.empty()) return fail("%%Begin" + open.back().first + " without its end", open.back().second);
    // Must run before the page count is compared, as "(atend)" itself would be read as 0.
    for (const std::string& k : deferred) {
        if (!trailerValues.count(k)) return fail("(atend) value of " + k + " not in the trailer", lines.size() - 1);
        r.header[k] = trailerValues[k];
    }
    // A document without "%%EndComments" in its header may omit both the trailer and the end mark.
    if (endComments && !eof) return fail("no %%EOF", lines.size() - 1);
    if (endComments && !trailer) return fail("no %%Trailer", lines.size() - 1);
    if (r.header.count("Pages")) {
        const int pages = std::atoi(r.header["Pages"].c_str());
        if (pages != int(r.pages.size()))
            return fail("%%Pages " + r.header["Pages"] + " but " + std::to_string(r.pages.size()) + " pages", 0);
    }
    return r;
}

}  // namespace orvotest
