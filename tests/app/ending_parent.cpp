// A stand-in for a program on its way out: its main thread ends at once, while another thread
// lives on until its standard input closes, then ends the process with code 0.
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>

namespace {

void* lingerUntilInputCloses(void*) {
  char c = 0;
  while (::read(0, &c, 1) != 0) {
  }
  std::_Exit(0);
}

}  // namespace

int main() {
  pthread_t lingering;
  if (::pthread_create(&lingering, nullptr, &lingerUntilInputCloses, nullptr) != 0) return 1;
  ::pthread_exit(nullptr);
}
