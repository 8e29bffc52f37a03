// The main of a fuzz target built without libFuzzer (gcc, cross builds): runs
// the target once on each file of the folders given, in name order, as
// libFuzzer does with files. A failed check aborts, and so fails the test.
#include <dirent.h>
#include <stdint.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

bool is_regular_file(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The regular files of a folder, by name; false when it cannot be read.
bool files_of(const std::string& folder, std::vector<std::string>* files) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) {
    return false;
  }
  while (struct dirent* entry = readdir(dir)) {
    std::string path = folder + "/" + entry->d_name;
    if (entry->d_name[0] != '.' && is_regular_file(path)) {
      files->push_back(path);
    }
  }
  closedir(dir);
  std::sort(files->begin(), files->end());
  return true;
}

bool read_input(const std::string& path, std::vector<uint8_t>* bytes) {
  std::ifstream in(path, std::ios::binary);
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FOLDER...\n", argv[0]);
    return 2;
  }
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    if (!files_of(argv[i], &files)) {
      std::fprintf(stderr, "%s: cannot read the folder %s\n", argv[0], argv[i]);
      return 1;
    }
  }
  if (files.empty()) {
    std::fprintf(stderr, "%s: no inputs\n", argv[0]);
    return 1;
  }
  LLVMFuzzerInitialize(&argc, &argv);
  for (const std::string& path : files) {
    std::vector<uint8_t> bytes;
    if (!read_input(path, &bytes)) {
      std::fprintf(stderr, "%s: cannot read %s\n", argv[0], path.c_str());
      return 1;
    }
    // Never a null pointer, also for an empty input, as with libFuzzer.
    static const uint8_t kNoBytes[1] = {0};
    LLVMFuzzerTestOneInput(bytes.empty() ? kNoBytes : bytes.data(), bytes.size());
  }
  std::fprintf(stderr, "%s: %zu inputs replayed\n", argv[0], files.size());
  return 0;
}
