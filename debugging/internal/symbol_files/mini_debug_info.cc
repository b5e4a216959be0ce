#include "debugging/internal/symbol_files/mini_debug_info.h"

#include <lzma.h>

#include <cstdint>

namespace zarnet {
namespace debugging_internal {
namespace symbol_files {
namespace {

// The sizes that the stream's index records; the index's own memory is
// bounded by what is left of the budget.
bool UncompressedSize(const ByteWindow& in, ByteBudget* budget,
                      uint64_t* size) {
  lzma_stream stream = LZMA_STREAM_INIT;
  lzma_index* index = nullptr;
  if (lzma_file_info_decoder(&stream, &index, budget->left(), in.size()) !=
      LZMA_OK) {
    return false;
  }
  // All the input at once: the decoder seeks inside it and never asks for
  // more (LZMA_SEEK_NEEDED would mean the data lied about its size).
  stream.next_in = in.data();
  stream.avail_in = in.size();
  const lzma_ret ret = lzma_code(&stream, LZMA_RUN);
  lzma_end(&stream);
  if (ret != LZMA_STREAM_END) return false;
  *size = lzma_index_uncompressed_size(index);
  lzma_index_end(index, nullptr);
  return true;
}

}  // namespace

bool DecompressXz(const ByteWindow& in, ByteBudget* budget, ByteWindow* out) {
  uint64_t size = 0;
  if (!UncompressedSize(in, budget, &size) || !out->Allocate(budget, 0, size)) {
    return false;
  }
  uint64_t memlimit = budget->left();
  size_t in_pos = 0;
  size_t out_pos = 0;
  if (lzma_stream_buffer_decode(&memlimit, LZMA_CONCATENATED, nullptr,
                                in.data(), &in_pos, in.size(),
                                out->owned_data(), &out_pos, size) == LZMA_OK &&
      out_pos == size) {
    return true;
  }
  out->Release();
  return false;
}

}  // namespace symbol_files
}  // namespace debugging_internal
}  // namespace zarnet
