// Writes norvale-sim's man page or a shell completion script, made from its
// option table: cli_doc man|bash|zsh FILE.
#include <cstdio>
#include <string>
#include <string_view>

#include "host/cli_options.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: norvale-sim-doc man|bash|zsh FILE\n");
        return 2;
    }
    const std::string_view kind = argv[1];
    std::string text;
    if (kind == "man") text = board::cli::man_page();
    else if (kind == "bash") text = board::cli::bash_completion();
    else if (kind == "zsh") text = board::cli::zsh_completion();
    else {
        std::fprintf(stderr, "norvale-sim-doc: unknown kind \"%s\"\n", argv[1]);
        return 2;
    }
    // The text is complete before the file is opened, so an unknown kind leaves an existing FILE
    // as it was.
    std::FILE* f = std::fopen(argv[2], "wb");
    if (f == nullptr) {
        std::perror(argv[2]);
        return 1;
    }
    // Kept as a flag rather than returned on, so that the file is closed after a short write too.
    // Buffered bytes may reach the disk as late as fclose, so its result counts as well.
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (std::fclose(f) != 0 || !ok) {
        std::perror(argv[2]);
        return 1;
    }
    return 0;
}
