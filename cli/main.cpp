#include "cli/entry.h"

int main(int argc, char** argv) {
    return Entry(argc, argv, BuildInstalledFiles());
}
