// The host UUID: names the machine the process runs on, in one text form
// "xx xx xx xx xx xx xx xx-xx xx xx xx xx xx xx xx" (the 16 bytes of the UUID
// in memory order of the GUID layout).
//
// Sources in order: the machine registry cache "UUIDHost" under
// "SOFTWARE\Tarvex, Inc.\volatile"; the firmware's SMBIOS type-1 record
// (/sys/firmware/dmi/tables/DMI); the firmware UUID that the kernel reports
// as text (/sys/class/dmi/id/product_uuid, the counterpart of WMI's
// Win32_ComputerSystemProduct.UUID); and as a last resort, without
// settling, the installation's machine GUID (registry
// "SOFTWARE\Microsoft\Cryptography" "MachineGuid", else /etc/machine-id).
// A firmware answer (readable by root only) is written to the cache, which
// every user may read, so that all users of one machine get one answer
// once root has asked.
//
// The state is process-wide; the first call should come from one thread.
#ifndef KYX_LIB_MISC_HOST_UUID_H_
#define KYX_LIB_MISC_HOST_UUID_H_

#include <cstddef>
#include <cstdint>
#include <string>

// A new copy of the host UUID text (caller frees); "" when no source answered.
char* UUID_GetHostUUID();
// A new copy of the installation's machine GUID, the last resort above
// (caller frees); "" when there is none.
char* UUID_GetMachineGUID();

// 16 bytes in the GUID layout as the host UUID text; buf holds 48 bytes.
void UUIDFormatBytes(char* buf, const uint8_t bytes[16]);

// Parses a hyphenated UUID text (at least 36 characters) into the GUID
// layout (first three fields little-endian). False when it does not parse.
bool UUIDParse(const char* text, uint8_t bytes[16]);

// Walks an SMBIOS structure table; the host UUID text of the last usable
// type-1 structure, or "" when there is none.
std::string UUIDFromSmbiosTable(const uint8_t* table, size_t size);

// Where the sources are read from; tests point them at their own files.
struct HostUUIDSources {
  std::string smbiosTablePath = "/sys/firmware/dmi/tables/DMI";
  std::string productUuidPath = "/sys/class/dmi/id/product_uuid";
  std::string machineIdPath = "/etc/machine-id";
};

// One lookup with its own state (what UUID_GetHostUUID does once per
// process); *settled tells whether the answer came from a settling source.
std::string UUIDReadHostUUIDFrom(const HostUUIDSources& sources, bool* settled);
std::string UUIDReadMachineGUIDFrom(const HostUUIDSources& sources);
// Makes UUID_GetHostUUID and UUID_GetMachineGUID read `sources` and forget
// what they settled. For tests (and their helper processes) only.
void UUID_SetSourcesForTesting(const HostUUIDSources& sources);

#endif  // KYX_LIB_MISC_HOST_UUID_H_
