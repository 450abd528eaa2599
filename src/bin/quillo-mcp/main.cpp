#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
      std::puts("Usage: quillo-mcp [--vault <path>]\n\nServes one Quillo vault to an AI agent over MCP (stdin/stdout).");
      return 0;
    }
  }
  std::fputs("quillo-mcp: the MCP server is not built yet\n", stderr);
  return 1;
}
