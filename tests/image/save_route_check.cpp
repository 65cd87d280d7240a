// The save's rule for each kind of target, checked by one program built for every platform: run
// natively and under Wine, it shows that the POSIX and the Windows halves of the save agree.
// Kinds that a platform can make here (a missing name, a file, a folder, the null device, a
// missing folder) are saved to for real; the rest (links, which Wine cannot make) through the
// rule that both halves follow.
//
// usage: save_route_check FOLDER    (created when missing; it holds out.raw alone afterwards)
#include <dirent.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "image/raw_file.h"

#if defined(_WIN32)
#include <direct.h>
static const char kNullDevice[] = "NUL";
static bool MakeFolder(const std::string &path) {
    return _mkdir(path.c_str()) == 0 || errno == EEXIST;
}
#else
static const char kNullDevice[] = "/dev/null";
static bool MakeFolder(const std::string &path) {
    return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}
#endif

using velloris::RouteFor;
using velloris::SaveRoute;
using velloris::SaveTarget;

static int failures = 0;

static void Expect(bool ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
}

// The whole content of `path`, or "<none>" when it cannot be read.
static std::string Content(const std::string &path) {
    FILE *file = fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return "<none>";
    }
    std::string text;
    char buffer[256];
    size_t got = 0;
    while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) {
        text.append(buffer, got);
    }
    fclose(file);
    return text;
}

// The names in `folder` besides "." and "..", joined by spaces in the order read.
static std::string Names(const std::string &folder) {
    std::string names;
    DIR *dir = opendir(folder.c_str());
    if (dir == nullptr) {
        return "<none>";
    }
    while (const dirent *entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
            names += names.empty() ? "" : " ";
            names += entry->d_name;
        }
    }
    closedir(dir);
    return names;
}

static bool Write(const std::string &path, const char *text) {
    return velloris::WriteRawFile(path.c_str(), reinterpret_cast<const unsigned char *>(text),
                                  static_cast<uint32_t>(strlen(text)));
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    if (!MakeFolder(folder)) {
        fprintf(stderr, "cannot create %s\n", folder.c_str());
        return 2;
    }

    // The rule as the save's header states it.
    struct Row {
        SaveTarget target;
        SaveRoute route;
        const char *what;
    };
    const Row rows[] = {
        {SaveTarget::kMissing, SaveRoute::kReplace, "a missing file is created atomically"},
        {SaveTarget::kFile, SaveRoute::kReplace, "a regular file is replaced atomically"},
        {SaveTarget::kLinkToFile, SaveRoute::kReplace, "a link's file is replaced atomically"},
        {SaveTarget::kFolder, SaveRoute::kRefuse, "a folder is refused"},
        {SaveTarget::kDevice, SaveRoute::kInPlace, "a device is written in place"},
        {SaveTarget::kDanglingLink, SaveRoute::kInPlace, "a dangling link creates its file"},
        {SaveTarget::kUnnamedLink, SaveRoute::kRefuse, "a link to an unnamed file is refused"},
        {SaveTarget::kUnreachable, SaveRoute::kRefuse, "a name that cannot be looked at"},
    };
    for (const Row &row : rows) {
        Expect(RouteFor(row.target) == row.route, row.what);
    }

    const std::string file = folder + "/out.raw";
    remove(file.c_str());  // from an earlier run
    Expect(Write(file, "first") && Content(file) == "first", "save to a missing name");
    Expect(Write(file, "2nd") && Content(file) == "2nd", "save over a longer file");
    Expect(!Write(folder, "x"), "save over a folder");
    Expect(!Write(folder + "/no-such-folder/out.raw", "x"), "save into a missing folder");
    Expect(Write(kNullDevice, "x"), "save to the null device");
    // Nothing but the one output is left in the folder: no temporary file, no file named after
    // the device.
    Expect(Content(file) == "2nd", "the output kept its content");
    Expect(Names(folder) == "out.raw", "nothing left beside the output");

    if (failures != 0) {
        fprintf(stderr, "%d failures\n", failures);
        return 1;
    }
    puts("all save routes as stated");
    return 0;
}
