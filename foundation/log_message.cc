#include "foundation/log_message.h"

#include <cstring>
#include <new>

namespace kyx {

LogMessage::LogMessage(const char* text, size_t length) {
  bool addLineFeed = length == 0 || text[length - 1] != '\n';
  size_t total = length + (addLineFeed ? 1 : 0);
  text_.reset(new (std::nothrow) char[total + 1]);
  if (!text_) return;
  if (length > 0) memcpy(text_.get(), text, length);
  if (addLineFeed) text_[length] = '\n';
  text_[total] = '\0';
  length_ = total;
}

}  // namespace kyx
