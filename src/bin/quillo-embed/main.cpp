/*
 * Prints a short usage text when no command or a help word is given, and refuses anything else
 * with exit code 1.
 */
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 2 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h") || !std::strcmp(argv[1], "help")) {
    std::puts("Usage: quillo-embed <command> [options]\n\nThe local embedding runtime and Smart Search index of Quillo.");
    return 0;
  }
  std::fprintf(stderr, "quillo-embed: the command %s is not built yet\n", argv[1]);
  return 1;
}
