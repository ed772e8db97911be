// One complete log line, as handed to each writer.
#ifndef KYX_FOUNDATION_LOG_MESSAGE_H_
#define KYX_FOUNDATION_LOG_MESSAGE_H_

#include <cstddef>
#include <memory>

#include "foundation/rc_object.h"

namespace kyx {

// An owned, zero-terminated copy of one line (prefix and message) that always
// ends in a line feed; text() is null when the copy could not be allocated.
// One LogMessage is made per writer and per line.
class LogMessage : public RCObject {
 public:
  // Copies `length` bytes of `text` and adds a line feed when the text is
  // empty or does not end in one. Never throws: on allocation failure text()
  // is null.
  LogMessage(const char* text, size_t length);

  const char* text() const { return text_.get(); }
  size_t length() const { return length_; }

 protected:
  ~LogMessage() override = default;

 private:
  std::unique_ptr<char[]> text_;
  size_t length_ = 0;
};

}  // namespace kyx

#endif  // KYX_FOUNDATION_LOG_MESSAGE_H_
