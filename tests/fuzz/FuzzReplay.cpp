// The main() of a fuzz target built without libFuzzer: feeds every file of
// the corpus directories (or files) named on the command line to the target
// once, in name order, so that a plain build replays the kept corpus. A
// target that finds a fault traps or a sanitizer stops the run; otherwise
// the exit status is 0 when every input could be read.

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

// The regular files of a directory, or the path itself when it is a file.
bool _inputs(const std::string& path, std::vector<std::string>& files)
{
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        fprintf(stderr, "fuzz replay: cannot read %s\n", path.c_str());
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        files.push_back(path);
        return true;
    }
    DIR* directory = opendir(path.c_str());
    if (!directory) {
        fprintf(stderr, "fuzz replay: cannot open %s\n", path.c_str());
        return false;
    }
    std::vector<std::string> found;
    while (const dirent* entry = readdir(directory)) {
        std::string file = path + "/" + entry->d_name;
        if (entry->d_name[0] != '.' && stat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode))
            found.push_back(file);
    }
    closedir(directory);
    std::sort(found.begin(), found.end());
    files.insert(files.end(), found.begin(), found.end());
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (LLVMFuzzerInitialize)
        LLVMFuzzerInitialize(&argc, &argv);
    std::vector<std::string> files;
    bool readable = argc > 1;
    for (int i = 1; i < argc; ++i)
        readable = _inputs(argv[i], files) && readable;
    size_t replayed = 0;
    for (const std::string& file : files) {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            fprintf(stderr, "fuzz replay: cannot read %s\n", file.c_str());
            readable = false;
            continue;
        }
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // libFuzzer never passes a null pointer, not even for an empty input.
        static const uint8_t none = 0;
        LLVMFuzzerTestOneInput(bytes.empty() ? &none : bytes.data(), bytes.size());
        ++replayed;
    }
    fprintf(stderr, "fuzz replay: %zu inputs\n", replayed);
    return readable && replayed > 0 ? 0 : 1;
}
