// Entry point; the host layer replaces this placeholder with run().
#include <cstdio>

int main() {
  std::puts("Tavlo Viewer host is not built yet.");
  return 0;
}
