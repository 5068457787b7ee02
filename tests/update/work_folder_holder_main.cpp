// Stands in for an installation under way: makes its work folder in the temporary folder with an
// archive in it, as apply() does first, writes the folder's path on a line and holds the folder
// until its standard input ends, when it removes it as an installation does that ends. Killed, it
// leaves the folder as a killed installation does.

#include "update/work_folder.h"

#include <exception>
#include <fstream>
#include <iostream>
#include <optional>
#include <unistd.h>

int main() {
    std::optional<mscan::WorkFolder> work;
    try {
        work.emplace(std::filesystem::temp_directory_path());
    } catch (const std::exception& error) {
        std::cerr << error.what() << std::endl;
        return 1;
    }
    std::ofstream(work->path() / "u.zip") << "PK";
    std::cout << work->path().string() << std::endl;
    char c;
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
    return 0;
}
