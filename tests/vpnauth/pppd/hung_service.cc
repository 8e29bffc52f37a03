// A bus service that takes every call and never answers it: it reads each
// request to its end, appends it to a capture file and keeps the connection
// open without a reply, for as long as it runs.
//
//   hung_service SOCKET CAPTURE
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

int listen_at(const char* path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof address.sun_path) return -1;
  std::strcpy(address.sun_path, path);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  unlink(path);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The request up to the caller's shutdown of its writing side.
void capture_request(int connection, const char* capture_path) {
  std::vector<char> request;
  char chunk[4096];
  ssize_t got;
  while ((got = read(connection, chunk, sizeof chunk)) > 0) {
    request.insert(request.end(), chunk, chunk + got);
  }
  FILE* capture = std::fopen(capture_path, "a");
  if (capture == nullptr) return;
  std::fwrite(request.data(), 1, request.size(), capture);
  std::fputc('\n', capture);
  std::fclose(capture);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: hung_service SOCKET CAPTURE\n");
    return 2;
  }
  int listener = listen_at(argv[1]);
  if (listener < 0) {
    std::perror("hung_service: listen");
    return 1;
  }
  std::vector<int> held;
  for (;;) {
    int connection = accept(listener, nullptr, nullptr);
    if (connection < 0) continue;
    capture_request(connection, argv[2]);
    held.push_back(connection);
  }
}
