// Builds small PDF files for the tests of the reader, the bridge and the
// document API: objects by number, a classic table or a cross-reference
// stream, incremental updates, and encryption by the standard handler (RC4,
// AES-128, AES-256) or with a ready public-key /Encrypt dictionary.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace pdftest {

// Builds PDF files: objects by number, written in order after the header,
// with a classic table or a cross-reference stream; further revisions
// appended as incremental updates.
struct Encryption {
    int v = 0, r = 0, keyBits = 40;
    std::string cfm;  // "V2", "AESV2", "AESV3" for V 4 and 5
    std::string user, owner;
    int32_t p = -4;
    bool encryptMetadata = true;
    // A ready /Encrypt dictionary and its file key (a public-key file), used
    // instead of the standard handler's entries above; cfm still chooses the cipher.
    std::string dict, fileKey;
};

class PdfBuilder {
public:
    std::string version = "1.7";
    // Body text of object n (a dictionary, with or without "stream ... endstream").
    void object(int n, const std::string& body);
    // A stream object from its dictionary entries (without << >>) and raw data;
    // /Length is added.
    void stream(int n, const std::string& dictEntries, const std::string& data);
    // Objects that go into an object stream (number s) instead of the file.
    void compressed(int s, int n, const std::string& body);
    // The trailer entries besides /Size, /Prev and /ID (e.g. "/Root 1 0 R").
    std::string trailer;
    bool xrefStream = false;
    Encryption enc;
    // The file as built so far; a later call appends an update of the objects
    // set since (set again with object()).
    std::string build();

private:
    struct Obj {
        std::string body;
        std::string streamEntries, streamData;
        bool isStream = false;
        int inStream = 0;
    };
    std::map<int, Obj> m_objects;
    std::string m_file;
    int64_t m_lastXref = -1;
    int m_size = 0;
    std::string m_fileKey;
    std::string m_encryptDict;
    std::string m_encryptRef;
    std::string encryptString(int n, const std::string& s);
    std::string encryptData(int n, const std::string& s);
    void setUpEncryption();
};

// A hybrid-reference file from one whose newest section is a cross-reference
// stream: the objects given (number, body) appended, with a classic table
// for them (a body of "free" lists the number as free) whose trailer, of
// the entries given besides /Size, names that stream by /XRefStm.
std::string hybridFile(std::string bytes, const std::map<int, std::string>& tableObjects, int size,
                       const std::string& trailerEntries);

// A chain of incremental updates over a hybrid-reference file, as outside
// producers write them. The original (classic table) draws a yellow square
// on a 200 x 300 page; a stale copy of its Pages object (a 200 x 400 page)
// follows in the body, named by no section. Update 1 is hybrid: its empty
// classic table's trailer names by /XRefStm a stream that lists a blue
// square's content and the page drawing it. Update 2 is, without its own
// stream, an empty classic section whose trailer names the same stream
// again; with one (ownStream), a second hybrid update whose stream lists a
// green square and, with streamPrev, carries a /Prev to update 1. Update 3
// is a plain update whose table replaces the yellow square's content by
// one adding a red square. The newest updates up to `updates` (1 to 3) are
// written; `info` is the body of the document information (object 20).
std::string hybridChain(int updates, bool ownStream, bool streamPrev, const std::string& info);

// Flate-compressed bytes (zlib format).
std::string deflate(const std::string& data);

}  // namespace pdftest
