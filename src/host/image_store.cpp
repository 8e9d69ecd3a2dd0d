// The host's image store as the session reads it: the bytes of an inline image the user put into a message.
#include <purple.h>

#include <cstdlib>
#include <cstring>

#include "session/lark_message.h"

extern "C" void* lark_image_store_copy(int id, uint64_t* size) {
  if (size != nullptr) *size = 0;
  PurpleStoredImage* image = purple_imgstore_find_by_id(id);
  if (image == nullptr) return nullptr;
  const size_t n = purple_imgstore_get_size(image);
  void* copy = std::malloc(n > 0 ? n : 1);
  if (copy == nullptr) return nullptr;
  if (n > 0) std::memcpy(copy, purple_imgstore_get_data(image), n);
  if (size != nullptr) *size = n;
  return copy;
}
