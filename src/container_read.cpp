#include "container_read.hpp"

namespace stamptag::container_read {

bool read_exact(const file_reader& file, std::int64_t offset, unsigned char* out,
                std::size_t size, bool* failed) {
  if (offset < 0 || offset > file.size || static_cast<std::uint64_t>(file.size - offset) < size)
    return false;
  std::size_t got = 0;
  if (!file.read(file.context, offset, out, size, &got)) {
    *failed = true;
    return false;
  }
  return got == size;
}

namespace {

bool read_sub(void* context, std::int64_t offset, unsigned char* out, std::size_t size, std::size_t* got) {
  const auto* view = static_cast<const sub_file*>(context);
  return view->file->read(view->file->context, view->at + offset, out, size, got);
}

}  // namespace

file_reader sub_reader(const file_reader& file, std::int64_t at, std::int64_t size, sub_file* storage) {
  *storage = sub_file{&file, at};
  return file_reader{read_sub, storage, size};
}

}  // namespace stamptag::container_read
