// Tavlo Viewer has no command-line options of its own.
#include <malloc.h>

#include "app/run.h"

int main() {
  // Large buffers (snapshots of up to 100 MiB, posted bodies) come from the heap and stay there
  // when freed: touching fresh pages cost more than the copies themselves on some machines, a
  // 10 MiB buffer 50-100 ms, and every save and journal write needs several.
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
  return tavlo::app::run();
}
