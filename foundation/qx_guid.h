// A GUID and its text form.
#ifndef KYX_FOUNDATION_QX_GUID_H_
#define KYX_FOUNDATION_QX_GUID_H_

#include <cstdint>
#include <string>

#include "foundation/rc_object.h"

namespace kyx {

// A GUID in the platform layout: 32-bit, 16-bit, 16-bit, 8 bytes (the same
// 16 bytes as the GUID of the public C headers).
struct Guid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};
static_assert(sizeof(Guid) == 16);

class QXguid : public RCObject {
 public:
  explicit QXguid(const Guid& guid) : guid_(guid) {}
  ~QXguid() override = default;

  // "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX": upper-case hexadecimal, no
  // braces.
  std::string ToString() const;
  const Guid& Get() const { return guid_; }

 private:
  Guid guid_;
};

}  // namespace kyx

#endif  // KYX_FOUNDATION_QX_GUID_H_
