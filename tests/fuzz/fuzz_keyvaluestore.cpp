// libFuzzer target for the attribute file parser: any file must load, and
// what a store saves must read back as the same entries (except those the
// written form cannot carry: keys beginning with "#" and the empty key with an
// empty value).
//
// A form feed splits the input: before it, the file a run loads; after it,
// what another run wrote there before the first run saves a key of its own.
// That save must keep every entry the other run wrote, its own key, and the
// loaded entries the other run's file no longer holds.

#include <cstdint>
#include <map>
#include <string>

#include "FuzzFile.h"
#include "KeyValueStore.h"

namespace {

typedef std::map<std::string, std::string> Entries;

const char* const OWN_KEY = "QUORVEL_FUZZ_OWN";

// The entries as a save writes them and a load reads them back.
Entries Carried(const Entries& entries)
{
    Entries carried;
    for (const auto& entry : entries) {
        if ((!entry.first.empty() && entry.first[0] == '#') || (entry.first.empty() && entry.second.empty()))
            continue;
        carried.insert(entry);
    }
    return carried;
}

void CheckRoundTrip(const FuzzFile& input, const FuzzFile& output)
{
    KeyValueStore store(input.path().c_str());
    if (store.IsDirty())
        __builtin_trap();
    Entries expected = Carried(store.Entries());

    store.Save(output.path().c_str());
    KeyValueStore reread(output.path().c_str());
    if (reread.Entries() != expected)
        __builtin_trap();

    for (const auto& entry : expected) {
        store.GetInt(entry.first, 1);
        store.GetHex(entry.first, 2);
        store.GetBOOL(entry.first, true);
        store.GetDouble(entry.first, 3.0);
        store.GetString(entry.first, nullptr);
    }
}

void CheckMergedSave(const FuzzFile& file, const std::string& loaded, const std::string& written)
{
    file.write(loaded.data(), loaded.size());
    KeyValueStore store(file.path().c_str());
    Entries expected = store.Entries();
    // A value the file did not hold: a change of this run's own.
    std::string own = store.GetString(OWN_KEY) + "+";
    store.Add(OWN_KEY, own);

    file.write(written.data(), written.size());
    KeyValueStore other(file.path().c_str());
    for (const auto& entry : other.Entries())
        expected[entry.first] = entry.second;
    expected[OWN_KEY] = own;
    expected = Carried(expected);

    if (store.Save() != aErrNone)
        __builtin_trap();
    Entries saved = KeyValueStore(file.path().c_str()).Entries();
    // The save stamps its own time.
    if (saved.erase(KeyValueStore::KEY_UPDATED_TIME) != 1)
        __builtin_trap();
    expected.erase(KeyValueStore::KEY_UPDATED_TIME);
    if (saved != expected)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const FuzzFile input("input.settings");
    static const FuzzFile output("output.settings");
    input.write(data, size);
    CheckRoundTrip(input, output);

    std::string text(reinterpret_cast<const char*>(data), size);
    size_t split = text.find('\f');
    if (split != std::string::npos)
        CheckMergedSave(input, text.substr(0, split), text.substr(split + 1));
    return 0;
}
