/*
 * Prints the version, to stdout with status 0 for --version, otherwise to stderr with status 1.
 */
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("telvano %s\n", TELVANO_VERSION);
        return 0;
    }
    std::fprintf(stderr, "telvano %s\n", TELVANO_VERSION);
    return 1;
}
