#ifndef QUORVEL_KEYVALUESTORE_H
#define QUORVEL_KEYVALUESTORE_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "aError.h"

// A small set of named text attributes, kept in a file of "key=value" lines.
// Every device directory of the store has one (".settings"). Load merges
// into what is held; Save writes every entry in key order.
//
// Several runs may work on one device at once (a download while an update
// runs). So Save, when it writes back the file the store was loaded from,
// reads it again under a lock on its directory and keeps what it holds now
// for every key this store did not change: only the keys a run changed are
// written over. Only regular files are read; lines of any length are kept.
class KeyValueStore {
public:
    static const char* const DEFAULT_FILENAME;
    static const char* const KEY_CREATED_TIME;
    static const char* const KEY_UPDATED_TIME;
    // Longest line the format promises, line end included. Longer lines
    // (a long value) are still read and written back whole.
    static constexpr size_t MAX_LINE_LENGTH = 2047;
    // Lines shorter than this (line end included) are ignored.
    static constexpr size_t MIN_LINE_LENGTH = 3;

    explicit KeyValueStore(const char* path = nullptr);

    // Load reports nothing: a file that cannot be read is logged and, when it
    // is missing, created holding the creation and update times.
    void Load(const char* path);
    // Writes the whole file at once (see ReplaceFile). Returns aErrNone, or
    // ReplaceFile's error with the file left as it was and the store still
    // dirty; `sysError` (may be null) receives the system error number.
    // Callers that record something the next run relies on must check it.
    aErr Save(const char* path = nullptr, int* sysError = nullptr);

    // Null when the key is absent; never creates an entry.
    const char* operator[](const std::string& key) const;
    std::string GetString(const std::string& key, const char* defaultValue = nullptr) const;

    // An absent key is created with an empty value (not marking the store
    // dirty); an empty value gives the default.
    int GetInt(const std::string& key, int defaultValue);
    uint32_t GetHex(const std::string& key, uint32_t defaultValue);
    bool GetBOOL(const std::string& key, bool defaultValue);
    double GetDouble(const std::string& key, double defaultValue);

    bool Add(const std::string& key, int value);
    bool Add(const std::string& key, double value);
    bool Add(const std::string& key, const char* value);
    bool Add(const std::string& key, const std::string& value);
    bool AddHex(const std::string& key, uint32_t value);
    // Copies every entry of `other` (marks dirty whenever `other` has any).
    bool Add(const KeyValueStore& other);
    bool Clear();

    bool IsDirty() const { return dirty; }
    const std::string& Path() const { return path; }
    const std::map<std::string, std::string>& Entries() const { return entries; }

    // The local time in ctime's 24-character form, without the line end.
    static std::string TimeText();

private:
    std::string& lookup(const std::string& key);
    static void readLines(FILE* file, std::map<std::string, std::string>& into);
    // Takes the file's current value of every key not changed here.
    void mergeFromFile();

    std::string path;
    std::map<std::string, std::string> entries;
    bool dirty = false;
    std::string loadedFrom;          // the file the entries came from
    std::set<std::string> changed;   // keys set since the last load or save
    bool cleared = false;            // Clear() since then: the file is not merged
};

#endif
