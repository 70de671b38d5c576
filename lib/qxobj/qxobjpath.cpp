#include "lib/qxobj/qxobjpath.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

std::string objfile_install_dir() {
    const char* dir = std::getenv("QXDIR");
    return dir && *dir ? dir : ".";
}

bool objfile_path(const char* directory, const char* name, std::string& out) {
    if (!name || !*name || name[0] == '/') return false;
    // Windows names may come with backslashes: '/' inside.
    std::string file(name);
    for (char& c : file)
        if (c == '\\') c = '/';
    for (size_t start = 0; start <= file.size();) {
        size_t end = file.find('/', start);
        if (end == std::string::npos) end = file.size();
        if (std::string_view(file).substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    std::string path;
    if (!directory || !*directory || std::strcmp(directory, ".") == 0) {
        path = objfile_install_dir();
    } else if (directory[0] == '/') {
        path = directory;
    } else {
        path = objfile_install_dir() + "/" + directory;
    }
    out = path + "/" + file;
    return true;
}
