// Runs a fuzz target over saved inputs without libFuzzer, so that every compiler and the plain
// test suite replay the seed corpus and the inputs that once found a fault. Each argument is a
// file or a folder of files; an input that fails a check aborts the program.
#include <dirent.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_support.h"

namespace {

void Collect(const std::string &path, std::vector<std::string> *files) {
    struct stat status;
    if (stat(path.c_str(), &status) != 0) {
        fprintf(stderr, "replay: cannot find %s\n", path.c_str());
        fuzzsupport::Fail(__FILE__, __LINE__, "missing input");
    }
    if (!S_ISDIR(status.st_mode)) {
        files->push_back(path);
        return;
    }
    std::vector<std::string> names = fuzzsupport::ListFolder(path);
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        if (name[0] != '.') {  // README files and the like are not inputs
            Collect(path + "/" + name, files);
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        Collect(argv[i], &files);
    }
    for (const std::string &file : files) {
        fuzzsupport::Bytes input;
        if (!fuzzsupport::ReadWholeFile(file, &input)) {
            fuzzsupport::Fail(__FILE__, __LINE__, "unreadable input");
        }
        fprintf(stderr, "replay: %s (%zu bytes)\n", file.c_str(), input.size());
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    printf("replayed %zu inputs\n", files.size());
    return 0;
}
